/*
 * Turns a delay code into a text and two colours once, at construction, and shows them as a label
 * over a painted rounded box. Delay and look are const, so a new result needs a new widget. An
 * untested node gets no label, and sizing, placing and painting all test for that null label
 * first.
 */
#include "widgets/speed_test_result.h"

#include "l10n/app_localizations.h"
#include "widgets/texts.h"
#include "widgets/theme.h"
#include "widgets/units.h"

#include <QPainter>

#include <cmath>

namespace nuvora {

SpeedTestResult::Look SpeedTestResult::lookOf(int delay) {
    constexpr QRgb green = 0xFF118D15, greenBack = 0xFFC4F7C5;
    switch (delay) {
    case untested:
        // These zero colours are never painted: without a label, paintEvent returns before it
        // reads them.
        return {QString(), 0, 0};
    case testing:
        return {appLocalizations().speedTesting(), 0xFF198CF8, 0xFFFFD8DE};
    case timeout:
        return {appLocalizations().speedTestTimeout(), 0xFFCF5747, 0xFFFBE5D5};
    case 0:
        return {QStringLiteral("1ms"), green, greenBack}; // a measured 0 still took some time
    default:
        return {QStringLiteral("%1ms").arg(delay), green, greenBack};
    }
}

SpeedTestResult::SpeedTestResult(int delay, QWidget* parent)
    : QWidget(parent)
    , _delay(delay)
    , _look(lookOf(delay)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (_delay == untested) {
        setFixedSize(0, 0);
        return;
    }
    setAccessibleName(_look.text);
    _label = new CompactText(_look.text,
                             TextStyle{.size = textSize,
                                       .weight = std::nullopt,
                                       .color = QColor::fromRgba(_look.textColor),
                                       .height = std::nullopt,
                                       .letterSpacing = std::nullopt},
                             this);
    _label->setMaxLines(1);
    _label->setAlignment(Qt::AlignCenter);
    // The insets scale with the units, so both the hint and the label's rectangle change. The
    // label is placed here too, since no resizeEvent comes if the widget keeps its size.
    connect(&units(), &Units::changed, this, [this] {
        updateGeometry();
        place();
    });
    place();
}

QSize SpeedTestResult::sizeHint() const {
    if (!_label)
        return {0, 0};
    const Units& u = units();
    const QSize text = _label->sizeHint();
    // Rounded up so the label never gets less than it asked for. At a scale of 1, a 30 x 14 text
    // gives 42 x 18.
    return QSize(int(std::ceil(text.width() + 2 * u.w(insetX))),
                 int(std::ceil(text.height() + 2 * u.h(insetY))));
}

void SpeedTestResult::resizeEvent(QResizeEvent*) {
    place();
}

void SpeedTestResult::place() {
    if (!_label)
        return;
    const Units& u = units();
    _label->setGeometry(
        QRectF(rect()).adjusted(u.w(insetX), u.h(insetY), -u.w(insetX), -u.h(insetY)).toRect());
}

void SpeedTestResult::paintEvent(QPaintEvent*) {
    if (!_label)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgba(_look.background));
    // Capped at half the shorter side, which makes a low badge a pill: at a scale of 1, a height
    // of 18 gives 9 instead of 16.
    const double radius = std::min(units().r(cornerRadius), std::min(width(), height()) / 2.0);
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
}

} // namespace nuvora
