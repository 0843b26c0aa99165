#pragma once

#include "enum/enum_traits.h"

#include <QStringList>

#include <span>

namespace nuvora {

NUVORA_ENUM(SupportPlatform, Windows, MacOS, Linux, Android);
NUVORA_ENUM(GroupType, Selector, URLTest, Fallback, LoadBalance, Relay);
NUVORA_ENUM(Mode, rule, global, direct);
NUVORA_ENUM(ViewMode, mobile, laptop, desktop);
NUVORA_ENUM(LogLevel, debug, info, warning, error, silent);
NUVORA_ENUM(TrafficUnit, B, KB, MB, GB, TB);
NUVORA_ENUM(ProxiesSortType, none, delay, name);
NUVORA_ENUM(TunStack, gvisor, system, mixed);
NUVORA_ENUM(AccessControlMode, acceptSelected, rejectSelected);
NUVORA_ENUM(AccessSortType, none, name, time);
NUVORA_ENUM(AppMessageType, log, delay, request, loaded);
NUVORA_ENUM(FindProcessMode, always, off);
NUVORA_ENUM(ChipType, action, delete_);
NUVORA_ENUM(ProxiesType, tab, list);
NUVORA_ENUM(ProxiesLayout, loose, standard, tight);
NUVORA_ENUM(ProxyCardType, expand, shrink, min);
NUVORA_ENUM(KeyboardModifier, alt, capsLock, control, fn, meta, shift);
NUVORA_ENUM(HotAction, start, view, mode, proxy, tun);
NUVORA_ENUM(ProxiesIconStyle, standard, none, icon);
NUVORA_ENUM(RouteMode, bypassPrivate, config);
NUVORA_ENUM(ActionMethod, message, initClash, getIsInit, forceGc, shutdown, validateConfig, updateConfig,
            getConfig, getProxies, changeProxy, getTraffic, getTotalTraffic, resetTraffic, asyncTestDelay,
            getConnections, closeConnections, resetConnections, closeConnection, getExternalProviders,
            getExternalProvider, updateGeoData, updateExternalProvider, sideLoadExternalProvider, startLog,
            stopLog, startListener, stopListener, getCountryCode, getMemory, crash, setupConfig, setState,
            startTun, stopTun, getRunTime, updateDns, getAndroidVpnOptions, getCurrentProfileName);
NUVORA_ENUM(AuthorizeCode, none, success, error);
NUVORA_ENUM(WindowsHelperServiceStatus, none, presence, running);
NUVORA_ENUM(FunctionTag, updateClashConfig, updateStatus, updateGroups, addCheckIpNum, applyProfile,
            savePreferences, checkIp, updateDelay, vpnTip, autoLaunch, renderPause, requests);
NUVORA_ENUM(DashboardWidget, networkSpeed, outboundModeV2, outboundMode, trafficUsage, networkDetection,
            tunButton, vpnButton, systemProxyButton, intranetIp, memoryInfo);
NUVORA_ENUM(GeodataLoader, standard, memconservative);
NUVORA_ENUM(PageLabel, dashboard, profiles);
// The platform's light or dark appearance; never stored.
NUVORA_ENUM(Brightness, light, dark);
NUVORA_ENUM(OverrideRuleType, override, added);
NUVORA_ENUM(RecoveryStrategy, compatible, override);
// The UI toolkit's theme mode and colour-scheme variant, as the theme settings store them.
NUVORA_ENUM(ThemeMode, system, light, dark);
NUVORA_ENUM(SchemeVariant, tonalSpot, fidelity, monochrome, neutral, vibrant, expressive, content, rainbow,
            fruitSalad);

// Per-tag size cache key; no tag is defined yet.
enum class CacheTag {};

// Written as the integers 0 and -1.
enum class ResultType { success, error };
template <>
struct EnumTraits<ResultType> {
    static constexpr std::string_view typeName = "ResultType";
    static constexpr std::array<EnumMember<ResultType>, 2> members{{
        {ResultType::success, "success", {}, 0, true},
        {ResultType::error, "error", {}, -1, true},
    }};
};

enum class DnsMode { normal, fakeIp, redirHost, hosts };
template <>
struct EnumTraits<DnsMode> {
    static constexpr std::string_view typeName = "DnsMode";
    static constexpr std::array<EnumMember<DnsMode>, 4> members{{
        {DnsMode::normal, "normal", "normal"},
        {DnsMode::fakeIp, "fakeIp", "fake-ip"},
        {DnsMode::redirHost, "redirHost", "redir-host"},
        {DnsMode::hosts, "hosts", "hosts"},
    }};
};

// Each member carries the controller address it stands for; JSON holds that address.
enum class ExternalControllerStatus { close, open };
template <>
struct EnumTraits<ExternalControllerStatus> {
    static constexpr std::string_view typeName = "ExternalControllerStatus";
    static constexpr std::array<EnumMember<ExternalControllerStatus>, 2> members{{
        {ExternalControllerStatus::close, "close", ""},
        {ExternalControllerStatus::open, "open", "127.0.0.1:9090"},
    }};
};

inline QString externalControllerAddress(ExternalControllerStatus status) {
    const auto json = EnumTraits<ExternalControllerStatus>::members[std::size_t(status)].json;
    return QString::fromLatin1(json.data(), qsizetype(json.size()));
}

// The group kind named by an engine configuration file ("select", "url-test", ...).
// Any other text, letter case included, is a DecodeError.
GroupType parseProfileType(const QString& engineName);

// The JSON names of every GroupType member ("Selector", ..., "Relay").
QStringList groupTypeValueList();

// Names of the physical keys a modifier stands for (left and right where both exist).
std::span<const std::string_view> keyboardModifierKeys(KeyboardModifier modifier);

struct DashboardWidgetInfo {
    int span;
    std::span<const SupportPlatform> platforms;
};
DashboardWidgetInfo dashboardWidgetInfo(DashboardWidget widget);

} // namespace nuvora
