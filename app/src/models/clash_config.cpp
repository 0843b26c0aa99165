/*
 * Supplies the conversions that parts of the engine configuration patch need beyond the plain
 * record code: ordered text maps, group kind names, and DNS and geodata records that fall back to
 * their defaults.
 */
#include "models/clash_config.h"

#include <array>
#include <string_view>

namespace nuvora {

namespace {

// Serves writing only; reading a kind goes through parseProfileType.
constexpr std::array<std::pair<GroupType, std::string_view>, 5> groupTypeNames{{
    {GroupType::Selector, "select"},
    {GroupType::URLTest, "url-test"},
    {GroupType::Fallback, "fallback"},
    {GroupType::LoadBalance, "load-balance"},
    {GroupType::Relay, "relay"},
}};

} // namespace

// The entry list may repeat a key but a JSON object cannot: a=1 followed by a=2 is written as a=2.
Json ValueTraits<OrderedTextMap>::write(const OrderedTextMap& v) {
    Json out = Json::object();
    for (const auto& [key, value] : v.entries)
        out[detail::ss(key)] = detail::ss(value);
    return out;
}

// Null is refused like any other non-object, and each value must itself read as text.
OrderedTextMap ValueTraits<OrderedTextMap>::read(const Json& j) {
    if (!j.is_object())
        detail::wrongKind("a map", j);
    OrderedTextMap out;
    for (const auto& [key, value] : j.items())
        out.entries.emplace_back(detail::qs(key), fromJson<QString>(value));
    return out;
}

Dns Dns::safeDnsFromJson(const Json& json) {
    return detail::readRecordOrDefault<Dns>(json);
}

GeoXUrl GeoXUrl::safeFormJson(const Json& json) {
    return detail::readRecordOrDefault<GeoXUrl>(json);
}

GroupType proxyGroupTypeFromJson(const Json& json) {
    if (!json.is_string())
        detail::wrongKind("a text", json);
    return parseProfileType(detail::qs(json.get_ref<const std::string&>()));
}

// A kind outside the table gives an empty string.
QString proxyGroupTypeName(GroupType type) {
    for (const auto& [member, name] : groupTypeNames)
        if (member == type)
            return QString::fromLatin1(name.data(), qsizetype(name.size()));
    return {};
}

} // namespace nuvora
