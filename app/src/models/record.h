#pragma once

// The shared mechanism of every value record: a per-record field table drives
// value equality, hashing, the text form and JSON reading and
// writing, so each record only lists its fields, keys and defaults.
//
//   struct SubscriptionInfo {
//       qint64 upload = 0;
//       ...
//       NUVORA_RECORD(SubscriptionInfo, NUVORA_F(upload), ..., NUVORA_F(expire))
//   };
//
// Field options: `.json("LogLevel")` names the JSON key, `.required()` makes a
// missing value a decoding error, `.notWritten()` marks a run-time field that the
// writer leaves out, `.notRead()` one whose value the reader never takes from
// JSON (the record's default member initializer gives it), `.readWith(fn)` a
// field whose incoming JSON has a form of its own, `.orElse(Member)` names the fallback of an
// enumeration. Copies are plain copy-and-modify; for an optional field, leaving it alone keeps the value and
// assigning std::nullopt clears it.

#include "common/ext/fixed_list.h"
#include "enum/enum_traits.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QLocale>
#include <QMap>
#include <QString>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuvora {

template <typename C, typename T>
struct Field {
    std::string_view name; // field name, used in the text form
    T C::*member;
    std::string_view key; // JSON key
    bool isRequired = false;
    bool isWritten = true;
    bool isRead = true;
    int fallback = -1;                  // index of an enumeration's fallback member
    T (*reader)(const Json&) = nullptr; // a reader of the field's own, for a foreign JSON form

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
    constexpr Field readWith(T (*read)(const Json&)) const {
        Field f = *this;
        f.reader = read;
        return f;
    }
    template <Enumeration E>
    constexpr Field orElse(E member) const {
        Field f = *this;
        f.fallback = static_cast<int>(member);
        return f;
    }
};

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

// ---------------------------------------------------------------------------
// Kinds of field value.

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

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// ---------------------------------------------------------------------------
// JSON reading and writing of one value. Other types take part by specialising
// JsonCodec.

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

} // namespace detail

template <typename T>
struct JsonCodec;

template <>
struct JsonCodec<bool> {
    static Json write(bool v) { return v; }
    static bool read(const Json& j) {
        if (!j.is_boolean())
            detail::wrongKind("a boolean", j);
        return j.get<bool>();
    }
};

template <Integer T>
struct JsonCodec<T> {
    static Json write(T v) { return v; }
    static T read(const Json& j) { return detail::readInteger<T>(j); }
};

template <std::floating_point T>
struct JsonCodec<T> {
    static Json write(T v) { return v; }
    static T read(const Json& j) {
        if (!j.is_number())
            detail::wrongKind("a number", j);
        return j.get<T>();
    }
};

template <>
struct JsonCodec<QString> {
    static Json write(const QString& v) { return detail::ss(v); }
    static QString read(const Json& j) {
        if (!j.is_string())
            detail::wrongKind("a text", j);
        return detail::qs(j.get_ref<const std::string&>());
    }
};

template <>
struct JsonCodec<std::string> {
    static Json write(const std::string& v) { return v; }
    static std::string read(const Json& j) {
        if (!j.is_string())
            detail::wrongKind("a text", j);
        return j.get<std::string>();
    }
};

// Free-form JSON (maps of arbitrary values) passes through unchanged.
template <>
struct JsonCodec<Json> {
    static Json write(const Json& v) { return v; }
    static Json read(const Json& j) { return j; }
};

template <Enumeration E>
struct JsonCodec<E> {
    static Json write(E v) { return enumToJson(v); }
    static E read(const Json& j, std::optional<E> fallback = std::nullopt) {
        return enumFromJson<E>(j, fallback);
    }
};

// Durations as an integer count of microseconds.
template <typename Rep, typename Period>
struct JsonCodec<std::chrono::duration<Rep, Period>> {
    using D = std::chrono::duration<Rep, Period>;
    static Json write(D v) { return std::chrono::duration_cast<std::chrono::microseconds>(v).count(); }
    static D read(const Json& j) {
        return std::chrono::duration_cast<D>(std::chrono::microseconds(detail::readInteger<std::int64_t>(j)));
    }
};

