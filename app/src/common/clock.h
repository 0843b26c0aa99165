#pragma once

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

namespace nuvora {

// A running timer of a Clock. Destroying the handle stops the timer, so an
// owner that goes away never gets a late call.
class ClockTimer {
public:
    virtual ~ClockTimer() = default;
    virtual bool isActive() const = 0;
    // Stops the timer; a stopped timer never fires again.
    virtual void stop() = 0;
};

// Now and timers, injectable so that tests can move time by hand. Timers fire
// on the thread that started them (the UI thread).
class Clock {
public:
    virtual ~Clock() = default;
    // The local wall-clock time.
    virtual QDateTime now() const = 0;
    // A monotonic count of milliseconds; only differences mean anything.
    virtual qint64 elapsedMs() const = 0;
    // Runs `fire` after `interval`, and again every `interval` when `repeating`,
    // while the returned handle lives and is not stopped.
    virtual std::unique_ptr<ClockTimer> startTimer(std::chrono::milliseconds interval, bool repeating,
                                                   std::function<void()> fire) = 0;
};

// The real clock: QDateTime, QElapsedTimer and QTimer.
Clock& systemClock();

// A clock that stands still until a test advances it. advance() fires every
// timer that falls due within the step, in due order, each at its due time
// (now() reads that time during the call); timers started by a firing timer
// take part in the same step when they fall due within it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(12, 0)));
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    QDateTime now() const override;
    qint64 elapsedMs() const override;
    std::unique_ptr<ClockTimer> startTimer(std::chrono::milliseconds interval, bool repeating,
                                           std::function<void()> fire) override;

    void advance(std::chrono::milliseconds step);
    // Moves the wall clock only (as a user changing the system time would);
    // timers and elapsedMs() are not affected.
    void setNow(const QDateTime& now);
    // Timers that are active now.
    int activeTimers() const;

    struct State;

private:
    std::shared_ptr<State> _state;
};

} // namespace nuvora
