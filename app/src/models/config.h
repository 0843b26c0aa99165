#pragma once

// The settings record: everything the user can set, and the list of profiles.
// It is stored as one JSON object and always written back as a whole.

#include "enum/enums.h"
#include "models/clash_config.h"
#include "models/profile.h"
#include "models/record.h"
#include "models/settings_parts.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>
#include <set>

namespace nuvora {

// A dashboard list that is missing, or holds any entry that does not read,
// gives the default cards; a value that is not a list is a DecodeError.
QList<DashboardWidget> defaultDashboardWidgets();
QList<DashboardWidget> dashboardWidgetsSafeFormJson(const Json& json);

struct AppSettingProps {
    std::optional<QString> locale; // "en", "zh_CN" or "zh_Hans_CN"; absent: follow the platform
    QList<DashboardWidget> dashboardWidgets = defaultDashboardWidgets();
    bool onlyStatisticsProxy = false;
    bool autoLaunch = false;
    bool silentLaunch = false;
    bool autoRun = false;
    bool openLogs = false;
    bool closeConnections = true;
    QString testUrl = QStringLiteral("https://cp.cloudflare.com/generate_204");
    bool isAnimateToPage = true;
    bool autoCheckUpdate = true;
    bool showLabel = false;
    bool disclaimerAccepted = false;
    bool minimizeOnExit = true;
    bool hidden = false;
    bool developerMode = false;
    RecoveryStrategy recoveryStrategy = RecoveryStrategy::compatible;
    NUVORA_RECORD(AppSettingProps,
                  NUVORA_F(locale),
                  NUVORA_F(dashboardWidgets).readWith(&dashboardWidgetsSafeFormJson),
                  NUVORA_F(onlyStatisticsProxy),
                  NUVORA_F(autoLaunch),
                  NUVORA_F(silentLaunch),
                  NUVORA_F(autoRun),
                  NUVORA_F(openLogs),
                  NUVORA_F(closeConnections),
                  NUVORA_F(testUrl),
                  NUVORA_F(isAnimateToPage),
                  NUVORA_F(autoCheckUpdate),
                  NUVORA_F(showLabel),
                  NUVORA_F(disclaimerAccepted),
                  NUVORA_F(minimizeOnExit),
                  NUVORA_F(hidden),
                  NUVORA_F(developerMode),
                  NUVORA_F(recoveryStrategy))

    // Null gives the defaults; anything else reads as usual.
    static AppSettingProps safeFromJson(const Json& json);
};

// The bypass list handed to the operating system's proxy by default.
QList<QString> defaultBypassDomain();

struct NetworkProps {
    bool systemProxy = true;
    QList<QString> bypassDomain = defaultBypassDomain();
    RouteMode routeMode = RouteMode::config;
    bool autoSetSystemDns = true;
    NUVORA_RECORD(NetworkProps,
                  NUVORA_F(systemProxy),
                  NUVORA_F(bypassDomain),
                  NUVORA_F(routeMode),
                  NUVORA_F(autoSetSystemDns))
};

struct TextScale {
    bool enable = false;
    double scale = 1.0;
    NUVORA_RECORD(TextScale, NUVORA_F(enable), NUVORA_F(scale))
};

// ARGB colours, as the colour picker offers them.
QList<qint64> defaultPrimaryColors();

struct ThemeProps {
    std::optional<qint64> primaryColor; // ARGB
    QList<qint64> primaryColors = defaultPrimaryColors();
    ThemeMode themeMode = ThemeMode::dark;
    SchemeVariant schemeVariant = SchemeVariant::content;
    bool pureBlack = false;
    TextScale textScale;
    NUVORA_RECORD(ThemeProps,
                  NUVORA_F(primaryColor),
                  NUVORA_F(primaryColors),
                  NUVORA_F(themeMode),
                  NUVORA_F(schemeVariant),
                  NUVORA_F(pureBlack),
                  NUVORA_F(textScale))

