/*
 * Filters connectivity signals down to real changes and hands them to one callback, for which
 * `rootReaction` builds the application's version. The last list is stored before the callback
 * runs.
 */
#include "manager/connectivity_manager.h"

#include "async/future.h"
#include "clash/clash_core.h"
#include "controller/app_controller.h"

#include <utility>

namespace nuvora {

ConnectivityManager::ConnectivityManager(Connectivity& source, Callback onChange)
    : _onChange(std::move(onChange)) {
    connect(&source, &Connectivity::kindsChanged, this, &ConnectivityManager::changed);
}

void ConnectivityManager::changed(const QList<ConnectivityKind>& kinds) {
    // `_last` starts without a value, so the first list is reported even when empty. Lists compare
    // in order: the same kinds rearranged count as a change.
    if (_last == kinds)
        return;
    _last = kinds;
    if (_onChange)
        _onChange(kinds);
}

ConnectivityManager::Callback ConnectivityManager::rootReaction(ProviderContainer& ref,
                                                                AppController& controller,
                                                                std::function<ClashCore&()> core) {
    if (!core)
        core = []() -> ClashCore& { return clashCore(); };
    // `ref` and `controller` are captured by reference and must outlive the returned callback.
    return [&ref, &controller, core = std::move(core)](const QList<ConnectivityKind>& kinds) {
        if (!kinds.contains(ConnectivityKind::vpn))
            core().closeConnections();
        if (ref.canFetchIp()) {
            detached(controller.updateLocalIp());
            controller.addCheckIpNumDebounce();
        }
    };
}

} // namespace nuvora