// Dates as ISO-8601 text.
template <>
struct JsonCodec<QDateTime> {
    static Json write(const QDateTime& v) { return detail::ss(v.toString(Qt::ISODateWithMs)); }
    static QDateTime read(const Json& j) {
        const QString text = JsonCodec<QString>::read(j);
        QDateTime d = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (!d.isValid())
            throw DecodeError("invalid date \"" + detail::ss(text) + '"');
        return d;
    }
};

template <typename T>
struct JsonCodec<std::optional<T>> {
    static Json write(const std::optional<T>& v) { return v ? JsonCodec<T>::write(*v) : Json(nullptr); }
    static std::optional<T> read(const Json& j) {
        if (j.is_null())
            return std::nullopt;
        return JsonCodec<T>::read(j);
    }
};

template <typename L>
requires(IsList<L>::value || IsSet<L>::value) struct JsonCodec<L> {
    using T = typename L::value_type;
    static Json write(const L& v) {
        Json out = Json::array();
        for (const auto& item : v)
            out.push_back(JsonCodec<T>::write(item));
        return out;
    }
    static L read(const Json& j) {
        if (!j.is_array())
            detail::wrongKind("a list", j);
        L out;
        for (const auto& item : j) {
            if constexpr (IsSet<L>::value)
                out.insert(JsonCodec<T>::read(item));
            else
                out.push_back(JsonCodec<T>::read(item));
        }
        return out;
    }
};

template <typename M>
requires IsMap<M>::value struct JsonCodec<M> {
    using V = typename M::mapped_type;
    static Json write(const M& v) {
        Json out = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            if constexpr (requires { it.key(); })
                out[detail::ss(it.key())] = JsonCodec<V>::write(it.value());
            else
                out[detail::ss(it->first)] = JsonCodec<V>::write(it->second);
        }
        return out;
    }
    static M read(const Json& j) {
        if (!j.is_object())
            detail::wrongKind("a map", j);
        M out;
        for (const auto& [key, value] : j.items())
            out.insert({detail::qs(key), JsonCodec<V>::read(value)});
        return out;
    }
};

// ---------------------------------------------------------------------------
// Free-form JSON compares and hashes as maps: the key order of an object does
// not count (Json keeps insertion order, and its own == would see it).

namespace detail {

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

// Field-wise equality: as `==`, except that free-form JSON, also inside
// optionals and collections, compares as maps.
template <typename T>
bool valueEquals(const T& a, const T& b) {
    if constexpr (std::same_as<T, Json>) {
        return jsonEquals(a, b);
    } else if constexpr (IsOptional<T>::value) {
        return a.has_value() == b.has_value() && (!a || valueEquals(*a, *b));
    } else if constexpr (IsList<T>::value || IsSet<T>::value || IsMap<T>::value) {
        if (a.size() != b.size())
            return false;
        // Maps and sets are sorted, so equal ones line up entry by entry.
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            if constexpr (IsMap<T>::value) {
                if constexpr (requires { x.key(); }) {
                    if (x.key() != y.key() || !valueEquals(x.value(), y.value()))
                        return false;
                } else if (x->first != y->first || !valueEquals(x->second, y->second)) {
                    return false;
                }
            } else if (!valueEquals(*x, *y)) {
                return false;
            }
        }
        return true;
    } else {
        return a == b;
    }
}

template <typename R>
bool recordEquals(const R& a, const R& b) {
    bool equal = true;
    forEachField<R>([&](const auto& f) { equal = equal && valueEquals(a.*(f.member), b.*(f.member)); });
    return equal;
}

// The size the record would have if its field table listed every member in
// declaration order; a member left out of the table (and so out of equality,
// hashing and JSON) almost always makes it differ from sizeof.
template <typename R>
constexpr std::size_t tableLayoutSize() {
    std::size_t size = 0;
    std::size_t align = 1;
    forEachField<R>([&](const auto& f) {
        using T = std::remove_cvref_t<decltype(std::declval<const R&>().*(f.member))>;
        size = (size + alignof(T) - 1) / alignof(T) * alignof(T) + sizeof(T);
        align = std::max(align, alignof(T));
    });
    size = (size + align - 1) / align * align;
    return size == 0 ? 1 : size;
}

} // namespace detail

