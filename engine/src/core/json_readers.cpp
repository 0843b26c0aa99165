/*
 * Converts single members of a JSON object to text, integers, booleans or lists of texts. The
 * readers share one lookup that folds null and absent into a null pointer, then test the stored
 * type before converting, so an unexpected type becomes a `Failure` rather than a library
 * exception.
 */
#include "core/json_readers.h"

#include <algorithm>
#include <climits>

namespace nuvora::engine {

namespace {

// The pointer refers into `object`, so it is good only while that object lives unchanged.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

} // namespace

Result<std::string> readText(const Json& object, const char* key, const std::string& where) {
    const Json* value = member(object, key);
    if (!value) {
        // Absent and empty look the same to the caller; `readRequiredText` relies on this to
        // refuse both with one test.
        return std::string();
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    if (value->is_number() || value->is_boolean()) {
        // The JSON spelling: 8080 becomes "8080" and true becomes "true".
        return value->dump();
    }
    return Failure{where + ": \"" + key + "\" must be a text"};
}

Result<std::string> readRequiredText(const Json& object, const char* key, const std::string& where) {
    auto text = readText(object, key, where);
    // The result is tested first, so a wrong type keeps its own message instead of being reported
    // as missing.
    if (text && text->empty()) {
        return Failure{where + ": missing \"" + key + "\""};
    }
    return text;
}

Result<long long> readInt(const Json& object, const char* key, long long fallback, const std::string& where) {
    const Json* value = member(object, key);
    if (!value) {
        return fallback;
    }
    // Range-checked before any conversion: a real such as 1e300 has no long long value.
    const std::string outOfRange = where + ": \"" + key + "\" is out of range";
    // Must come before the is_number_integer test, which is true for unsigned values too; 2^64-1
    // would otherwise miss the range check.
    if (value->is_number_unsigned()) {
        if (value->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) {
            return Failure{outOfRange};
        }
        return value->get<long long>();
    }
    if (value->is_number_integer()) {
        return value->get<long long>();
    }
    if (value->is_number_float()) {
        const double real = value->get<double>();
        // 2^63 itself is not representable, -2^63 is; NaN fails both tests.
        if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0)) {
            return Failure{outOfRange};
        }
        // Truncates toward zero: 1.9 gives 1 and -1.9 gives -1.
        return static_cast<long long>(real);
    }
    if (value->is_string()) {
        const std::string text = value->get<std::string>();
        // Eleven digits fit in a long long, so stoll cannot throw. A sign is not a digit: the text
        // "-5" fails, though the number -5 is accepted above.
        if (!text.empty() && text.size() < 12 && std::all_of(text.begin(), text.end(), ::isdigit)) {
            return std::stoll(text);
        }
    }
    return Failure{where + ": \"" + key + "\" must be a number"};
}

Result<bool> readBool(const Json& object, const char* key, bool fallback, const std::string& where) {
    const Json* value = member(object, key);
    if (!value) {
        return fallback;
    }
    // Nothing is converted here, unlike in `readText` and `readInt`: 1 and "true" both fail.
    if (value->is_boolean()) {
        return value->get<bool>();
    }
    return Failure{where + ": \"" + key + "\" must be true or false"};
}

Result<std::vector<std::string>> readTextList(const Json& object, const char* key, const std::string& where) {
    std::vector<std::string> out;
    const Json* value = member(object, key);
    if (!value) {
        return out;
    }
    if (!value->is_array()) {
        return Failure{where + ": \"" + key + "\" must be a list"};
    }
    for (const auto& item : *value) {
        // One wrong entry fails the whole list; numbers and nulls inside it are neither converted
        // nor skipped.
        if (!item.is_string()) {
            return Failure{where + ": every entry of \"" + key + "\" must be a text"};
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

} // namespace nuvora::engine
