#pragma once

// What each value type does in a record, in one place. A type takes part in
// records (and in optionals, lists, sets and maps of them) by specialising
// ValueTraits with these static functions:
//
//   template <>
//   struct ValueTraits<Money> {
//       static Json write(const Money& value);                 // JSON, for a field that is written
//       static Money read(const Json& json);                   // JSON, for a field that is read;
//                                                              //   a DecodeError when it cannot be
//       static void appendText(QString& out, const Money& value); // the text form
//       static std::size_t hash(const Money& value);           // alike for equal values
//       static bool equals(const Money& a, const Money& b);    // optional: `==` otherwise
//   };
//
// The specialisations below are the kinds a record field may have today.

#include "common/ext/fixed_list.h"
#include "models/json_codec.h"
#include "models/json_value.h"
#include "models/record_fields.h"
#include "models/text_form.h"
#include "models/value_hash.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace nuvora {

// Value equality, as `==` except where the type's ValueTraits says otherwise
// (free-form JSON, also inside optionals and collections, compares as maps).
template <typename T>
bool valueEquals(const T& a, const T& b) {
    if constexpr (requires { ValueTraits<T>::equals(a, b); })
        return ValueTraits<T>::equals(a, b);
    else
        return a == b;
}

template <>
struct ValueTraits<bool> {
    static Json write(bool v) { return v; }
    static bool read(const Json& j) {
        if (!j.is_boolean())
            detail::wrongKind("a boolean", j);
        return j.get<bool>();
    }
    static void appendText(QString& out, bool v) { out += v ? u"true" : u"false"; }
    static std::size_t hash(bool v) { return std::hash<bool>{}(v); }
};

template <Integer T>
struct ValueTraits<T> {
    static Json write(T v) { return v; }
    static T read(const Json& j) { return detail::readInteger<T>(j); }
    static void appendText(QString& out, T v) { out += QString::number(v); }
    static std::size_t hash(T v) { return std::hash<T>{}(v); }
};

template <std::floating_point T>
struct ValueTraits<T> {
    static Json write(T v) { return v; }
    static T read(const Json& j) {
        if (!j.is_number())
            detail::wrongKind("a number", j);
        return j.get<T>();
    }
    static void appendText(QString& out, T v) { detail::appendReal(out, double(v)); }
    static std::size_t hash(T v) { return std::hash<double>{}(v == 0 ? 0.0 : double(v)); } // 0.0 == -0.0
};

template <>
struct ValueTraits<QString> {
    static Json write(const QString& v) { return detail::ss(v); }
    static QString read(const Json& j) {
        if (!j.is_string())
            detail::wrongKind("a text", j);
        return detail::qs(j.get_ref<const std::string&>());
    }
    static void appendText(QString& out, const QString& v) { out += v; }
    static std::size_t hash(const QString& v) { return qHash(v); }
};

template <>
struct ValueTraits<std::string> {
    static Json write(const std::string& v) { return v; }
    static std::string read(const Json& j) {
        if (!j.is_string())
            detail::wrongKind("a text", j);
        return j.get<std::string>();
    }
    static void appendText(QString& out, const std::string& v) { out += QString::fromStdString(v); }
    static std::size_t hash(const std::string& v) { return std::hash<std::string>{}(v); }
};

// Free-form JSON (maps of arbitrary values) passes through unchanged.
template <>
struct ValueTraits<Json> {
    static Json write(const Json& v) { return v; }
    static Json read(const Json& j) { return j; }
    static void appendText(QString& out, const Json& v) { out += QString::fromStdString(v.dump()); }
    static std::size_t hash(const Json& v) { return detail::jsonHash(v); }
    static bool equals(const Json& a, const Json& b) { return detail::jsonEquals(a, b); }
};

// By the JSON names of the enumeration's table; shown as "Type.member".
template <Enumeration E>
struct ValueTraits<E> {
    static Json write(E v) { return enumToJson(v); }
    static E read(const Json& j) { return enumFromJson<E>(j); }
    static void appendText(QString& out, E v) { out += enumText(v); }
    static std::size_t hash(E v) {
        return std::hash<std::underlying_type_t<E>>{}(static_cast<std::underlying_type_t<E>>(v));
    }
};

// Durations as an integer count of microseconds.
template <typename Rep, typename Period>
struct ValueTraits<std::chrono::duration<Rep, Period>> {
    using D = std::chrono::duration<Rep, Period>;
    static std::int64_t micros(D v) {
        return std::chrono::duration_cast<std::chrono::microseconds>(v).count();
    }
    static Json write(D v) { return micros(v); }
    static D read(const Json& j) {
        return std::chrono::duration_cast<D>(std::chrono::microseconds(detail::readInteger<std::int64_t>(j)));
    }
    static void appendText(QString& out, D v) {
        detail::appendDuration(out, std::chrono::microseconds(micros(v)));
    }
    static std::size_t hash(D v) { return std::hash<std::int64_t>{}(micros(v)); }
};