    // Null, or an object that does not read, gives defaultThemeProps(); a value
    // that is not an object is a DecodeError.
    static ThemeProps safeFromJson(const Json& json);
};

// The theme of a first start: the defaults plus the primary colour FFD8C0C3.
// One shared record.
const ThemeProps& defaultThemeProps();

struct ProxiesStyle {
    ProxiesType type = ProxiesType::tab;
    ProxiesSortType sortType = ProxiesSortType::none;
    ProxiesLayout layout = ProxiesLayout::standard;
    ProxiesIconStyle iconStyle = ProxiesIconStyle::standard;
    ProxyCardType cardType = ProxyCardType::expand;
    QMap<QString, QString> iconMap; // group name to icon
    NUVORA_RECORD(ProxiesStyle,
                  NUVORA_F(type),
                  NUVORA_F(sortType),
                  NUVORA_F(layout),
                  NUVORA_F(iconStyle),
                  NUVORA_F(cardType),
                  NUVORA_F(iconMap))
};

struct WindowProps {
    double width = 375.0;
    double height = 806.0;
    std::optional<double> top;
    std::optional<double> left;
    NUVORA_RECORD(WindowProps, NUVORA_F(width), NUVORA_F(height), NUVORA_F(top), NUVORA_F(left))
};

// A user script whose `main` function changes the generated engine configuration.
struct Script {
    QString id;
    QString label;
    QString content;
    NUVORA_RECORD(Script, NUVORA_F(id).required(), NUVORA_F(label).required(), NUVORA_F(content).required())
};

struct ScriptProps {
    std::optional<QString> currentId;
    QList<Script> scripts;
    NUVORA_RECORD(ScriptProps, NUVORA_F(currentId), NUVORA_F(scripts))

    // The first script whose id is `currentId`.
    std::optional<Script> currentScript() const;
};

struct HotKeyAction {
    HotAction action = HotAction::start;
    std::optional<int> key; // key code
    std::set<KeyboardModifier> modifiers;
    NUVORA_RECORD(HotKeyAction, NUVORA_F(action).required(), NUVORA_F(key), NUVORA_F(modifiers))
};

// The WebDAV backup account. Its password lives in the secure credential store,
// never in the settings text: the writer leaves it out, and the preferences
// store moves one found in an older text there.
struct DAV {
    QString uri;
    QString user;
    std::optional<QString> password;
    QString fileName = QStringLiteral("backup.zip");
    NUVORA_RECORD(DAV,
                  NUVORA_F(uri).required(),
                  NUVORA_F(user).required(),
                  NUVORA_F(password).notWritten().redacted(),
                  NUVORA_F(fileName))
};

struct Config {
    AppSettingProps appSetting;
    QList<Profile> profiles;
    QList<HotKeyAction> hotKeyActions; // kept and saved only; no hot key is registered from it
    std::optional<QString> currentProfileId;
    bool overrideDns = false;
    std::optional<DAV> dav;
    NetworkProps networkProps;
    VpnProps vpnProps;
    ThemeProps themeProps = defaultThemeProps();
    ProxiesStyle proxiesStyle;
    WindowProps windowProps;
    ClashConfig patchClashConfig;
    ScriptProps scriptProps;
    NUVORA_RECORD(Config,
                  NUVORA_F(appSetting).readWith(&AppSettingProps::safeFromJson),
                  NUVORA_F(profiles),
                  NUVORA_F(hotKeyActions),
                  NUVORA_F(currentProfileId),
                  NUVORA_F(overrideDns),
                  NUVORA_F(dav),
                  NUVORA_F(networkProps),
                  NUVORA_F(vpnProps),
                  NUVORA_F(themeProps).readWith(&ThemeProps::safeFromJson),
                  NUVORA_F(proxiesStyle),
                  NUVORA_F(windowProps),
                  NUVORA_F(patchClashConfig),
                  NUVORA_F(scriptProps))

    // The reader for stored settings: an older top-level "accessControl" (with
    // "isAccessControl" as its "enable") moves into "vpnProps" when that is an
    // object, and is dropped otherwise; a map on which that move fails is read
    // as it is. Other decoding errors pass to the caller.
    static Config compatibleFromJson(const Json& json);

    // The first profile whose id is `currentProfileId`.
    std::optional<Profile> currentProfile() const;
};

// The first profile with this id.
std::optional<Profile> getProfile(const QList<Profile>& profiles, const QString& id);

} // namespace nuvora
