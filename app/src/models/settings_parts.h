#pragma once

// Parts of the settings and profile records that the engine protocol carries.

#include "enum/enums.h"
#include "models/record.h"

#include <QList>

#include <optional>

namespace nuvora {

namespace detail {

// For sub-records that a malformed object must not break: null or an object
// that does not read gives the default, so no field of a half-valid object
// survives; only a value that is not an object at all is a DecodeError.
template <Record R>
R readRecordOrDefault(const Json& json) {
    if (json.is_null())
        return R{};
    if (!json.is_object())
        throw DecodeError(std::string(R::typeName) + ": expected an object, got " + json.type_name());
    try {
        return fromJson<R>(json);
    } catch (const DecodeError&) {
        return R{};
    }
}

} // namespace detail

// Traffic quota of a subscription, as the subscription-quota header gives it.
struct SubscriptionInfo {
    qint64 upload = 0;
    qint64 download = 0;
    qint64 total = 0;
    qint64 expire = 0;
    NUVORA_RECORD(SubscriptionInfo, NUVORA_F(upload), NUVORA_F(download), NUVORA_F(total), NUVORA_F(expire))

    // Reads the "subscription-userinfo" header ("upload=1; download=2; total=3; expire=4"):
    // the last value per key wins, a value that is not a decimal integer counts as
    // none, a part without "=" is skipped; missing keys, or no header, give 0.
    static SubscriptionInfo formHString(const std::optional<QString>& header);
};

struct AccessControl {
    bool enable = false;
    AccessControlMode mode = AccessControlMode::rejectSelected;
    QList<QString> acceptList;
    QList<QString> rejectList;
    AccessSortType sort = AccessSortType::none;
    bool isFilterSystemApp = true;
    bool isFilterNonInternetApp = true;
    NUVORA_RECORD(AccessControl,
                  NUVORA_F(enable),
                  NUVORA_F(mode),
                  NUVORA_F(acceptList),
                  NUVORA_F(rejectList),
                  NUVORA_F(sort),
                  NUVORA_F(isFilterSystemApp),
                  NUVORA_F(isFilterNonInternetApp))
};

struct VpnProps {
    bool enable = true;
    bool systemProxy = true;
    bool ipv6 = false;
    bool allowBypass = true;
    AccessControl accessControl;
    NUVORA_RECORD(VpnProps,
                  NUVORA_F(enable),
                  NUVORA_F(systemProxy),
                  NUVORA_F(ipv6),
                  NUVORA_F(allowBypass),
                  NUVORA_F(accessControl))
};

struct Tun {
    bool enable = false;
    QString device = QStringLiteral("Nuvora");
    bool autoRoute = false;
    TunStack stack = TunStack::mixed;
    QList<QString> dnsHijack{QStringLiteral("any:53")};
    QList<QString> routeAddress;
    NUVORA_RECORD(Tun,
                  NUVORA_F(enable),
                  NUVORA_F(device),
                  NUVORA_F(autoRoute).json("auto-route"),
                  NUVORA_F(stack),
                  NUVORA_F(dnsHijack).json("dns-hijack"),
                  NUVORA_F(routeAddress).json("route-address"))

    // Null, or an object that does not read, gives the default record as a
    // whole; a value that is not an object is a DecodeError.
    static Tun safeFormJson(const Json& json) { return detail::readRecordOrDefault<Tun>(json); }

    // The record handed to the engine: routes set up automatically, no fixed
    // route addresses, whatever the route mode.
    Tun getRealTun(RouteMode routeMode) const;
};

} // namespace nuvora
