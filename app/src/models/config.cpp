/*
 * Holds the defaults of the settings record and the readers that decide how much of a damaged or
 * older text survives. The tolerant readers replace a whole part with its defaults when something
 * inside it does not decode, but still throw when the part has the wrong JSON kind. Lookups by id
 * return copies, so changing a result leaves the record as it was.
 */
#include "models/config.h"

namespace nuvora {

QList<DashboardWidget> defaultDashboardWidgets() {
    using W = DashboardWidget;
    return {W::networkSpeed,
            W::systemProxyButton,
            W::tunButton,
            W::outboundMode,
            W::networkDetection,
            W::trafficUsage,
            W::intranetIp};
}

// The kind check stands outside the try block, so its error reaches the caller, while a bad entry
// inside a list is caught.
QList<DashboardWidget> dashboardWidgetsSafeFormJson(const Json& json) {
    if (json.is_null())
        return defaultDashboardWidgets();
    if (!json.is_array())
        detail::wrongKind("a list", json);
    try {
        return fromJson<QList<DashboardWidget>>(json);
    } catch (const DecodeError&) {
        // One card this build does not know (or a broken entry) resets the
        // whole choice rather than silently dropping cards.
        return defaultDashboardWidgets();
    }
}

AppSettingProps AppSettingProps::safeFromJson(const Json& json) {
    return json.is_null() ? AppSettingProps{} : fromJson<AppSettingProps>(json);
}

QList<QString> defaultBypassDomain() {
    return {
        QStringLiteral("*baidu.com"),
        QStringLiteral("*qq.com"),
        QStringLiteral("*taobao.com"),
        QStringLiteral("music.163.com"),
        QStringLiteral("*bilibili.com"),
        QStringLiteral("localhost"),
        QStringLiteral("*.local"),
        QStringLiteral("127.*"),
        QStringLiteral("10.*"),
        QStringLiteral("172.16.*"),
        QStringLiteral("172.17.*"),
        QStringLiteral("172.18.*"),
        QStringLiteral("172.19.*"),
        QStringLiteral("172.2*"), // one pattern for 172.20 to 172.29
        QStringLiteral("172.30.*"),
        QStringLiteral("172.31.*"),
        QStringLiteral("192.168.*"),
    };
}

// The literals are too large for a signed 32-bit int, so they widen to positive values: 0xFFFFFF00
// is stored as 4294967040.
QList<qint64> defaultPrimaryColors() {
    return {0xFF795548, 0xFF03A9F4, 0xFFFFFF00, 0xFFBBC9CC, 0xFFABD397, 0xFFD8C0C3, 0xFF665390};
}

// Built once on first use. A plain ThemeProps{} differs from it, as its primaryColor is absent.
const ThemeProps& defaultThemeProps() {
    static const ThemeProps theme = [] {
        ThemeProps t;
        t.primaryColor = 0xFFD8C0C3;
        return t;
    }();
    return theme;
}

ThemeProps ThemeProps::safeFromJson(const Json& json) {
    if (json.is_null())
        return defaultThemeProps();
    if (!json.is_object())
        detail::wrongKind("an object", json);
    try {
        return fromJson<ThemeProps>(json);
    } catch (const DecodeError&) {
        return defaultThemeProps();
    }
}

// Without a currentId nothing matches, not even a script whose id is empty.
std::optional<Script> ScriptProps::currentScript() const {
    for (const Script& script : scripts)
        if (currentId && script.id == *currentId)
            return script;
    return std::nullopt;
}

std::optional<Profile> getProfile(const QList<Profile>& profiles, const QString& id) {
    for (const Profile& profile : profiles)
        if (profile.id == id)
            return profile;
    return std::nullopt;
}

std::optional<Profile> Config::currentProfile() const {
    return currentProfileId ? getProfile(profiles, *currentProfileId) : std::nullopt;
}

Config Config::compatibleFromJson(const Json& json) {
    // For a value that is not an object both sides are end(), so it goes straight to the usual
    // reader, which judges it.
    const auto legacy = json.is_object() ? json.find("accessControl") : json.end();
    if (legacy == json.end() || legacy->is_null())
        return fromJson<Config>(json);
    Json moved = json;
    try {
        Json accessControl = *legacy;
        const auto enabled = json.find("isAccessControl");
        // A missing flag is written as null, which leaves its meaning to the record reader. If the
        // old value is not an object, this subscript throws and the catch below takes over.
        accessControl["enable"] = enabled == json.end() ? Json(nullptr) : *enabled;
        // Subscripting adds a null entry when the key is missing, so absent and null look the same
        // here, and the erase also removes the entry just added. An existing object has its own
        // accessControl overwritten by the older one.
        Json& vpnProps = moved["vpnProps"];
        if (vpnProps.is_null())
            moved.erase("vpnProps"); // no place to move it to: the old settings are dropped
        else
            vpnProps["accessControl"] = std::move(accessControl);
    } catch (const Json::exception&) {
        // Reads the untouched input, since the copy may be half changed by now.
        return fromJson<Config>(json);
    }
    return fromJson<Config>(moved);
}

} // namespace nuvora