// Dates as ISO-8601 text.
template <>
struct ValueTraits<QDateTime> {
    static Json write(const QDateTime& v) { return detail::ss(v.toString(Qt::ISODateWithMs)); }
    static QDateTime read(const Json& j) {
        const QString text = ValueTraits<QString>::read(j);
        QDateTime d = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (!d.isValid())
            throw DecodeError("invalid date \"" + detail::ss(text) + '"');
        return d;
    }
    static void appendText(QString& out, const QDateTime& v) {
        out += v.toString(u"yyyy-MM-dd HH:mm:ss.zzz");
    }
    static std::size_t hash(const QDateTime& v) { return std::hash<qint64>{}(v.toMSecsSinceEpoch()); }
};

// Absent as null.
template <typename T>
struct ValueTraits<std::optional<T>> {
    static Json write(const std::optional<T>& v) { return v ? toJson(*v) : Json(nullptr); }
    static std::optional<T> read(const Json& j) {
        if (j.is_null())
            return std::nullopt;
        return fromJson<T>(j);
    }
    static void appendText(QString& out, const std::optional<T>& v) {
        if (v)
            appendValueText(out, *v);
        else
            out += u"null";
    }
    static std::size_t hash(const std::optional<T>& v) { return v ? hashCombine(1, hashOf(*v)) : 0; }
    static bool equals(const std::optional<T>& a, const std::optional<T>& b) {
        return a.has_value() == b.has_value() && (!a || valueEquals(*a, *b));
    }
};

// Lists, and sets in their order, as arrays; "[a, b]" and "{a, b}" in the text form.
template <typename L>
requires(IsList<L>::value || IsSet<L>::value) struct ValueTraits<L> {
    using T = typename L::value_type;
    static Json write(const L& v) {
        Json out = Json::array();
        for (const auto& item : v)
            out.push_back(toJson(item));
        return out;
    }
    static L read(const Json& j) {
        if (!j.is_array())
            detail::wrongKind("a list", j);
        L out;
        for (const auto& item : j) {
            if constexpr (IsSet<L>::value)
                out.insert(fromJson<T>(item));
            else
                out.push_back(fromJson<T>(item));
        }
        return out;
    }
    static void appendText(QString& out, const L& v) {
        if constexpr (IsSet<L>::value)
            detail::appendItemsText(out, v, u'{', u'}');
        else
            detail::appendItemsText(out, v, u'[', u']');
    }
    static std::size_t hash(const L& v) { return detail::sequenceHash(v); }
    static bool equals(const L& a, const L& b) {
        if (a.size() != b.size())
            return false;
        // Sets are sorted, so equal ones line up member by member.
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (!valueEquals(*x, *y))
                return false;
        return true;
    }
};

// Maps with text keys as objects.
template <typename M>
requires IsMap<M>::value struct ValueTraits<M> {
    using V = typename M::mapped_type;
    static Json write(const M& v) {
        Json out = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            if constexpr (requires { it.key(); })
                out[detail::ss(it.key())] = toJson(it.value());
            else
                out[detail::ss(it->first)] = toJson(it->second);
        }
        return out;
    }
    static M read(const Json& j) {
        if (!j.is_object())
            detail::wrongKind("a map", j);
        M out;
        for (const auto& [key, value] : j.items())
            out[detail::qs(key)] = fromJson<V>(value);
        return out;
    }
    static void appendText(QString& out, const M& v) { detail::appendMapText(out, v); }
    static std::size_t hash(const M& v) { return detail::mapHash(v); }
    static bool equals(const M& a, const M& b) {
        if (a.size() != b.size())
            return false;
        // Maps are sorted, so equal ones line up entry by entry.
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            if constexpr (requires { x.key(); }) {
                if (x.key() != y.key() || !valueEquals(x.value(), y.value()))
                    return false;
            } else if (x->first != y->first || !valueEquals(x->second, y->second)) {
                return false;
            }
        }
        return true;
    }
};

// A bounded list compares and hashes by identity and shows its items; it is
// never written to or read from JSON.
template <typename T>
struct ValueTraits<FixedList<T>> {
    static void appendText(QString& out, const FixedList<T>& v) { appendValueText(out, v.list()); }
    static std::size_t hash(const FixedList<T>& v) { return std::hash<FixedList<T>>{}(v); }
};

// Records through their field tables.
template <Record R>
struct ValueTraits<R> {
    static Json write(const R& v) { return detail::recordToJson(v); }
    static R read(const Json& j) { return detail::recordFromJson<R>(j); }
    static void appendText(QString& out, const R& v) { detail::appendRecordText(out, v); }
    static std::size_t hash(const R& v) { return detail::recordHash(v); }
    static bool equals(const R& a, const R& b) { return detail::recordEquals(a, b); }
};

namespace detail {

template <typename R>
bool recordEquals(const R& a, const R& b) {
    bool equal = true;
    forEachField<R>([&](const auto& f) { equal = equal && valueEquals(a.*(f.member), b.*(f.member)); });
    return equal;
}

} // namespace detail

} // namespace nuvora
