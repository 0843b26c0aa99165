#include "network/domain/node_list.h"

namespace nuvora {

ProtocolConfig protocolConfigFromText(const Json& text) {
    if (!text.is_string())
        detail::wrongKind("a text holding a JSON object", text);
    const Json decoded = Json::parse(text.get<std::string>(), nullptr, false);
    if (decoded.is_discarded())
        throw DecodeError("ProtocolConfig: malformed JSON text");
    return fromJson<ProtocolConfig>(decoded);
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
