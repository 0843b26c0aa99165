#pragma once

#include "models/json.h"

#include <QString>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nuvora {

// One member of an enumeration: its value, its member name (the text form is
// "Type.name") and the JSON value it is written as (a text, or an integer).
template <typename E>
struct EnumMember {
    E value;
    std::string_view name;
    std::string_view json;
    int jsonInt = 0;
    bool jsonIsInt = false;
};

// Specialised for every enumeration: `typeName` and `members` in declaration order.
template <typename E>
struct EnumTraits;

template <typename E>
concept Enumeration = std::is_enum_v<E> && requires {
    EnumTraits<E>::typeName;
    EnumTraits<E>::members;
};

namespace detail {

constexpr bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr std::size_t countNames(std::string_view list) {
    std::size_t count = 0;
    bool inName = false;
    for (char c : list) {
        if (isNameChar(c) && !inName)
            ++count;
        inName = isNameChar(c);
    }
    return count;
}

// Splits the stringised member list; a trailing "_" (used where the member
// name is a C++ keyword, such as `delete_`) is not part of the name.
template <typename E, std::size_t N>
constexpr std::array<EnumMember<E>, N> membersFrom(std::string_view list) {
    std::array<EnumMember<E>, N> out{};
    std::size_t index = 0, pos = 0;
    while (index < N) {
        while (!isNameChar(list[pos]))
            ++pos;
        std::size_t end = pos;
        while (end < list.size() && isNameChar(list[end]))
            ++end;
        std::string_view name = list.substr(pos, end - pos);
        if (name.size() > 1 && name.back() == '_')
            name.remove_suffix(1);
        out[index] = {static_cast<E>(index), name, name};
        ++index;
        pos = end;
    }
    return out;
}

} // namespace detail

// The member name, e.g. "rule".
template <Enumeration E>
constexpr std::string_view enumName(E value) {
    for (const auto& m : EnumTraits<E>::members)
        if (m.value == value)
            return m.name;
    return {};
}

// The text form, e.g. "Mode.rule".
template <Enumeration E>
QString enumText(E value) {
    const auto type = EnumTraits<E>::typeName;
    const auto name = enumName(value);
    return QString::fromLatin1(type.data(), qsizetype(type.size())) + u'.' +
           QString::fromLatin1(name.data(), qsizetype(name.size()));
}

// Every member in declaration order.
template <Enumeration E>
constexpr auto enumValues() {
    std::array<E, EnumTraits<E>::members.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = EnumTraits<E>::members[i].value;
    return out;
}

template <Enumeration E>
Json enumToJson(E value) {
    for (const auto& m : EnumTraits<E>::members)
        if (m.value == value)
            return m.jsonIsInt ? Json(m.jsonInt) : Json(std::string(m.json));
    throw std::logic_error("enumeration value outside its table");
}

template <Enumeration E>
std::string enumSupportedValues() {
    std::string out;
    for (const auto& m : EnumTraits<E>::members) {
        if (!out.empty())
            out += ", ";
        out += m.jsonIsInt ? std::to_string(m.jsonInt) : '"' + std::string(m.json) + '"';
    }
    return out;
}

// Reads a member by its JSON name (exact comparison). A value outside the table
// gives `fallback` where the field names one, else a DecodeError. Absent values
// are handled by the record reader before this is called.
namespace detail {

// Whether the JSON value is exactly the integer: an unsigned value above the
// signed 64-bit range would otherwise wrap to a negative one.
inline bool isJsonInteger(const Json& value, long long expected) {
    if (value.is_number_unsigned())
        return expected >= 0 && value.get<unsigned long long>() == static_cast<unsigned long long>(expected);
    return value.is_number_integer() && value.get<long long>() == expected;
}

} // namespace detail

template <Enumeration E>
E enumFromJson(const Json& value, std::optional<E> fallback = std::nullopt) {
    for (const auto& m : EnumTraits<E>::members) {
        if (m.jsonIsInt ? detail::isJsonInteger(value, m.jsonInt)
                        : (value.is_string() && value.get_ref<const std::string&>() == m.json))
            return m.value;
    }
    if (fallback)
        return *fallback;
    throw DecodeError(std::string(EnumTraits<E>::typeName) + ": " + value.dump() +
                      " is not one of the supported values " + enumSupportedValues<E>());
}

} // namespace nuvora

// Declares `enum class Name { members... }` with its traits; every member's JSON
// name is its member name. Enumerations whose JSON names differ specialise
// EnumTraits by hand.
#define NUVORA_ENUM(Name, ...)                                                                               \
    enum class Name { __VA_ARGS__ };                                                                         \
    template <>                                                                                              \
    struct EnumTraits<Name> {                                                                                \
        static constexpr std::string_view typeName = #Name;                                                  \
        static constexpr auto members =                                                                      \
            detail::membersFrom<Name, detail::countNames(#__VA_ARGS__)>(#__VA_ARGS__);                       \
    }
