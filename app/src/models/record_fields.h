#pragma once

// The field table of a record: which members it has, under which JSON keys,
// and how each one is read and written. The operations that walk the table are
// in json_codec.h, text_form.h and value_hash.h; include models/record.h.

#include "enum/enum_traits.h"
#include "models/json.h"

#include <QList>
#include <QMap>
#include <QString>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuvora {

// What a value type does in a record; defined for every supported type in
// models/value_traits.h, the one place where a new value type plugs in.
template <typename T>
struct ValueTraits;

template <typename C, typename T>
struct Field {
    std::string_view name; // field name, used in the text form
    T C::*member;
    std::string_view key; // JSON key
    bool isRequired = false;
    bool isWritten = true;
    bool isRead = true;
    bool isRedacted = false;            // the text form shows kRedactedText, never the value
    int fallback = -1;                  // index of an enumeration's fallback member
    T (*reader)(const Json&) = nullptr; // a reader of the field's own, for a foreign JSON form
    Json (*writer)(const T&) = nullptr; // and its writer

    constexpr Field json(std::string_view jsonKey) const {
        Field f = *this;
        f.key = jsonKey;
        return f;
    }
    constexpr Field required() const {
        Field f = *this;
        f.isRequired = true;
        return f;
    }
    constexpr Field notWritten() const {
        Field f = *this;
        f.isWritten = false;
        return f;
    }
    constexpr Field notRead() const {
        Field f = *this;
        f.isRead = false;
        return f;
    }
    constexpr Field redacted() const {
        Field f = *this;
        f.isRedacted = true;
        return f;
    }
    constexpr Field readWith(T (*read)(const Json&)) const {
        Field f = *this;
        f.reader = read;
        return f;
    }
    constexpr Field writeWith(Json (*write)(const T&)) const {
        Field f = *this;
        f.writer = write;
        return f;
    }
    template <Enumeration E>
    constexpr Field orElse(E member) const {
        Field f = *this;
        f.fallback = static_cast<int>(member);
        return f;
    }
};

// What the text form shows in place of a redacted field's value.
inline constexpr std::string_view kRedactedText = "***";

template <typename C, typename T>
constexpr Field<C, T> field(std::string_view name, T C::*member) {
    return {name, member, name};
}

template <typename R>
concept Record = requires {
    { R::typeName } -> std::convertible_to<std::string_view>;
    R::fields();
};

template <typename R, typename Fn>
constexpr void forEachField(Fn&& fn) {
    std::apply([&](const auto&... f) { (fn(f), ...); }, R::fields());
}

// Kinds of field value that share one form (all lists, all maps with text keys).

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<std::vector<T>> : std::true_type {};
template <typename T>
struct IsList<QList<T>> : std::true_type {};

template <typename T>
struct IsSet : std::false_type {};
template <typename T>
struct IsSet<std::set<T>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename V>
struct IsMap<std::map<QString, V>> : std::true_type {};
template <typename V>
struct IsMap<QMap<QString, V>> : std::true_type {};

namespace detail {

// The value type of a field, for use in decltype.
template <typename C, typename T>
T fieldValueType(const Field<C, T>&);

// The size the record would have if its field table listed every member in
// declaration order; a member left out of the table (and so out of equality,
// hashing and JSON) almost always makes it differ from sizeof.
template <typename R>
constexpr std::size_t tableLayoutSize() {
    std::size_t size = 0;
    std::size_t align = 1;
    forEachField<R>([&](const auto& f) {
        using T = decltype(fieldValueType(f));
        size = (size + alignof(T) - 1) / alignof(T) * alignof(T) + sizeof(T);
        align = std::max(align, alignof(T));
    });
    size = (size + align - 1) / align * align;
    return size == 0 ? 1 : size;
}

template <typename R>
bool recordEquals(const R& a, const R& b);

} // namespace detail

} // namespace nuvora

#define NUVORA_F(name) ::nuvora::field(#name, &Self::name)

// Declares the record's name, its field table and value equality (field by
// field, free-form JSON as maps).
#define NUVORA_RECORD(Type, ...)                                                                             \
    using Self = Type;                                                                                       \
    static constexpr std::string_view typeName = #Type;                                                      \
    static constexpr auto fields() {                                                                         \
        return std::tuple{__VA_ARGS__};                                                                      \
    }                                                                                                        \
    bool operator==(const Type& other) const {                                                               \
        static_assert(::nuvora::detail::tableLayoutSize<Type>() == sizeof(Type),                             \
                      "every member of " #Type " must be in its field table, in declaration order");         \
        return ::nuvora::detail::recordEquals(*this, other);                                                 \
    }
