/*
 * Defines the engine's messages as plain records whose field tables drive JSON reading and
 * writing. A request goes out as an Action; its ActionResult comes back and toResult() splits it
 * into data or an error message. Fields marked required reject a missing or null value with a
 * DecodeError, while the others keep the initializer given here, so changing a default also
 * changes how incomplete JSON is read. Keys with hyphens are spelled out in the tables because a
 * C++ member name cannot contain one.
 */
#pragma once

// The records that travel over the engine control protocol: requests, replies,
// pushed messages and the argument records of the requests.

#include "enum/enums.h"
#include "models/engine_view.h"
#include "models/record.h"
#include "models/result.h"
#include "models/settings_parts.h"

#include <QDateTime>

namespace nuvora {

// A request. The argument travels as text (an argument record's JSON text) or null.
struct Action {
    ActionMethod method = ActionMethod::message;
    Json data;
    QString id;
    NUVORA_RECORD(Action, NUVORA_F(method), NUVORA_F(data), NUVORA_F(id))
};

// A reply, or a pushed message when the method is "message".
struct ActionResult {
    // Required when read: otherwise a reply without a method would keep this default and pass for
    // a pushed message.
    ActionMethod method = ActionMethod::message;
    Json data;
    std::optional<QString> id;
    // A reply that leaves the code out reads as success, so toResult() then returns its data
    // unchecked, even when that is null.
    ResultType code = ResultType::success;
    NUVORA_RECORD(ActionResult, NUVORA_F(method).required(), NUVORA_F(data), NUVORA_F(id), NUVORA_F(code))

    // Success carries the data; an error carries the data as its message, which
    // must then be text (a DecodeError otherwise).
    Result<Json> toResult() const;
};

// A typed message whose data stays free-form JSON, so the receiver has to look at the type before
// decoding it. The type is required, or a message lacking one would be taken for a log entry.
struct AppMessage {
    AppMessageType type = AppMessageType::log;
    Json data;
    NUVORA_RECORD(AppMessage, NUVORA_F(type).required(), NUVORA_F(data))
};

// One delay test result.
struct Delay {
    QString name;
    QString url;
    std::optional<int> value; // milliseconds; absent when the test failed
    NUVORA_RECORD(Delay, NUVORA_F(name).required(), NUVORA_F(url).required(), NUVORA_F(value))
};

// The engine's subscription object {"Upload", "Download", "Total", "Expire"}.
std::optional<SubscriptionInfo> subscriptionInfoFormCore(const Json& json);

// State of one provider as the engine reports it. Path, subscriptionInfo and isUpdating may be
// missing from the JSON; the remaining fields must be present.
struct ExternalProvider {
    QString name;
    QString type;
    std::optional<QString> path;
    qint64 count = 0;
    std::optional<SubscriptionInfo> subscriptionInfo;
    bool isUpdating = false;
    QString vehicleType;
    QDateTime updateAt;
    // The quota needs its own reader because the engine capitalises those keys. SubscriptionInfo's
    // own table looks for "upload", so {"Upload": 5} read through it would leave 0 instead of 5.
    NUVORA_RECORD(ExternalProvider,
                  NUVORA_F(name).required(),
                  NUVORA_F(type).required(),
                  NUVORA_F(path),
                  NUVORA_F(count).required(),
                  NUVORA_F(subscriptionInfo).json("subscription-info").readWith(&subscriptionInfoFormCore),
                  NUVORA_F(isUpdating),
                  NUVORA_F(vehicleType).json("vehicle-type").required(),
                  NUVORA_F(updateAt).json("update-at").required())
};

// Neither field is required, so reading {} gives an empty homeDir and version 0.
struct InitParams {
    QString homeDir;
    int version = 0;
    NUVORA_RECORD(InitParams, NUVORA_F(homeDir).json("home-dir"), NUVORA_F(version))
};

struct SetupParams {
    // Starts as an empty object, so a config left unset is sent as {} and not as null.
    Json config = Json::object();
    std::map<QString, QString> selectedMap;
    QString testUrl;
    NUVORA_RECORD(SetupParams,
                  NUVORA_F(config),
                  NUVORA_F(selectedMap).json("selected-map"),
                  NUVORA_F(testUrl).json("test-url"))
};

// Settings sent to the engine as one complete set. A record built here without setting a field
// still carries that field's default, for example mixed-port 7890, so fill in every value that
// should differ.
struct UpdateParams {
    Tun tun;
    int mixedPort = 7890;
    bool allowLan = false;
    FindProcessMode findProcessMode = FindProcessMode::off;
    Mode mode = Mode::rule;
    LogLevel logLevel = LogLevel::error;
    bool ipv6 = false;
    bool tcpConcurrent = true;
    ExternalControllerStatus externalController = ExternalControllerStatus::close;
    bool unifiedDelay = true;
    NUVORA_RECORD(UpdateParams,
                  NUVORA_F(tun),
                  NUVORA_F(mixedPort).json("mixed-port"),
                  NUVORA_F(allowLan).json("allow-lan"),
                  NUVORA_F(findProcessMode).json("find-process-mode"),
                  NUVORA_F(mode),
                  NUVORA_F(logLevel).json("log-level"),
                  NUVORA_F(ipv6),
                  NUVORA_F(tcpConcurrent).json("tcp-concurrent"),
                  NUVORA_F(externalController).json("external-controller"),
                  NUVORA_F(unifiedDelay).json("unified-delay"))
};

struct ChangeProxyParams {
    QString groupName;
    QString proxyName;
    NUVORA_RECORD(ChangeProxyParams,
                  NUVORA_F(groupName).json("group-name"),
                  NUVORA_F(proxyName).json("proxy-name"))
};

// Nests the whole VpnProps record under "vpn-props", so a field added to VpnProps or its
// AccessControl also changes this message.
struct CoreState {
    VpnProps vpnProps;
    bool onlyStatisticsProxy = false;
    QString currentProfileName;
    std::vector<QString> bypassDomain;
    NUVORA_RECORD(CoreState,
                  NUVORA_F(vpnProps).json("vpn-props"),
                  NUVORA_F(onlyStatisticsProxy).json("only-statistics-proxy"),
                  NUVORA_F(currentProfileName).json("current-profile-name"),
                  NUVORA_F(bypassDomain).json("bypass-domain"))
};

// VPN options of the native engine library's service entry.
struct AndroidVpnOptions {
    bool enable = false;
    int port = 0;
    // Absent and disabled are distinct here: without the key this stays nullopt, whereas an
    // AccessControl object may be present with enable false.
    std::optional<AccessControl> accessControl;
    bool allowBypass = false;
    bool systemProxy = false;
    std::vector<QString> bypassDomain;
    QString ipv4Address;
    QString ipv6Address;
    // May be missing from the JSON, which leaves the list empty; bypassDomain has the same type
    // but must be present.
    std::vector<QString> routeAddress;
    QString dnsServerAddress;
    NUVORA_RECORD(AndroidVpnOptions,
                  NUVORA_F(enable).required(),
                  NUVORA_F(port).required(),
                  NUVORA_F(accessControl),
                  NUVORA_F(allowBypass).required(),
                  NUVORA_F(systemProxy).required(),
                  NUVORA_F(bypassDomain).required(),
                  NUVORA_F(ipv4Address).required(),
                  NUVORA_F(ipv6Address).required(),
                  NUVORA_F(routeAddress),
                  NUVORA_F(dnsServerAddress).required())
};

} // namespace nuvora
