#include "common/debouncer.h"

#include <QCoreApplication>
#include <QTimer>

#include <utility>

namespace nuvora::detail {

void TagTimers::Release::operator()(QTimer* timer) const {
    timer->stop();
    // A timer may be released from within its own timeout signal.
    if (QCoreApplication::instance())
        timer->deleteLater();
    else
        delete timer;
}

TagTimers::~TagTimers() = default;

void TagTimers::start(FunctionTag tag, std::chrono::milliseconds duration, std::function<void()> onFire) {
    cancel(tag);
    std::unique_ptr<QTimer, Release> timer(new QTimer);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer); // never early, so a window is never shorter than asked
    QObject::connect(timer.get(), &QTimer::timeout, [this, tag, onFire = std::move(onFire)] {
        // Copied out first: releasing the entry schedules this timer (and the
        // connection holding `onFire`) for deletion.
        auto work = onFire;
        _timers.erase(tag);
        if (work)
            work();
    });
    timer->start(duration);
    _timers.insert_or_assign(tag, std::move(timer));
}

void TagTimers::cancel(FunctionTag tag) {
    _timers.erase(tag);
}

} // namespace nuvora::detail

namespace nuvora {

void Debouncer::call(FunctionTag tag, std::function<void()> action, std::chrono::milliseconds duration) {
    _timers.start(tag, duration, std::move(action));
}

void Debouncer::cancel(FunctionTag tag) {
    _timers.cancel(tag);
}

bool Throttler::call(FunctionTag tag, std::function<void()> action, std::chrono::milliseconds duration) {
    if (_timers.isPending(tag))
        return true;
    _timers.start(tag, duration, std::move(action));
    return false;
}

void Throttler::callImmediate(FunctionTag tag, const std::function<void()>& action,
                              std::chrono::milliseconds duration) {
    if (_timers.isPending(tag))
        return;
    // The window opens before the action runs, so a call made by the action
    // itself is already ignored.
    _timers.start(tag, duration, {});
    if (action)
        action();
}

void Throttler::cancel(FunctionTag tag) {
    _timers.cancel(tag);
}

Debouncer& debouncer() {
    static Debouncer instance;
    return instance;
}

Throttler& throttler() {
    static Throttler instance;
    return instance;
}

} // namespace nuvora
