#pragma once

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nuvora::engine {

using Json = nlohmann::ordered_json;

// Builds an object key by key with hashed lookups: Json's own key lookups are
// linear, which makes large objects quadratic to build. Keys keep the order in
// which they were first set, and setting a key again replaces its value in place,
// as Json::operator[] does.
class JsonObjectBuilder final {
public:
    // The value under `key`, a new null at the end when the key is new. Valid
    // until the next call.
    Json& operator[](const std::string& key);
    bool contains(const std::string& key) const { return _index.count(key) != 0; }
    // The object built so far; the builder is empty afterwards.
    Json take();

private:
    std::vector<std::pair<std::string, Json>> _items;
    std::unordered_map<std::string, size_t> _index;
};

// Compact JSON text; invalid UTF-8 from outside input is replaced, never thrown on.
inline std::string dumpJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Deepest nesting of arrays and objects accepted from outside. Decoded values
// are copied, dumped and compared recursively, so a deeper text could exhaust
// the stack long after it was read.
inline constexpr size_t maxJsonDepth = 512;

// Whether the arrays and objects of a JSON text nest at most `limit` deep.
// Scans the bytes without decoding; exact for valid JSON, which is all that a
// later decode accepts.
bool jsonDepthWithin(std::string_view text, size_t limit = maxJsonDepth);

// Decodes JSON from outside; throws std::runtime_error for a text nested deeper
// than maxJsonDepth (before decoding it) and the library's errors otherwise.
Json parseJson(std::string_view text);
// The same as a value or the decoder's message: what callers at the boundary use.
Result<Json> readJson(std::string_view text);

} // namespace nuvora::engine
