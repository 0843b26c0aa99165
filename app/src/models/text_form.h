#pragma once

// The text form: "SubscriptionInfo(upload: 0, download: 0, total: 0, expire: 0)".
// Each value type says how it shows in its ValueTraits.

#include "models/record_fields.h"

#include <QLatin1StringView>
#include <QString>

#include <charconv>
#include <chrono>
#include <cmath>
#include <ostream>

namespace nuvora {

template <typename T>
void appendValueText(QString& out, const T& value) {
    ValueTraits<T>::appendText(out, value);
}

template <typename T>
QString toText(const T& value) {
    QString out;
    appendValueText(out, value);
    return out;
}

// Lets gtest print records in failure messages.
template <Record R>
void PrintTo(const R& record, std::ostream* os) {
    *os << toText(record).toStdString();
}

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

// Hours:minutes:seconds.microseconds, e.g. "0:00:00.600000".
inline void appendDuration(QString& out, std::chrono::microseconds duration) {
    const auto us = duration.count();
    const auto abs = us < 0 ? -us : us;
    out += QStringLiteral("%1%2:%3:%4.%5")
               .arg(us < 0 ? "-" : "")
               .arg(abs / 3'600'000'000LL)
               .arg(abs / 60'000'000LL % 60, 2, 10, QChar(u'0'))
               .arg(abs / 1'000'000LL % 60, 2, 10, QChar(u'0'))
               .arg(abs % 1'000'000LL, 6, 10, QChar(u'0'));
}

// "[a, b]" for a list, "{a, b}" for a set.
template <typename L>
void appendItemsText(QString& out, const L& items, char16_t open, char16_t close) {
    out += open;
    bool first = true;
    for (const auto& item : items) {
        if (!first)
            out += u", ";
        first = false;
        appendValueText(out, item);
    }
    out += close;
}

// "{key: value, key: value}"
template <typename M>
void appendMapText(QString& out, const M& map) {
    out += u'{';
    bool first = true;
    for (auto it = map.begin(); it != map.end(); ++it) {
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
}

template <Record R>
void appendRecordText(QString& out, const R& record) {
    out += QLatin1StringView(R::typeName.data(), qsizetype(R::typeName.size()));
    out += u'(';
    bool first = true;
    forEachField<R>([&](const auto& f) {
        if (!first)
            out += u", ";
        first = false;
        out += QLatin1StringView(f.name.data(), qsizetype(f.name.size()));
        out += u": ";
        if (f.isRedacted)
            out += QLatin1StringView(kRedactedText.data(), qsizetype(kRedactedText.size()));
        else
            appendValueText(out, record.*(f.member));
    });
    out += u')';
}

} // namespace detail

} // namespace nuvora
