/*
 * Supplies time and timers in two forms: SystemClock passes through to Qt, and ManualClock moves
 * only when told to. A manual clock keeps its pending timers in a shared State, where startTimer
 * adds an entry, advance fires the due ones and a ManualTimer handle removes its own by id. The
 * handles hold the State weakly, so they may outlive their clock.
 */
#include "common/clock.h"

#include <QElapsedTimer>
#include <QTimer>

#include <map>

namespace nuvora {

namespace {

class SystemTimer final : public ClockTimer {
public:
    SystemTimer(std::chrono::milliseconds interval, bool repeating, std::function<void()> fire) {
        _timer.setSingleShot(!repeating);
        // Qt's default coarse timers may be off by about 5 percent of the interval.
        _timer.setTimerType(Qt::PreciseTimer);
        // The connection belongs to _timer as its sender, so it ends with this handle and `fire`
        // is not called afterwards.
        QObject::connect(&_timer, &QTimer::timeout, [fire = std::move(fire)] { fire(); });
        _timer.start(interval);
    }
    bool isActive() const override { return _timer.isActive(); }
    void stop() override { _timer.stop(); }

private:
    QTimer _timer;
};

class SystemClock final : public Clock {
public:
    SystemClock() { _elapsed.start(); }
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    qint64 elapsedMs() const override { return _elapsed.elapsed(); }
    std::unique_ptr<ClockTimer> startTimer(std::chrono::milliseconds interval, bool repeating,
                                           std::function<void()> fire) override {
        return std::make_unique<SystemTimer>(interval, repeating, std::move(fire));
    }

private:
    QElapsedTimer _elapsed;
};

} // namespace

Clock& systemClock() {
    static SystemClock* const clock = new SystemClock; // never destroyed: timers may outlive main's locals
    return *clock;
}

struct ManualClock::State {
    struct Entry {
        qint64 due = 0;
        qint64 interval = 0;
        bool repeating = false;
        std::function<void()> fire;
    };
    QDateTime wallStart;
    qint64 wallOffset = 0; // wall clock = wallStart + wallOffset + elapsed
    qint64 elapsed = 0;
    quint64 nextId = 1;
    std::map<quint64, Entry> timers;
};

namespace {

class ManualTimer final : public ClockTimer {
public:
    ManualTimer(std::weak_ptr<ManualClock::State> state, quint64 id)
        : _state(std::move(state))
        , _id(id) {}
    ~ManualTimer() override { stop(); }
    bool isActive() const override {
        const auto state = _state.lock();
        // One-shot entries are erased before they fire, so such a timer already reads as inactive
        // inside its own callback.
        return state && state->timers.contains(_id);
    }
    void stop() override {
        if (const auto state = _state.lock()) {
            state->timers.erase(_id);
        }
    }

private:
    std::weak_ptr<ManualClock::State> _state;
    quint64 _id;
};

} // namespace

ManualClock::ManualClock(QDateTime start)
    : _state(std::make_shared<State>()) {
    _state->wallStart = std::move(start);
}

ManualClock::~ManualClock() = default;

QDateTime ManualClock::now() const {
    return _state->wallStart.addMSecs(_state->wallOffset + _state->elapsed);
}

qint64 ManualClock::elapsedMs() const {
    return _state->elapsed;
}

std::unique_ptr<ClockTimer> ManualClock::startTimer(std::chrono::milliseconds interval, bool repeating,
                                                    std::function<void()> fire) {
    // A negative interval counts as 0. Such a one-shot is due at once but waits for the next
    // advance, and even a step of 0 ms fires it.
    const qint64 ms = std::max<qint64>(0, interval.count());
    const quint64 id = _state->nextId++;
    // A repeating timer of 0 ms would fire forever within one step.
    _state->timers.emplace(id, State::Entry{_state->elapsed + ms, repeating ? std::max<qint64>(1, ms) : 0,
                                            repeating, std::move(fire)});
    return std::make_unique<ManualTimer>(_state, id);
}

void ManualClock::advance(std::chrono::milliseconds step) {
    const auto state = _state; // a firing timer may destroy this clock's owner's objects, not the state
    const qint64 end = state->elapsed + std::max<qint64>(0, step.count());
    // Each round searches afresh, because a callback may add or remove timers. With a repeating
    // timer of 100 ms and a one-shot of 250 ms, advance(250) from 0 fires at 100, 200 and 250, and
    // leaves the repeating one due at 300.
    for (;;) {
        auto next = state->timers.end();
        for (auto it = state->timers.begin(); it != state->timers.end(); ++it) {
            // The strict comparison lets the lower id win a tie, so timers due at the same moment
            // fire in the order they were started.
            if (it->second.due <= end && (next == state->timers.end() || it->second.due < next->second.due)) {
                next = it;
            }
        }
        if (next == state->timers.end()) {
            break;
        }
        state->elapsed = std::max(state->elapsed, next->second.due);
        // The function is copied and the entry updated or erased before the call, since the
        // callback may stop its own timer and so destroy the entry along with the stored function.
        auto fire = next->second.fire;
        if (next->second.repeating) {
            next->second.due += next->second.interval;
        } else {
            state->timers.erase(next);
        }
        fire();
    }
    state->elapsed = end;
}

void ManualClock::setNow(const QDateTime& now) {
    // Elapsed time is subtracted because now() adds it again. With a start at 12:00 and 5000 ms
    // elapsed, setting 13:00 stores 3600000 - 5000 = 3595000.
    _state->wallOffset = _state->wallStart.msecsTo(now) - _state->elapsed;
}

int ManualClock::activeTimers() const {
    return static_cast<int>(_state->timers.size());
}

} // namespace nuvora
