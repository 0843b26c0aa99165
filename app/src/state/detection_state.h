#pragma once

#include "async/cancel_token.h"
#include "models/view_state.h"

#include <QObject>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace nuvora {

class Clock;
class ClockTimer;
class Debouncer;
class GlobalState;
class Request;

// The public-IP check and its result as a listenable state: starts out loading
// without information; `stateChanged` tells every real change.
class DetectionState final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DetectionState)

public:
    static constexpr std::chrono::milliseconds checkDebounce{1200};
    // How long a check that found nothing still shows loading.
    static constexpr std::chrono::milliseconds emptyResultDelay{300};

    struct Dependencies {
        GlobalState* state = nullptr;   // none: globalState()
        Request* request = nullptr;     // none: request()
        Debouncer* debouncer = nullptr; // none: debouncer()
        Clock* clock = nullptr;         // none: systemClock()
        // Whether public-IP look-ups are allowed now; none: never.
        std::function<bool()> canFetchIp;
    };

    explicit DetectionState(Dependencies dependencies);
    ~DetectionState() override;

    const NetworkDetectionState& state() const { return _state; }

    // `startCheck` when the state is neither loading nor holding information.
    void tryStartCheck();
    // Runs `_checkIp` once calls have been quiet for `checkDebounce`.
    void startCheck();
    // The check itself, without the debounce (callers use `startCheck`): skipped
    // before the app is initialised, and while stopped when a check while stopped
    // has found the address already. A newer check cancels an older one.
    QCoro::Task<> _checkIp();

signals:
    void stateChanged(const NetworkDetectionState& state);

private:
    bool canFetchIp() const { return _canFetchIp && _canFetchIp(); }
    void setState(NetworkDetectionState next);

    GlobalState& _global;
    Request& _request;
    Debouncer& _debouncer;
    Clock& _clock;
    std::function<bool()> _canFetchIp;

    std::optional<bool> _previousStart; // the start state at the previous check
    std::unique_ptr<ClockTimer> _emptyResultTimer;
    std::optional<CancelToken> _running;
    NetworkDetectionState _state{true, std::nullopt};
};

// The process-wide check over the process-wide state, request client (whose
// look-up gate it shares), debouncer and clock.
DetectionState& detectionState();

} // namespace nuvora
