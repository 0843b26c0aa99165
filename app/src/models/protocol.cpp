/*
 * Converts engine replies and subscription objects into the application's records, and adapts Tun
 * settings for the engine. Data of the wrong shape raises a DecodeError, while a failure reported
 * as text becomes an ordinary error Result.
 */
#include "models/protocol.h"

namespace nuvora {

Tun Tun::getRealTun(RouteMode) const {
    Tun real = *this;
    // Changes go to the copy, so the settings record keeps its own autoRoute and routeAddress.
    real.autoRoute = true;
    real.routeAddress.clear();
    return real;
}

Result<Json> ActionResult::toResult() const {
    if (code == ResultType::success)
        return Result<Json>::success(data);
    if (!data.is_string())
        throw DecodeError(std::string("ActionResult: an error reply's data must be text, got ") +
                          data.type_name());
    return Result<Json>::error(QString::fromStdString(data.get<std::string>()));
}

std::optional<SubscriptionInfo> subscriptionInfoFormCore(const Json& json) {
    if (json.is_null())
        return std::nullopt;
    if (!json.is_object())
        throw DecodeError(std::string("expected an object, got ") + json.type_name());
    const auto count = [&](const char* key) -> qint64 {
        const auto it = json.find(key);
        if (it == json.end() || it->is_null())
            return 0;
        try {
            return fromJson<qint64>(*it);
        } catch (const DecodeError& e) {
            // Rethrown with the key in front, as the inner message alone would not tell which
            // count failed.
            throw DecodeError(std::string(key) + ": " + e.what());
        }
    };
    return SubscriptionInfo{count("Upload"), count("Download"), count("Total"), count("Expire")};
}

} // namespace nuvora
