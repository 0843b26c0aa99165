#pragma once

// The VPN-tip wrapper: while it lives, a burst of changes to the TUN stack or
// the VPN options during a run ends in one notice that they apply only after a
// restart of the VPN.

#include "providers/reactive.h"

#include <QtGlobal>

#include <chrono>
#include <functional>

namespace nuvora {

class Debouncer;

class VpnManager final {
    Q_DISABLE_COPY_MOVE(VpnManager)

public:
    struct Dependencies {
        // Asked for on use; none: the process-wide one.
        std::function<Debouncer&()> debouncer;
    };
    struct Settings {
        // Quiet time after the last change before the run is looked at.
        std::chrono::milliseconds tipDelay{600};
    };

    explicit VpnManager(ProviderContainer& ref);
    VpnManager(ProviderContainer& ref, Dependencies dependencies, Settings settings);
    // Drops a pending tip.
    ~VpnManager();

private:
    Debouncer& debouncer() const;

    ProviderContainer& _ref;
    Dependencies _dependencies;
    Settings _settings;
    Subscription _subscription;
};

} // namespace nuvora
