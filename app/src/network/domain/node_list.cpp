#include "network/domain/node_list.h"

#include <string>
#include <unordered_map>

namespace nuvora {

ProtocolConfig protocolConfigFromText(const Json& text) {
    if (!text.is_string())
        detail::wrongKind("a text holding a JSON object", text);
    // A node list repeats a handful of configurations thousands of times: each
    // distinct text is decoded once. Only texts that decoded are kept, so a bad
    // one fails every time; the bounds keep odd lists from growing the cache.
    constexpr std::size_t kKnownTexts = 256;
    constexpr std::size_t kKnownTextSize = 512;
    thread_local std::unordered_map<std::string, ProtocolConfig> known;
    const std::string& encoded = text.get_ref<const std::string&>();
    if (const auto found = known.find(encoded); found != known.end())
        return found->second;
    const Json decoded = Json::parse(encoded, nullptr, false);
    if (decoded.is_discarded())
        throw DecodeError("ProtocolConfig: malformed JSON text");
    ProtocolConfig config = fromJson<ProtocolConfig>(decoded);
    if (encoded.size() <= kKnownTextSize) {
        if (known.size() >= kKnownTexts)
            known.clear();
        known.emplace(encoded, config);
    }
    return config;
}

Json protocolConfigToText(const ProtocolConfig& config) {
    return toJson(config).dump();
}

ClashInfo ClashInfo::fromJson(const Json& data) {
    if (!data.is_object())
        detail::wrongKind("an object", data);
    ClashInfo info;
    const auto it = data.find("content");
    if (it != data.end() && !it->is_null())
        info.content = nuvora::fromJson<QString>(*it);
    return info;
}

Json ClashInfo::toJson() const {
    return Json{{"content", nuvora::toJson(content)}};
}

} // namespace nuvora
