/*
 * Draws a checkable button as a sliding switch. A change of the checked state runs slideTo(),
 * which moves _position between 0 and 1, and paintEvent derives both the thumb's place and the
 * track's colour from that one value, so the two stay in step.
 */
#include "widgets/toggle.h"

#include "widgets/theme.h"
#include "widgets/units.h"

#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace nuvora {

Toggle::Toggle(QWidget* parent)
    : QAbstractButton(parent)
    , _onColor(QColor::fromRgba(theme::brandBlue))
    , _slide(new QVariantAnimation(this)) {
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    _slide->setEasingCurve(QEasingCurve::OutCubic);
    connect(_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _position = value.toDouble();
        update();
    });
    connect(this, &QAbstractButton::toggled, this, &Toggle::slideTo);
    connect(&units(), &Units::changed, this, [this] {
        // The size policy is fixed, so the layout must be told to ask sizeHint() again; a repaint
        // alone would leave the widget at its old size.
        updateGeometry();
        update();
    });
}

void Toggle::setOnColor(QColor color) {
    if (color == _onColor)
        return;
    _onColor = color;
    update();
}

QSize Toggle::sizeHint() const {
    const Units& u = units();
    return {u.px(trackWidth), u.px(trackHeight)};
}

void Toggle::slideTo(bool on) {
    const double target = on ? 1.0 : 0.0;
    _slide->stop();
    if (!isVisible()) {
        // Nothing to watch: the next paint shows the thumb where it belongs.
        _position = target;
        update();
        return;
    }
    _slide->setStartValue(_position);
    _slide->setEndValue(target);
    // The time shrinks with the distance left, so a slide reversed at the midpoint takes 150 * 0.5
    // = 75 ms and keeps its pace. The max keeps the duration above zero when the thumb is already
    // there.
    _slide->setDuration(std::max(1, int(slideTime * std::abs(target - _position))));
    _slide->start();
}

void Toggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.5);
    const Units& u = units();
    QRectF track(0, 0, u.w(trackWidth), u.h(trackHeight));
    // sizeHint() rounds to whole pixels while the track keeps its exact size, so centring shares
    // out the difference.
    track.moveCenter(QRectF(rect()).center());
    const double radius = track.height() / 2;
    // The track blends from grey to the on colour as the thumb travels.
    const QColor off = QColor::fromRgba(offColor);
    const QColor fill =
        QColor::fromRgbF(float(off.redF() + (_onColor.redF() - off.redF()) * _position),
                         float(off.greenF() + (_onColor.greenF() - off.greenF()) * _position),
                         float(off.blueF() + (_onColor.blueF() - off.blueF()) * _position),
                         float(off.alphaF() + (_onColor.alphaF() - off.alphaF()) * _position));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    const double margin = u.w(2);
    const double diameter = track.height() - 2 * margin;
    // The thumb travels the track's width less both margins and its own diameter: at scale 1 that
    // is 44 - 4 - 20 = 20, so _position 0.5 puts its left side 2 + 10 = 12 from the track's.
    const double left = track.left() + margin + (track.width() - 2 * margin - diameter) * _position;
    painter.setBrush(QColor::fromRgba(thumbColor));
    painter.drawEllipse(QRectF(left, track.top() + margin, diameter, diameter));
}

} // namespace nuvora
