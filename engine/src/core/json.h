#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace nuvora::engine {

using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 from outside input is replaced, never thrown on.
inline std::string dumpJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace nuvora::engine