// ---------------------------------------------------------------------------
// Records.

template <Record R>
Json toJson(const R& record);
template <Record R>
R fromJson(const Json& json);

template <Record R>
struct JsonCodec<R> {
    static Json write(const R& v) { return toJson(v); }
    static R read(const Json& j) { return fromJson<R>(j); }
};

namespace detail {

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
    return JsonCodec<T>::read(value);
}

} // namespace detail

// Every written field in declaration order, absent optional fields as null.
template <Record R>
Json toJson(const R& record) {
    Json out = Json::object();
    forEachField<R>([&](const auto& f) {
        if (!f.isWritten)
            return;
        using T = std::remove_cvref_t<decltype(record.*(f.member))>;
        out[std::string(f.key)] = JsonCodec<T>::write(record.*(f.member));
    });
    return out;
}

// A missing or null value gives the field's default (absent for an optional
// field) and is a decoding error for a required field; any other JSON kind than
// the field's is a decoding error.
template <Record R>
R fromJson(const Json& json) {
    if (!json.is_object())
        throw DecodeError(std::string(R::typeName) + ": expected an object, got " + json.type_name());
    R out{};
    forEachField<R>([&](const auto& f) {
        if (!f.isRead)
            return;
        const std::string key(f.key);
        const auto it = json.find(key);
        if (it == json.end() || it->is_null()) {
            if (f.isRequired)
                throw DecodeError(std::string(R::typeName) + "." + key + ": required value is missing");
            return;
        }
        try {
            out.*(f.member) = detail::readField(f, *it);
        } catch (const DecodeError& e) {
            throw DecodeError(std::string(R::typeName) + "." + key + ": " + e.what());
        }
    });
    return out;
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

// ---------------------------------------------------------------------------
// Text form: "SubscriptionInfo(upload: 0, download: 0, total: 0, expire: 0)".
// Other types take part through `appendText(QString&, const T&)` found by
// argument-dependent lookup.

namespace detail {

inline void appendReal(QString& out, double v) {
    if (std::isnan(v)) {
        out += u"NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? u"Infinity" : u"-Infinity";
        return;
    }
    // The shortest digits that read back to the same value, never with an
    // exponent ("100000.0", "0.0001"), and always with a decimal point so a real
    // never reads like an integer. The longest such text has 326 characters.
    char buffer[400];
    const auto [end, failure] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
    QLatin1StringView text(buffer, failure == std::errc() ? qsizetype(end - buffer) : 0);
    out += text;
    if (!text.contains(u'.'))
        out += u".0";
}

} // namespace detail

template <typename T>
void appendValueText(QString& out, const T& value) {
    if constexpr (std::same_as<T, bool>) {
        out += value ? u"true" : u"false";
    } else if constexpr (Integer<T>) {
        out += QString::number(value);
    } else if constexpr (std::floating_point<T>) {
        detail::appendReal(out, double(value));
    } else if constexpr (std::same_as<T, QString>) {
        out += value;
    } else if constexpr (std::same_as<T, std::string>) {
        out += QString::fromStdString(value);
    } else if constexpr (std::same_as<T, Json>) {
        out += QString::fromStdString(value.dump());
    } else if constexpr (Enumeration<T>) {
        out += enumText(value);
    } else if constexpr (std::same_as<T, QDateTime>) {
        out += value.toString(u"yyyy-MM-dd HH:mm:ss.zzz");
    } else if constexpr (requires {
                             value.count();
                             typename T::period;
                         }) {
        // Durations as hours:minutes:seconds.microseconds.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(value).count();
        const auto abs = us < 0 ? -us : us;
        out += QStringLiteral("%1%2:%3:%4.%5")
                   .arg(us < 0 ? "-" : "")
                   .arg(abs / 3'600'000'000LL)
                   .arg(abs / 60'000'000LL % 60, 2, 10, QChar(u'0'))
                   .arg(abs / 1'000'000LL % 60, 2, 10, QChar(u'0'))
                   .arg(abs % 1'000'000LL, 6, 10, QChar(u'0'));
    } else if constexpr (requires {
                             value.copyWith();
                             value.list();
                         }) {
        appendValueText(out, value.list()); // a FixedList shows its items
    } else if constexpr (IsOptional<T>::value) {
        if (value)
            appendValueText(out, *value);
        else
            out += u"null";
    } else if constexpr (IsList<T>::value || IsSet<T>::value) {
        out += IsList<T>::value ? u'[' : u'{';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += u", ";
            first = false;
            appendValueText(out, item);
        }
        out += IsList<T>::value ? u']' : u'}';
    } else if constexpr (IsMap<T>::value) {
        out += u'{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += u", ";
            first = false;
            if constexpr (requires { it.key(); }) {
                out += it.key();
                out += u": ";
                appendValueText(out, it.value());
            } else {
                out += it->first;
                out += u": ";
                appendValueText(out, it->second);
            }
        }
        out += u'}';
    } else if constexpr (Record<T>) {
        out += QLatin1StringView(T::typeName.data(), qsizetype(T::typeName.size()));
        out += u'(';
        bool first = true;
        forEachField<T>([&](const auto& f) {
            if (!first)
                out += u", ";
            first = false;
            out += QLatin1StringView(f.name.data(), qsizetype(f.name.size()));
            out += u": ";
            appendValueText(out, value.*(f.member));
        });
        out += u')';
    } else {
        appendText(out, value); // found by argument-dependent lookup
    }
}

