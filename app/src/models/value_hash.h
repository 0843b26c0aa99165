#pragma once

// Hashing: built from the record type and every field, so equal records hash
// alike. Each value type says how it hashes in its ValueTraits.

#include "models/record_fields.h"

#include <cstddef>
#include <functional>
#include <string_view>

namespace nuvora {

inline std::size_t hashCombine(std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

template <typename T>
std::size_t hashOf(const T& value) {
    return ValueTraits<T>::hash(value);
}

namespace detail {

template <Record R>
std::size_t recordHash(const R& record) {
    std::size_t seed = std::hash<std::string_view>{}(R::typeName);
    forEachField<R>([&](const auto& f) { seed = hashCombine(seed, hashOf(record.*(f.member))); });
    return seed;
}

// Lists and sets in their order; a map's entries as key then value.
template <typename L>
std::size_t sequenceHash(const L& items) {
    std::size_t seed = items.size();
    for (const auto& item : items)
        seed = hashCombine(seed, hashOf(item));
    return seed;
}

template <typename M>
std::size_t mapHash(const M& map) {
    std::size_t seed = map.size();
    for (auto it = map.begin(); it != map.end(); ++it) {
        if constexpr (requires { it.key(); })
            seed = hashCombine(hashCombine(seed, hashOf(it.key())), hashOf(it.value()));
        else
            seed = hashCombine(hashCombine(seed, hashOf(it->first)), hashOf(it->second));
    }
    return seed;
}

} // namespace detail

} // namespace nuvora

template <nuvora::Record R>
struct std::hash<R> {
    std::size_t operator()(const R& record) const { return nuvora::hashOf(record); }
};
