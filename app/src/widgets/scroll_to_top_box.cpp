/*
 * Tells the user's scrolling from programmatic scrolling by a flag, and animates a list back to
 * its top. Input events and the bar's actions raise _gesture through markGesture(); valueChanged()
 * ignores changes that come while it is down. New data and the auto-scroll switch both pass
 * through apply(), which starts the scrolling as detached coroutines. These may outlive the box,
 * so they check a guard after a wait before touching members.
 */
#include "widgets/scroll_to_top_box.h"

#include "async/future.h"
#include "widgets/after_next_paint.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace nuvora {

namespace {
// A frame not drawn by then means the box is not being shown.
constexpr std::chrono::milliseconds paintLimit{1000};
// The 200 ms of the animation plus a second to spare: after 1200 ms scrollToTop() stops waiting.
constexpr std::chrono::milliseconds animationLimit =
    ScrollToTopBox::duration + std::chrono::milliseconds(1000);
} // namespace

ScrollToTopBox::ScrollToTopBox(QAbstractScrollArea* child, std::function<void()> onUserScroll,
                               QWidget* parent)
    : QWidget(parent)
    , _child(child)
    , _onUserScroll(std::move(onUserScroll)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_child);
    QScrollBar* bar = _child->verticalScrollBar();
    // Input can reach the area, its viewport or the bar separately, so all three are watched.
    _child->installEventFilter(this);
    _child->viewport()->installEventFilter(this);
    bar->installEventFilter(this);
    // User actions on the bar (dragging, clicks, its keys, the wheel) come
    // before the value they set; programmatic changes come without one.
    connect(bar, &QAbstractSlider::actionTriggered, this, &ScrollToTopBox::markGesture);
    connect(bar, &QAbstractSlider::valueChanged, this, &ScrollToTopBox::valueChanged);
}

ScrollToTopBox::~ScrollToTopBox() = default;

QEasingCurve ScrollToTopBox::easeOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // The start (0, 0) is implied; the arguments are two control points and the end, which has to
    // be (1, 1).
    curve.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return curve;
}

void ScrollToTopBox::setAutoScroll(bool autoScroll) {
    apply(_data, _same, autoScroll);
}

void ScrollToTopBox::apply(std::any data, Same same, bool autoScroll) {
    const bool wasOn = _autoScroll;
    // Compared before _data is overwritten. Lists of different types count as changed, because
    // sameElements() fails its cast; setAutoScroll() hands back the stored data, so an equal list
    // does not scroll again.
    const bool changed = !_same || !same || !_same(_data, data);
    _data = std::move(data);
    _same = same;
    _autoScroll = autoScroll;
    if (!autoScroll)
        return;
    if (!wasOn)
        detached(jumpToTop());
    else if (changed)
        detached(scrollToTop());
}

QCoro::Task<> ScrollToTopBox::jumpToTop() {
    QPointer<ScrollToTopBox> self(this);
    // A count rather than a flag, since switching off and on again can start a second jump while
    // the first still waits.
    ++_busyJumps;
    QCoro::Task<> step = scrollToTop();
    co_await std::move(step);
    if (self)
        --self->_busyJumps;
}

QCoro::Task<> ScrollToTopBox::scrollToTop() {
    QPointer<ScrollToTopBox> self(this);
    Completer<bool> painted;
    afterNextPaint(_child->viewport(), [painted]() mutable { painted.complete(true); });
    bool drawn = false;
    try {
        QCoro::Task<bool> waited = withTimeout<bool>(painted.future(), paintLimit, [] { return false; });
        drawn = co_await std::move(waited);
    } catch (const std::exception&) {
        drawn = false; // the list went before it was drawn
    }
    if (!self)
        co_return;
    QScrollBar* bar = _child->verticalScrollBar();
    // With nothing to scroll the step still reports its end, so a listener is not left waiting.
    if (!drawn || !isVisible() || bar->value() == bar->minimum()) {
        emit stepDone();
        co_return;
    }
    // One animation drives the bar at a time. Stopping the earlier one gets it deleted, which also
    // ends the wait of the call that started it.
    if (_animation)
        _animation->stop();
    auto* animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(int(duration.count()));
    animation->setStartValue(bar->value());
    animation->setEndValue(bar->minimum());
    animation->setEasingCurve(easeOut());
    Completer<bool> ended;
    // Stopped early (by the user, or the list gone) counts as done too.
    connect(animation, &QObject::destroyed, [ended]() mutable { ended.complete(true); });
    _animation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    try {
        QCoro::Task<bool> waited = withTimeout<bool>(ended.future(), animationLimit, [] { return false; });
        co_await std::move(waited);
    } catch (const std::exception&) {
    }
    if (self)
        emit self->stepDone();
}

bool ScrollToTopBox::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::Scroll: // kinetic dragging
        markGesture();
        break;
    case QEvent::MouseMove:
        // Moves with no button held are hovering, not dragging.
        if (static_cast<QMouseEvent*>(event)->buttons() != Qt::NoButton)
            markGesture();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void ScrollToTopBox::markGesture() {
    // The reset is already queued, so one input event needs no second timer.
    if (_gesture)
        return;
    _gesture = true;
    // The event being handled sets the value synchronously; after it, changes
    // are programmatic again.
    QTimer::singleShot(0, this, [this] { _gesture = false; });
}

void ScrollToTopBox::valueChanged() {
    if (!_gesture)
        return;
    // The user takes over from a running scroll to the top.
    if (_animation)
        _animation->stop();
    emit userScrolled();
    if (!isBusy() && _onUserScroll)
        _onUserScroll();
}

} // namespace nuvora
