/*
 * Draws a progress ring, whose indeterminate form depends on one phase value that a looping
 * animation moves from 0 to 1, repainting on each change. A set progress stops the animation and
 * gives a still arc. Showing, hiding and setProgress all go through updateAnimation, which decides
 * whether it runs. CommonLoading centres one such ring and rescales it when the units change.
 */
#include "widgets/spinner.h"

#include "widgets/theme.h"
#include "widgets/units.h"

#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace nuvora {

namespace {

constexpr int cycleMs = 1333;                   // one grow-and-shrink of the arc
constexpr double minSweep = 12, maxSweep = 270; // degrees

} // namespace

Spinner::Spinner(double diameter, double strokeWidth, QWidget* parent)
    : QWidget(parent)
    , _diameter(diameter)
    , _stroke(strokeWidth)
    , _color(QColor::fromRgba(theme::role::primary))
    , _turn(new QVariantAnimation(this)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _turn->setStartValue(0.0);
    _turn->setEndValue(1.0);
    _turn->setDuration(cycleMs);
    _turn->setLoopCount(-1);
    connect(_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _phase = value.toDouble();
        update();
    });
}

void Spinner::setDiameter(double diameter) {
    if (diameter == _diameter)
        return;
    _diameter = diameter;
    updateGeometry();
    update();
}

// The stroke lies inside the diameter, so a new width leaves the size hint alone and needs only a
// repaint.
void Spinner::setStrokeWidth(double width) {
    if (width == _stroke)
        return;
    _stroke = width;
    update();
}

void Spinner::setColor(const QColor& color) {
    if (color == _color)
        return;
    _color = color;
    update();
}

void Spinner::setProgress(std::optional<double> progress) {
    // Clamped before the comparison, so 1.5 after 1.0 counts as no change.
    if (progress)
        progress = std::clamp(*progress, 0.0, 1.0);
    if (progress == _progress)
        return;
    _progress = progress;
    updateAnimation();
    update();
}

bool Spinner::isAnimating() const {
    return _turn->state() == QAbstractAnimation::Running;
}

QSize Spinner::sizeHint() const {
    const int side = int(std::lround(_diameter));
    return {side, side};
}

// Qt updates the visible state before it sends show and hide events, so isVisible() already gives
// the new answer in both handlers.
void Spinner::showEvent(QShowEvent*) {
    updateAnimation();
}

void Spinner::hideEvent(QHideEvent*) {
    updateAnimation();
}

void Spinner::updateAnimation() {
    // A ring nobody sees costs no timer ticks.
    const bool run = !_progress && isVisible();
    if (run && !isAnimating())
        _turn->start();
    else if (!run && isAnimating())
        _turn->stop();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min({_diameter, double(width()), double(height())});
    // A pen is centred on its path, so the path is one stroke smaller than the side: 36 with
    // stroke 4 gives a path of 32 whose outer edge reaches 36.
    QRectF ring(0, 0, side - _stroke, side - _stroke);
    ring.moveCenter(QRectF(rect()).center());
    painter.setPen(QPen(_color, _stroke, Qt::SolidLine, _progress ? Qt::FlatCap : Qt::SquareCap));
    painter.setBrush(Qt::NoBrush);
    // Qt counts arcs in sixteenths of a degree, counterclockwise from three o'clock. Starting at
    // 90 * 16 puts the arc at the top and the negative span runs it clockwise: 0.25 gives -1440, a
    // quarter turn. A progress of 0 draws nothing.
    if (_progress) {
        if (*_progress >= 1.0)
            painter.drawEllipse(ring);
        else if (*_progress > 0)
            painter.drawArc(ring, 90 * 16, -int(std::lround(*_progress * 360 * 16)));
        return;
    }
    // The arc grows over the first half of the cycle and shrinks over the
    // second while the whole ring turns, as a platform spinner does.
    const double wave = 0.5 - 0.5 * std::cos(_phase * 2 * M_PI);
    // The wave is 0, 1 and 0 at phases 0, 0.5 and 1, so the sweep goes from 12 degrees to 270 and
    // back.
    const double sweep = minSweep + (maxSweep - minSweep) * wave;
    // The tail waits while the head runs ahead, then catches up; a cycle turns
    // the tail by a whole number of turns so the next cycle starts where this ends.
    const double tail = _phase * (720 - (maxSweep - minSweep)) + (_phase < 0.5 ? 0 : maxSweep - sweep);
    // The tail is at 0 for phase 0, at 231 for 0.5, where the added term is still 0, and at 462 +
    // 258 = 720 for 1: two whole turns, so the loop shows no jump.
    const double start = 90 - tail;
    painter.drawArc(ring, int(start * 16), -int(sweep * 16));
}

CommonLoading::CommonLoading(QWidget* parent)
    : QWidget(parent)
    , _spinner(new Spinner(units().w(size), stroke, this)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAccessibleName(QStringLiteral("Loading"));
    // Only the diameter follows the units; the stroke keeps its width. The diameter is set first
    // because place() reads the spinner's size hint.
    connect(&units(), &Units::changed, this, [this] {
        _spinner->setDiameter(units().w(size));
        updateGeometry();
        place();
    });
    place();
}

QSize CommonLoading::sizeHint() const {
    return _spinner->sizeHint();
}

void CommonLoading::resizeEvent(QResizeEvent*) {
    place();
}

void CommonLoading::place() {
    QRect box(QPoint(), _spinner->sizeHint());
    box.moveCenter(rect().center());
    _spinner->setGeometry(box);
}

} // namespace nuvora
