#pragma once

// Free-form JSON compares and hashes as a map: the key order of an object does
// not count (Json keeps insertion order, and its own == would see it), and
// numbers count by their value, whatever their JSON kind.

#include "models/json.h"
#include "models/value_hash.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace nuvora::detail {

inline bool jsonNumberEquals(const Json& a, const Json& b) {
    if (a.is_number_float() || b.is_number_float())
        return a.get<double>() == b.get<double>();
    // Exact for integers of either sign: Json's own comparison casts an unsigned
    // value to signed, so 18446744073709551615 would equal -1.
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
        const Json& u = a.is_number_unsigned() ? a : b;
        const Json& i = a.is_number_unsigned() ? b : a;
        const auto signedValue = i.get<std::int64_t>();
        return signedValue >= 0 && static_cast<std::uint64_t>(signedValue) == u.get<std::uint64_t>();
    }
    return a == b;
}

inline bool jsonEquals(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number())
        return jsonNumberEquals(a, b);
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    if (a.is_object()) {
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !jsonEquals(it.value(), *other))
                return false;
        }
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!jsonEquals(a[i], b[i]))
                return false;
        return true;
    }
    return a == b;
}

// Alike for values that jsonEquals finds equal: numbers by their real value,
// object entries summed so their order does not count.
inline std::size_t jsonHash(const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        std::size_t sum = 0;
        for (auto it = value.begin(); it != value.end(); ++it)
            sum += hashCombine(std::hash<std::string>{}(it.key()), jsonHash(it.value()));
        return hashCombine(hashCombine(1, value.size()), sum);
    }
    case Json::value_t::array: {
        std::size_t seed = hashCombine(2, value.size());
        for (const Json& item : value)
            seed = hashCombine(seed, jsonHash(item));
        return seed;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
        const double v = value.get<double>();
        return hashCombine(3, std::hash<double>{}(v == 0 ? 0.0 : v));
    }
    case Json::value_t::string:
        return hashCombine(4, std::hash<std::string>{}(value.get_ref<const std::string&>()));
    case Json::value_t::boolean:
        return hashCombine(5, value.get<bool>() ? 1 : 0);
    default:
        return 6;
    }
}

} // namespace nuvora::detail
