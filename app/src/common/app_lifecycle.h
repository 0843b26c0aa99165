#pragma once

#include "common/clock.h"

#include <QObject>

#include <chrono>
#include <optional>

namespace nuvora {

// The application's raw states: resumed (active and shown), inactive (shown,
// without focus), hidden (minimised or no window shown), paused, detached
// (before the first window).
enum class AppLifecycleState { detached, resumed, inactive, hidden, paused };

QString toString(AppLifecycleState state);

// The lifecycle that screens observe. A platform watcher feeds the raw states;
// resumed() tells the return to the foreground: once when the application is
// active again after being hidden, minimised or inactive for at least one
// second, so a focus flicker between windows stays silent.
class AppLifecycle : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppLifecycle)

public:
    static constexpr std::chrono::milliseconds resumeAfter{1000};

    explicit AppLifecycle(Clock& clock = systemClock(), QObject* parent = nullptr);

    AppLifecycleState state() const { return _state; }
    // Called by the platform watcher; a repeated state changes nothing.
    void setState(AppLifecycleState state);

signals:
    void stateChanged(nuvora::AppLifecycleState state);
    void resumed();

private:
    Clock& _clock;
    AppLifecycleState _state = AppLifecycleState::detached;
    std::optional<qint64> _awaySince; // set while away from resumed, after the first resume
};

} // namespace nuvora
