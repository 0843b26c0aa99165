#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <iterator>
#include <optional>
#include <ranges>
#include <vector>

namespace nuvora {

// The window header's height in logical pixels.
inline constexpr double kHeaderHeight = 40.0;

// "2024-05-01 13:05:09": date and time to the second.
QString showFull(const QDateTime& dateTime);
bool isBeforeNow(const QDateTime& dateTime);

// `value` rounded to two decimals, exact ties away from zero (0.125 gives
// "0.13"), then trailing zeros and a trailing point dropped (2.0 gives "2").
QString fixed(double value);

// Lower-case hexadecimal MD5 of the text's UTF-8 bytes.
QString toMd5(const QString& text);
// Splits at every run of ",", " " and ";", dropping empty parts.
QStringList splitByMultipleSeparators(const QString& text);
inline bool isNotNullOrEmpty(const std::optional<QString>& text) {
    return text.has_value() && !text->isEmpty();
}

// The elements of `range` with `separator` between each two.
template <std::ranges::input_range Range, typename Separator>
auto separated(Range&& range, const Separator& separator) {
    std::vector<std::ranges::range_value_t<Range>> out;
    for (auto&& item : range) {
        if (!out.empty())
            out.push_back(separator);
        out.push_back(item);
    }
    return out;
}

} // namespace nuvora
