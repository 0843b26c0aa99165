#pragma once

// Values computed from the mirrors, which the managers, the tray and the
// controller react to. Each recomputes when an input it watches changes, or
// when the part it selects from an input changes by value, and is released
// when unwatched.

#include "models/config.h"
#include "models/protocol.h"
#include "models/view_state.h"
#include "providers/app_state_providers.h"
#include "providers/settings_providers.h"

#include <QMap>
#include <QString>

#include <optional>

namespace nuvora {

using SelectedMap = QMap<QString, QString>; // group name to proxy name

// The whole settings record, from the thirteen settings mirrors.
extern const Provider<Computed<Config>> configStateProvider;
// The groups of the tray menu for the engine mode: none in direct mode, all in
// global mode, in rule mode those whose `hidden` is exactly false but "GLOBAL".
extern const Provider<Computed<GroupsState>> currentGroupsStateProvider;
// What the engine is told of the VPN and the current profile; no bypass list.
extern const Provider<Computed<CoreState>> coreStateProvider;
extern const Provider<Computed<UpdateParams>> updateParamsProvider;
extern const Provider<Computed<ProxyState>> proxyStateProvider;
extern const Provider<Computed<TrayState>> trayStateProvider;
extern const Provider<Computed<VpnState>> vpnStateProvider;
extern const Provider<Computed<DashboardState>> dashboardStateProvider;
// The current profile's choices, empty without a current profile.
extern const Provider<Computed<SelectedMap>> selectedMapProvider;
extern const Provider<Computed<std::optional<Profile>>> currentProfileProvider;
// The proxy chosen in one group, keyed by the group's name.
extern const Family<Computed<std::optional<QString>>, QString> getProxyNameProvider;
extern const Provider<Computed<VM2<double, TextScale>>> layoutChangeProvider;
// (the IP counter, whether the dashboard shows the detection and look-ups are allowed now)
extern const Provider<Computed<VM2<int, bool>>> checkIpProvider;
// (current profile id, current script's content, the DNS patch while the override is on)
extern const Provider<Computed<VM3<std::optional<QString>, std::optional<QString>, std::optional<Dns>>>>
    needSetupProvider;
extern const Provider<Computed<Brightness>> currentBrightnessProvider;
// (the real TUN state while running, else false; the network's autoSetSystemDns)
extern const Provider<Computed<VM2<bool, bool>>> autoSetSystemDnsStateProvider;

} // namespace nuvora
