#pragma once

// JSON reading and writing. `toJson` and `fromJson` take any value type whose
// ValueTraits has `write` and `read`; for a record they walk its field table.

#include "models/record_fields.h"

#include <QString>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace nuvora {

template <typename T>
Json toJson(const T& value) {
    return ValueTraits<T>::write(value);
}

// A value of another JSON kind than T's, or out of T's range, is a DecodeError.
template <typename T>
T fromJson(const Json& json) {
    return ValueTraits<T>::read(json);
}

// Reads a JSON text; a malformed text is a DecodeError like any other.
template <Record R>
R fromJsonText(const QString& text) {
    Json json = Json::parse(text.toStdString(), nullptr, false);
    if (json.is_discarded())
        throw DecodeError(std::string(R::typeName) + ": malformed JSON text");
    return fromJson<R>(json);
}

// The compact JSON text of a record.
template <Record R>
QString toJsonText(const R& record) {
    return QString::fromStdString(toJson(record).dump());
}

namespace detail {

[[noreturn]] inline void wrongKind(const char* expected, const Json& value) {
    throw DecodeError(std::string("expected ") + expected + ", got " + value.type_name());
}

inline QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}
inline std::string ss(const QString& s) {
    return s.toStdString();
}

// An integer, or a real truncated toward zero; either must fit T.
template <Integer T>
T readInteger(const Json& value) {
    using Limits = std::numeric_limits<T>;
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(Limits::max()))
            throw DecodeError("integer " + value.dump() + " out of range");
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(Limits::max()))
                throw DecodeError("integer " + value.dump() + " out of range");
        } else if (v < static_cast<std::int64_t>(Limits::min()) ||
                   v > static_cast<std::int64_t>(Limits::max())) {
            throw DecodeError("integer " + value.dump() + " out of range");
        }
        return static_cast<T>(v);
    }
    if (value.is_number_float()) {
        const double v = std::trunc(value.get<double>());
        // The bounds are powers of two, so these comparisons are exact.
        if (!std::isfinite(v) || v < static_cast<double>(Limits::min()) ||
            v >= std::ldexp(1.0, Limits::digits))
            throw DecodeError("number " + value.dump() + " out of range");
        return static_cast<T>(v);
    }
    wrongKind("a number", value);
}

// The enumeration a field's fallback member belongs to: the field's own type,
// or the type inside an optional field; void for other fields.
template <typename T>
struct FallbackOf {
    using type = void;
};
template <Enumeration E>
struct FallbackOf<E> {
    using type = E;
};
template <Enumeration E>
struct FallbackOf<std::optional<E>> {
    using type = E;
};

template <typename C, typename T>
T readField(const Field<C, T>& f, const Json& value) {
    if (f.reader)
        return f.reader(value);
    using E = typename FallbackOf<T>::type;
    if constexpr (!std::is_void_v<E>) {
        if (f.fallback >= 0)
            return enumFromJson<E>(value, static_cast<E>(f.fallback));
    }
    return fromJson<T>(value);
}

// Every written field in declaration order, absent optional fields as null.
template <Record R>
Json recordToJson(const R& record) {
    Json out = Json::object();
    forEachField<R>([&](const auto& f) {
        if (f.isWritten)
            out[std::string(f.key)] = f.writer ? f.writer(record.*(f.member)) : toJson(record.*(f.member));
    });
    return out;
}

// A missing or null value gives the field's default (absent for an optional
// field) and is a decoding error for a required field; any other JSON kind than
// the field's is a decoding error, named by the record and the key.
template <Record R>
R recordFromJson(const Json& json) {
    if (!json.is_object())
        throw DecodeError(std::string(R::typeName) + ": expected an object, got " + json.type_name());
    R out{};
    // Keys are unique and usually come in the fields' order, so each search
    // starts after the key found last.
    const auto& members = json.template get_ref<const Json::object_t&>();
    const auto* items = members.data();
    const std::size_t count = members.size();
    std::size_t next = 0;
    const auto find = [&](std::string_view key) -> const Json* {
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t i = next + k < count ? next + k : next + k - count;
            if (items[i].first == key) {
                next = i + 1;
                return &items[i].second;
            }
        }
        return nullptr;
    };
    forEachField<R>([&](const auto& f) {
        if (!f.isRead)
            return;
        const Json* value = find(f.key);
        if (!value || value->is_null()) {
            if (f.isRequired)
                throw DecodeError(std::string(R::typeName) + "." + std::string(f.key) +
                                  ": required value is missing");
            return;
        }
        try {
            out.*(f.member) = readField(f, *value);
        } catch (const DecodeError& e) {
            throw DecodeError(std::string(R::typeName) + "." + std::string(f.key) + ": " + e.what());
        }
    });
    return out;
}

} // namespace detail

} // namespace nuvora
