/*
 * Combines settings and application state into the small records that the tray, the engine and the
 * views react to. Each lambda reads its inputs through the Ref it is given, and every such read
 * becomes a dependency: watch() depends on the whole value, select() only on the part its function
 * returns. Some results feed others, as the current profile feeds the selected map, which feeds
 * the tray and the per-group proxy names. The lambdas run at computation, not at definition, so
 * one may read a provider defined further down.
 */
#include "providers/derived_providers.h"

#include <algorithm>

namespace nuvora {

namespace {

// Depends on whether a run time exists, not on its amount: going from 1000 to 2000 recomputes
// nothing, while going from empty to 0 counts as a start.
bool runningFlag(Ref& ref) {
    return ref.select(runTimeProvider,
                      [](const std::optional<qint64>& runTime) { return runTime.has_value(); });
}

} // namespace

const Provider<Computed<Config>> configStateProvider =
    computedProvider<Config>(QStringLiteral("configStateProvider"), [](Ref& ref) {
        // Starts from a default record, so a setting without its own line here would keep its
        // default and its changes would go unnoticed.
        Config config;
        config.appSetting = ref.watch(appSettingProvider);
        config.profiles = ref.watch(profilesProvider);
        config.hotKeyActions = ref.watch(hotKeyActionsProvider);
        config.currentProfileId = ref.watch(currentProfileIdProvider);
        config.overrideDns = ref.watch(overrideDnsProvider);
        config.dav = ref.watch(appDAVSettingProvider);
        config.networkProps = ref.watch(networkSettingProvider);
        config.vpnProps = ref.watch(vpnSettingProvider);
        config.themeProps = ref.watch(themeSettingProvider);
        config.proxiesStyle = ref.watch(proxiesStyleSettingProvider);
        config.windowProps = ref.watch(windowSettingProvider);
        config.patchClashConfig = ref.watch(patchClashConfigProvider);
        config.scriptProps = ref.watch(scriptStateProvider);
        return config;
    });

const Provider<Computed<GroupsState>> currentGroupsStateProvider =
    computedProvider<GroupsState>(QStringLiteral("currentGroupsStateProvider"), [](Ref& ref) {
        // Only the mode is selected, so editing a port or the DNS part of the patch does not
        // rebuild the list.
        const Mode mode = ref.select(patchClashConfigProvider, [](const ClashConfig& c) { return c.mode; });
        // Watched ahead of the switch, so the dependencies are the same in every mode, even in
        // direct mode where the groups go unused.
        const QList<Group>& groups = ref.watch(groupsProvider);
        GroupsState state;
        switch (mode) {
        case Mode::direct:
            break;
        // No filter applies here: hidden groups and "GLOBAL" itself are included.
        case Mode::global:
            state.value = groups;
            break;
        case Mode::rule:
            // An unset `hidden` differs from an optional holding false, so of three groups with
            // false, true and unset only the first is kept. The order of the source list is
            // preserved.
            for (const Group& group : groups)
                if (group.hidden == std::optional<bool>(false) && group.name != u"GLOBAL")
                    state.value.push_back(group);
            break;
        }
        return state;
    });

const Provider<Computed<CoreState>> coreStateProvider =
    computedProvider<CoreState>(QStringLiteral("coreStateProvider"), [](Ref& ref) {
        CoreState state;
        state.vpnProps = ref.watch(vpnSettingProvider);
        const std::optional<Profile>& profile = ref.watch(currentProfileProvider);
        state.onlyStatisticsProxy = ref.watch(appSettingProvider).onlyStatisticsProxy;
        // The label wins over the id: without a label, id "42" gives "42". A label that is set but
        // empty is still used, and without a profile the name is empty.
        state.currentProfileName = profile ? profile->label.value_or(profile->id) : QString();
        return state;
    });

const Provider<Computed<UpdateParams>> updateParamsProvider =
    computedProvider<UpdateParams>(QStringLiteral("updateParamsProvider"), [](Ref& ref) {
        const RouteMode routeMode =
            ref.select(networkSettingProvider, [](const NetworkProps& n) { return n.routeMode; });
        // The record is built inside the selector, so these ten fields together form the selected
        // part. A change to another field of the patch, such as its DNS, builds an equal record
        // and causes no recomputation.
        UpdateParams params = ref.select(patchClashConfigProvider, [](const ClashConfig& c) {
            UpdateParams built;
            built.tun = c.tun;
            built.mixedPort = c.mixedPort;
            built.allowLan = c.allowLan;
            built.findProcessMode = c.findProcessMode;
            built.mode = c.mode;
            built.logLevel = c.logLevel;
            built.ipv6 = c.ipv6;
            built.tcpConcurrent = c.tcpConcurrent;
            built.externalController = c.externalController;
            built.unifiedDelay = c.unifiedDelay;
            return built;
        });
        // Applied outside the selector because the route mode comes from another mirror. The
        // selection keeps the configured TUN settings, and only this local copy is adjusted, so a
        // change on either side leads to a fresh result.
        params.tun = params.tun.getRealTun(routeMode);
        return params;
    });

const Provider<Computed<ProxyState>> proxyStateProvider =
    computedProvider<ProxyState>(QStringLiteral("proxyStateProvider"), [](Ref& ref) {
        ProxyState state;
        state.isStart = runningFlag(ref);
        // This and the next selection read the same mirror but are compared separately; a network
        // setting other than these two leaves the proxy state alone.
        state.systemProxy =
            ref.select(networkSettingProvider, [](const NetworkProps& n) { return n.systemProxy; });
        state.bassDomain =
            ref.select(networkSettingProvider, [](const NetworkProps& n) { return n.bypassDomain; });
        state.port = ref.select(patchClashConfigProvider, [](const ClashConfig& c) { return c.mixedPort; });
        return state;
    });

const Provider<Computed<TrayState>> trayStateProvider =
    computedProvider<TrayState>(QStringLiteral("trayStateProvider"), [](Ref& ref) {
        TrayState state;
        state.isStart = runningFlag(ref);
        // Whole records are watched here, so any change in them recomputes the tray state, even in
        // a field the tray does not use.
        const NetworkProps& network = ref.watch(networkSettingProvider);
        const ClashConfig& patch = ref.watch(patchClashConfigProvider);
        const AppSettingProps& app = ref.watch(appSettingProvider);
        state.mode = patch.mode;
        state.port = patch.mixedPort;
        state.autoLaunch = app.autoLaunch;
        state.systemProxy = network.systemProxy;
        // The configured flag from the patch, not the state held by realTunEnableProvider.
        state.tunEnable = patch.tun.enable;
        state.locale = app.locale;
        // Already filtered for the mode, so in direct mode the tray receives an empty list.
        state.groups = ref.watch(currentGroupsStateProvider).value;
        state.brightness = ref.watch(systemBrightnessProvider);
        state.selectedMap = ref.watch(selectedMapProvider);
        return state;
    });

const Provider<Computed<VpnState>> vpnStateProvider =
    computedProvider<VpnState>(QStringLiteral("vpnStateProvider"), [](Ref& ref) {
        VpnState state;
        state.vpnProps = ref.watch(vpnSettingProvider);
        // Other TUN fields do not count; only a different stack recomputes this part.
        state.stack = ref.select(patchClashConfigProvider, [](const ClashConfig& c) { return c.tun.stack; });
        return state;
    });

const Provider<Computed<DashboardState>> dashboardStateProvider =
    computedProvider<DashboardState>(QStringLiteral("dashboardStateProvider"), [](Ref& ref) {
        DashboardState state;
        state.dashboardWidgets =
            ref.select(appSettingProvider, [](const AppSettingProps& a) { return a.dashboardWidgets; });
        state.viewWidth = ref.watch(viewWidthProvider);
        return state;
    });

const Provider<Computed<SelectedMap>> selectedMapProvider =
    computedProvider<SelectedMap>(QStringLiteral("selectedMapProvider"), [](Ref& ref) {
        // Selecting the map keeps other edits to the profile, such as a new label, from reaching
        // the tray and the proxy names.
        return ref.select(currentProfileProvider, [](const std::optional<Profile>& profile) {
            return profile ? profile->selectedMap : SelectedMap();
        });
    });

const Provider<Computed<std::optional<Profile>>> currentProfileProvider =
    computedProvider<std::optional<Profile>>(QStringLiteral("currentProfileProvider"), [](Ref& ref) {
        // Copied, not referenced, because the selector below is stored with the dependency and run
        // again by later refreshes, when this local is gone. Being the first dependency, a changed
        // id forces a recomputation before the selector with the old id is consulted.
        const std::optional<QString> id = ref.watch(currentProfileIdProvider);
        return ref.select(profilesProvider, [id](const QList<Profile>& profiles) {
            return id ? getProfile(profiles, *id) : std::nullopt;
        });
    });

const Family<Computed<std::optional<QString>>, QString> getProxyNameProvider(
    QStringLiteral("getProxyNameProvider"), [](ProviderContainer& container, const QString& groupName) {
        // One node exists per group name. The name is captured by value at both levels, since the
        // node and its stored selector outlive this call.
        return std::make_shared<Computed<std::optional<QString>>>(container, [groupName](Ref& ref) {
            return ref.select(selectedMapProvider,
                              [groupName](const SelectedMap& map) -> std::optional<QString> {
                                  // A plain subscript would give an empty string for a missing
                                  // group; the search keeps "no choice" apart from a choice stored
                                  // as empty.
                                  const auto found = map.find(groupName);
                                  if (found == map.end())
                                      return std::nullopt;
                                  return *found;
                              });
        });
    });

const Provider<Computed<VM2<double, TextScale>>> layoutChangeProvider =
    computedProvider<VM2<double, TextScale>>(QStringLiteral("layoutChangeProvider"), [](Ref& ref) {
        const double width = ref.watch(viewWidthProvider);
        // Only the text scale is selected, so switching the theme mode does not count as a layout
        // change.
        return VM2<double, TextScale>{
            width, ref.select(themeSettingProvider, [](const ThemeProps& t) { return t.textScale; })};
    });

const Provider<Computed<VM2<int, bool>>> checkIpProvider =
    computedProvider<VM2<int, bool>>(QStringLiteral("checkIpProvider"), [](Ref& ref) {
        // The counter is part of the result so that a new check shows even when the flag stays
        // put: (4, true) and (5, true) differ.
        const int num = ref.watch(checkIpNumProvider);
        // Resizing the view changes the dashboard state but not this flag, so it does not ask for
        // another check.
        const bool shown = ref.select(dashboardStateProvider, [](const DashboardState& d) {
            return d.dashboardWidgets.contains(DashboardWidget::networkDetection);
        });
        // Asked at every computation: the agreement can change without any provider telling.
        return VM2<int, bool>{num, shown && ref.container().canFetchIp()};
    });

const Provider<Computed<VM3<std::optional<QString>, std::optional<QString>, std::optional<Dns>>>>
    needSetupProvider =
        computedProvider<VM3<std::optional<QString>, std::optional<QString>, std::optional<Dns>>>(
            QStringLiteral("needSetupProvider"), [](Ref& ref) {
                // The third part starts empty. With the override off the patch is not even a
                // dependency; switching the override on recomputes this node, and that run adds
                // it.
                VM3<std::optional<QString>, std::optional<QString>, std::optional<Dns>> value;
                value.a = ref.watch(currentProfileIdProvider);
                const bool overrideDns = ref.watch(overrideDnsProvider);
                // Only the content of the current script counts. No current script gives an empty
                // optional, which differs from a script with empty content.
                value.b = ref.select(scriptStateProvider, [](const ScriptProps& s) -> std::optional<QString> {
                    const std::optional<Script> script = s.currentScript();
                    if (!script)
                        return std::nullopt;
                    return script->content;
                });
                // Only while the override is on does the DNS patch count at all.
                if (overrideDns)
                    value.c =
                        ref.select(patchClashConfigProvider, [](const ClashConfig& c) { return c.dns; });
                return value;
            });

const Provider<Computed<Brightness>> currentBrightnessProvider =
    computedProvider<Brightness>(QStringLiteral("currentBrightnessProvider"), [](Ref& ref) {
        const ThemeMode mode =
            ref.select(themeSettingProvider, [](const ThemeProps& t) { return t.themeMode; });
        // Read in every mode to keep the dependencies steady; with a fixed dark or light mode a
        // system change merely computes the same result again.
        const Brightness system = ref.watch(systemBrightnessProvider);
        switch (mode) {
        case ThemeMode::dark:
            return Brightness::dark;
        case ThemeMode::light:
            return Brightness::light;
        case ThemeMode::system:
            break;
        }
        return system;
    });

const Provider<Computed<VM2<bool, bool>>> autoSetSystemDnsStateProvider =
    computedProvider<VM2<bool, bool>>(QStringLiteral("autoSetSystemDnsStateProvider"), [](Ref& ref) {
        const bool running = runningFlag(ref);
        // Read on its own line, so the && below cannot skip the watch while nothing is running.
        const bool realTun = ref.watch(realTunEnableProvider);
        const bool autoSetSystemDns =
            ref.select(networkSettingProvider, [](const NetworkProps& n) { return n.autoSetSystemDns; });
        return VM2<bool, bool>{running && realTun, autoSetSystemDns};
    });

} // namespace nuvora
