#pragma once

#include "core/json.h"
#include "core/result.h"

#include <string>
#include <vector>

namespace nuvora::engine {

// Readers of one member of a JSON object from outside (a profile, a set-up map,
// a provider file). A missing or null member gives the fallback; a member of the
// wrong type fails with a message that starts with `where` and names the key.

// A text; numbers and booleans are taken in their JSON form.
Result<std::string> readText(const Json& object, const char* key, const std::string& where);
// A text that must be present and not empty.
Result<std::string> readRequiredText(const Json& object, const char* key, const std::string& where);
// An integer; also a float (truncated) or a text of at most 11 digits.
Result<long long> readInt(const Json& object, const char* key, long long fallback, const std::string& where);
Result<bool> readBool(const Json& object, const char* key, bool fallback, const std::string& where);
// A list of texts; empty when missing.
Result<std::vector<std::string>> readTextList(const Json& object, const char* key, const std::string& where);

} // namespace nuvora::engine
