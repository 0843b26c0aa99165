/*
 * Reports raw state changes and, separately, a real return to the foreground. setState measures
 * the absence with the given clock, from leaving resumed until resumed is set again.
 */
#include "common/app_lifecycle.h"

namespace nuvora {

QString toString(AppLifecycleState state) {
    switch (state) {
    case AppLifecycleState::detached:
        return QStringLiteral("detached");
    case AppLifecycleState::resumed:
        return QStringLiteral("resumed");
    case AppLifecycleState::inactive:
        return QStringLiteral("inactive");
    case AppLifecycleState::hidden:
        return QStringLiteral("hidden");
    case AppLifecycleState::paused:
        return QStringLiteral("paused");
    }
    return {};
}

AppLifecycle::AppLifecycle(Clock& clock, QObject* parent)
    : QObject(parent)
    , _clock(clock) {}

void AppLifecycle::setState(AppLifecycleState state) {
    if (state == _state) {
        return;
    }
    const AppLifecycleState previous = _state;
    _state = state;
    bool returned = false;
    if (state == AppLifecycleState::resumed) {
        // The first activation after start is no return.
        returned = _awaySince && _clock.elapsedMs() - *_awaySince >= resumeAfter.count();
        _awaySince.reset();
    } else if (previous == AppLifecycleState::resumed) {
        // Moving on from inactive to hidden keeps this first moment. Left at 5000 ms, a return at
        // 6000 ms is announced, one at 5999 ms is not.
        _awaySince = _clock.elapsedMs();
    }
    // The new state is stored before either signal, so slots already see it.
    emit stateChanged(state);
    if (returned) {
        emit resumed();
    }
}

} // namespace nuvora
