#pragma once

// The system-proxy wrapper: while it lives, the operating system's proxy
// follows the run and the system-proxy setting.

#include "providers/reactive.h"

#include <QtGlobal>

#include <functional>

namespace nuvora {

class ProxyPlatform;
struct ProxyState;

class ProxyManager final {
    Q_DISABLE_COPY_MOVE(ProxyManager)

public:
    struct Dependencies {
        // Asked for on each call; none: the instance behind the system-proxy facade.
        std::function<ProxyPlatform&()> platform;
    };

    // Applies the current state at once, so a client that starts with the
    // setting on first switches the system proxy off (nothing runs yet), then
    // applies every change: on ("StartProxy" with the mixed port and the bypass
    // patterns) while running with the setting on, off otherwise. Calls are
    // not awaited and their answers, a missing native half included, are ignored.
    explicit ProxyManager(ProviderContainer& ref, Dependencies dependencies = {});
    ~ProxyManager() = default;

private:
    void apply(const ProxyState& state);

    Dependencies _dependencies;
    Subscription _subscription;
};

} // namespace nuvora
