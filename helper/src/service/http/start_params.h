#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nuvora {

// The body of POST /start.
struct StartParams {
    std::string path;
    std::string arg;
    bool operator==(const StartParams&) const = default;
};

// Accepts {"path": text, "arg": text} (each exactly once, other members ignored whatever their value)
// or ["path", "arg"]; whitespace around the value, nothing after it, no byte order mark and no raw
// NUL byte. Anything else: nullopt.
std::optional<StartParams> parseStartParams(std::string_view body);

} // namespace nuvora
