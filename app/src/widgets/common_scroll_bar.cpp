/*
 * Draws a thin scroll bar over the right edge of a scroll area and lets its thumb be dragged. The
 * area's own vertical bar is hidden but still holds range, page step and value: scrolling it shows
 * this widget and starts a timer that hides it again, and dragging the thumb writes a position
 * back to it. A negative `_dragOffset` means that no drag is going on.
 */
#include "widgets/common_scroll_bar.h"

#include "widgets/theme.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace nuvora {

namespace {
constexpr int trackAlpha = 13;  // 5 %
constexpr int thumbAlpha = 102; // 40 %
} // namespace

CommonScrollBar::CommonScrollBar(QAbstractScrollArea* area)
    : QWidget(area)
    , _area(area) {
    _area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _area->installEventFilter(this);
    _area->viewport()->installEventFilter(this);
    QScrollBar* bar = _area->verticalScrollBar();
    connect(bar, &QAbstractSlider::valueChanged, this, &CommonScrollBar::scrolled);
    connect(bar, &QAbstractSlider::rangeChanged, this, &CommonScrollBar::rangeChanged);
    _hide.setSingleShot(true);
    _hide.setInterval(fadeDelay);
    connect(&_hide, &QTimer::timeout, this, [this] {
        // Scrolling during a drag restarts the timer, so it can fire while the thumb is held; the
        // bar then stays.
        if (_dragOffset < 0)
            hide();
    });
    hide();
    place();
}

QRect CommonScrollBar::thumbRect() const {
    const QScrollBar* bar = _area->verticalScrollBar();
    const int range = bar->maximum() - bar->minimum();
    const int track = height();
    if (range <= 0 || track <= 0)
        return {};
    const double extent = double(range) + bar->pageStep();
    const int length = std::clamp(int(std::lround(track * bar->pageStep() / extent)), minThumbLength, track);
    // Spread over the track left free by the thumb, so the thumb touches the bottom at the
    // maximum. With track 400, page step 400 and range 1200, the length is 400 * 400 / 1600 = 100
    // unless the minimum is larger, and value 600 puts the top at 300 * 600 / 1200 = 150.
    const int top = int(std::lround(double(track - length) * (bar->value() - bar->minimum()) / range));
    return QRect(0, top, thickness, length);
}

bool CommonScrollBar::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)
        place();
    return QWidget::eventFilter(watched, event);
}

void CommonScrollBar::place() {
    const QRect viewport = _area->viewport()->geometry();
    // QRect::right() is the last column inside the rectangle, hence the + 1: for a viewport 300
    // wide at x 0 it is 299.
    setGeometry(viewport.right() + 1 - thickness, viewport.top(), thickness, viewport.height());
    raise();
}

void CommonScrollBar::scrolled() {
    const QScrollBar* bar = _area->verticalScrollBar();
    if (bar->maximum() <= bar->minimum())
        return;
    place();
    show();
    update();
    _hide.start();
}

// Hides the bar once the content fits. A growing range does not show it, but the thumb has to be
// redrawn at its new length.
void CommonScrollBar::rangeChanged() {
    const QScrollBar* bar = _area->verticalScrollBar();
    if (bar->maximum() <= bar->minimum())
        hide();
    update();
}

void CommonScrollBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QColor ink = QColor::fromRgba(theme::role::onSurface);
    const double corner = std::min(radius, thickness / 2.0);
    painter.setBrush(withAlpha(ink, trackAlpha));
    painter.drawRoundedRect(QRectF(rect()), corner, corner);
    const QRect thumb = thumbRect();
    if (thumb.isEmpty())
        return;
    painter.setBrush(withAlpha(ink, thumbAlpha));
    painter.drawRoundedRect(QRectF(thumb), corner, corner);
}

void CommonScrollBar::mousePressEvent(QMouseEvent* event) {
    const QRect thumb = thumbRect();
    if (event->button() != Qt::LeftButton || !thumb.contains(event->position().toPoint())) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Remembers where the thumb was gripped so it does not jump under the pointer: pressed at y
    // 170 with its top at 150, the offset is 20.
    _dragOffset = event->position().toPoint().y() - thumb.top();
    _hide.stop();
    _area->verticalScrollBar()->setSliderDown(true);
}

void CommonScrollBar::mouseMoveEvent(QMouseEvent* event) {
    if (_dragOffset < 0) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    QScrollBar* bar = _area->verticalScrollBar();
    const QRect thumb = thumbRect();
    const int free = height() - thumb.height();
    const int range = bar->maximum() - bar->minimum();
    if (free <= 0 || range <= 0)
        return;
    const int top = std::clamp(event->position().toPoint().y() - _dragOffset, 0, free);
    // Through the slider position, so the list sees a user's move.
    bar->setSliderPosition(bar->minimum() + int(std::lround(double(range) * top / free)));
}

void CommonScrollBar::mouseReleaseEvent(QMouseEvent* event) {
    if (_dragOffset < 0) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // Cleared before the timer starts, so its timeout is free to hide the bar.
    _dragOffset = -1;
    _area->verticalScrollBar()->setSliderDown(false);
    _hide.start();
}

} // namespace nuvora