template <typename T>
QString toText(const T& value) {
    QString out;
    appendValueText(out, value);
    return out;
}

// ---------------------------------------------------------------------------
// Hash: built from the record type and every field, so equal records hash alike.
// Other types take part through `hashValue(const T&)` found by ADL.

inline std::size_t hashCombine(std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

namespace detail {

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

} // namespace detail

template <typename T>
std::size_t hashOf(const T& value) {
    if constexpr (std::same_as<T, QString>) {
        return qHash(value);
    } else if constexpr (std::same_as<T, Json>) {
        return detail::jsonHash(value);
    } else if constexpr (std::same_as<T, QDateTime>) {
        return std::hash<qint64>{}(value.toMSecsSinceEpoch());
    } else if constexpr (Enumeration<T>) {
        return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::floating_point<T>) {
        return std::hash<double>{}(value == 0 ? 0.0 : double(value)); // 0.0 and -0.0 are equal
    } else if constexpr (requires {
                             value.count();
                             typename T::period;
                         }) {
        return std::hash<long long>{}(std::chrono::duration_cast<std::chrono::microseconds>(value).count());
    } else if constexpr (IsOptional<T>::value) {
        return value ? hashCombine(1, hashOf(*value)) : 0;
    } else if constexpr (IsList<T>::value || IsSet<T>::value) {
        std::size_t seed = value.size();
        for (const auto& item : value)
            seed = hashCombine(seed, hashOf(item));
        return seed;
    } else if constexpr (IsMap<T>::value) {
        std::size_t seed = value.size();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if constexpr (requires { it.key(); })
                seed = hashCombine(hashCombine(seed, hashOf(it.key())), hashOf(it.value()));
            else
                seed = hashCombine(hashCombine(seed, hashOf(it->first)), hashOf(it->second));
        }
        return seed;
    } else if constexpr (Record<T>) {
        std::size_t seed = std::hash<std::string_view>{}(T::typeName);
        forEachField<T>([&](const auto& f) { seed = hashCombine(seed, hashOf(value.*(f.member))); });
        return seed;
    } else if constexpr (requires { std::hash<T>{}(value); }) {
        return std::hash<T>{}(value);
    } else {
        return hashValue(value); // found by argument-dependent lookup
    }
}

// Lets gtest print records in failure messages.
template <Record R>
void PrintTo(const R& record, std::ostream* os) {
    *os << toText(record).toStdString();
}

} // namespace nuvora

template <nuvora::Record R>
struct std::hash<R> {
    std::size_t operator()(const R& record) const { return nuvora::hashOf(record); }
};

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
