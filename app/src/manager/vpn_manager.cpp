/*
 * Watches the VPN state and, once it has been quiet for the tip delay, shows a notice if a run is
 * in progress. The run time is read when the delay ends, so a VPN stopped meanwhile gives no
 * notice.
 */
#include "manager/vpn_manager.h"

#include "common/debouncer.h"
#include "l10n/app_localizations.h"
#include "models/view_state.h"
#include "providers/app_state_providers.h"
#include "providers/derived_providers.h"

#include <utility>

namespace nuvora {

VpnManager::VpnManager(ProviderContainer& ref)
    : VpnManager(ref, Dependencies{}, Settings{}) {}

VpnManager::VpnManager(ProviderContainer& ref, Dependencies dependencies, Settings settings)
    : _ref(ref)
    , _dependencies(std::move(dependencies))
    , _settings(settings) {
    // The default needs the qualified name: a plain debouncer() would find the member function
    // here.
    if (!_dependencies.debouncer)
        _dependencies.debouncer = []() -> Debouncer& { return nuvora::debouncer(); };
    _subscription = _ref.listen(vpnStateProvider, [this](const VpnState*, const VpnState&) {
        debouncer().call(
            FunctionTag::vpnTip,
            [this] {
                // Only a running VPN has something to restart.
                if (_ref.read(runTimeProvider))
                    _ref.state().showNotifier(appLocalizations().vpnTip());
            },
            _settings.tipDelay);
    });
}

VpnManager::~VpnManager() {
    // Listening ends first, so no change can queue another callback on this object after the
    // cancel.
    _subscription = Subscription();
    debouncer().cancel(FunctionTag::vpnTip);
}

Debouncer& VpnManager::debouncer() const {
    return _dependencies.debouncer();
}

} // namespace nuvora
