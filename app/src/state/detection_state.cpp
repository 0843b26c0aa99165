/*
 * Publishes the outcome of a debounced public-IP look-up as a state with a change signal. Requests
 * go through the debouncer into the coroutine, and the look-up gate is asked again at each stage
 * because it may close during the quiet period. The cancel token of the latest request is shared
 * state: a newer check or the destructor cancels through it.
 */
#include "state/detection_state.h"

#include "async/future.h"
#include "common/clock.h"
#include "common/debouncer.h"
#include "common/request.h"
#include "state/global_state.h"

#include <QPointer>

namespace nuvora {

DetectionState::DetectionState(Dependencies dependencies)
    : _global(dependencies.state ? *dependencies.state : globalState())
    , _request(dependencies.request ? *dependencies.request : request())
    , _debouncer(dependencies.debouncer ? *dependencies.debouncer : debouncer())
    , _clock(dependencies.clock ? *dependencies.clock : systemClock())
    , _canFetchIp(std::move(dependencies.canFetchIp)) {}

DetectionState::~DetectionState() {
    // A pending debounced check must not reach a state that is gone.
    _debouncer.cancel(FunctionTag::checkIp);
    if (_running)
        _running->cancel();
}

void DetectionState::tryStartCheck() {
    if (!canFetchIp())
        return;
    // The initial state counts as loading, so this starts nothing until a check begun by
    // `startCheck` has finished.
    if (!_state.isLoading && !_state.ipInfo)
        startCheck();
}

void DetectionState::startCheck() {
    if (!canFetchIp())
        return;
    const QPointer<DetectionState> self(this);
    _debouncer.call(
        FunctionTag::checkIp,
        [self] {
            if (self && self->canFetchIp())
                detached(self->_checkIp());
        },
        checkDebounce);
}

QCoro::Task<> DetectionState::_checkIp() {
    if (!canFetchIp())
        co_return;
    const AppState& app = _global.appState();
    if (!app.isInit)
        co_return;
    // `_previousStart` begins empty, and an empty optional does not equal false, so the very first
    // check passes the test below.
    const bool started = app.runTime.has_value();
    // Nothing has changed since the last successful check while stopped.
    if (_previousStart == false && !started && _state.ipInfo)
        co_return;
    _emptyResultTimer.reset();
    setState({true, std::nullopt});
    _previousStart = started;
    if (_running)
        _running->cancel();
    const CancelToken token;
    _running = token;

    const QPointer<DetectionState> self(this);
    const Result<IpInfo> result = co_await _request.checkIp(token);
    if (!self)
        co_return;
    // Clears only its own token; a newer check has stored another one, which must stay
    // cancellable.
    if (_running == token)
        _running.reset();
    if (result.isError()) {
        // Cancelled by a newer check, which shows its own progress.
        setState({true, std::nullopt});
        co_return;
    }
    if (result.data) {
        setState({false, Identified<IpInfo>(*result.data)});
        co_return;
    }
    _emptyResultTimer = _clock.startTimer(emptyResultDelay, false, [self] {
        if (self)
            self->setState({false, std::nullopt});
    });
}

void DetectionState::setState(NetworkDetectionState next) {
    // Equal states emit nothing: the first check sets loading over the initial loading state, and
    // listeners hear only its outcome.
    if (next == _state)
        return;
    // Stored before the signal, so a listener that reads `state()` sees the new value.
    _state = std::move(next);
    emit stateChanged(_state);
}

DetectionState& detectionState() {
    // Never destroyed, like the other process-wide services.
    static DetectionState* const instance = new DetectionState(DetectionState::Dependencies{
        nullptr, nullptr, nullptr, nullptr, [] { return request().canFetchIp(); }});
    return *instance;
}

} // namespace nuvora
