/*
 * Turns glob patterns over IPv4 text into CIDR blocks and leaves other patterns as written.
 * translateBypassPattern splits a pattern at its dots, gathers the octets before the first "*",
 * has octetRanges list the values that the starred part can stand for, and lets appendBlocks tile
 * each range. Whenever a part does not fit an address, the whole pattern is returned unchanged, so
 * there is no partial translation. The plural function joins the results and drops repeats.
 */
#include "common/proxy_bypass.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

namespace nuvora {

namespace {

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The length limit also keeps stoi within range. Leading zeros are accepted here, unlike in
// octetRanges: "010" gives 10, while "256" gives nothing.
std::optional<int> octet(std::string_view text) {
    if (!allDigits(text) || text.size() > 3)
        return std::nullopt;
    const int value = std::stoi(std::string(text));
    return value <= 255 ? std::optional<int>(value) : std::nullopt;
}

// The octet values whose decimal text starts with `digits` ("" for any).
// Texts with a leading zero other than "0" itself are no octet.
std::vector<std::pair<int, int>> octetRanges(std::string_view digits) {
    if (digits.empty())
        return {{0, 255}};
    if (digits.size() > 3 || (digits.size() > 1 && digits.front() == '0'))
        return {};
    const int prefix = std::stoi(std::string(digits));
    // Zero cannot be extended, as "01" is no octet; the scaling below would wrongly add 0-9 and
    // 0-99.
    if (prefix == 0)
        return {{0, 0}};
    std::vector<std::pair<int, int>> ranges;
    int scale = 1;
    // Each round allows one more digit after the prefix: 6 gives 6-6, then 60-69, and 600 is left
    // out as too large. For 25 the last range is cut to 250-255.
    for (std::size_t length = digits.size(); length <= 3; ++length, scale *= 10) {
        const int low = prefix * scale;
        const int high = std::min(low + scale - 1, 255);
        if (low <= 255)
            ranges.emplace_back(low, high);
    }
    return ranges;
}

std::string block(const std::vector<int>& fixed, int value, int prefixLength) {
    std::array<int, 4> address{};
    std::copy(fixed.begin(), fixed.end(), address.begin());
    address[fixed.size()] = value;
    std::string text;
    for (std::size_t i = 0; i < address.size(); ++i)
        text += (i ? "." : "") + std::to_string(address[i]);
    return text + '/' + std::to_string(prefixLength);
}

// The largest aligned power-of-two blocks that tile [low, high] of one octet.
void appendBlocks(std::vector<std::string>& out, const std::vector<int>& fixed, int low, int high) {
    const int base = int(fixed.size()) * 8;
    while (low <= high) {
        int size = 256;
        // Halves until the block starts on a multiple of its size and ends within `high`; size 1
        // fits every time, so the loop ends. For 60-69 the blocks are 60-63, 64-67 and 68-69.
        while (low % size != 0 || low + size - 1 > high)
            size /= 2;
        int bits = 0;
        while ((1 << bits) < size)
            ++bits;
        // A block of 2^bits values leaves `bits` of this octet free: after one fixed octet, 60-63
        // has base 8 and bits 2, hence /14.
        out.push_back(block(fixed, low, base + 8 - bits));
        low += size;
    }
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        // Empty parts are kept, so "10..*" has an empty second part, which is no octet and leaves
        // the pattern unchanged. On the last part `end` is npos and substr stops at the end of the
        // text.
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

} // namespace

std::vector<std::string> translateBypassPattern(std::string_view pattern) {
    const auto star = pattern.find('*');
    if (star == std::string_view::npos || pattern == "*")
        return {std::string(pattern)};
    const std::vector<std::string> parts = split(pattern, '.');
    std::vector<int> fixed;
    for (const std::string& part : parts) {
        const auto partStar = part.find('*');
        if (partStar == std::string::npos) {
            const auto value = octet(part);
            // A fourth octet before the "*" would leave no place for the starred part, so
            // "1.2.3.4.*" is kept as written.
            if (!value || fixed.size() == 3)
                return {std::string(pattern)};
            fixed.push_back(*value);
            continue;
        }
        // The part with the first "*": digits, then the "*" ending the part.
        const std::string_view digits = std::string_view(part).substr(0, partStar);
        // Refuses text after the first "*", as in "1*2", and non-digits before it, as in "a1*".
        if (partStar + 1 != part.size() || (!digits.empty() && !allDigits(digits)))
            return {std::string(pattern)};
        // A bare leading "*" starts a host pattern ("*.local"); what follows
        // the "*" must look like address parts for this to be an address.
        const bool addressTail = std::all_of(
            parts.begin() + std::ptrdiff_t(fixed.size()) + 1, parts.end(), [](const std::string& rest) {
                // Each later part may be "*", digits, or digits ending in "*"; "10.*.com" fails
                // here and remains a host pattern.
                return rest == "*" || allDigits(rest) ||
                       (!rest.empty() && rest.back() == '*' &&
                        allDigits(std::string_view(rest).substr(0, rest.size() - 1)));
            });
        const auto ranges = octetRanges(digits);
        // The ranges are empty for digits that begin no octet, such as "300" or "05".
        if ((fixed.empty() && digits.empty()) || !addressTail || ranges.empty())
            return {std::string(pattern)};
        std::vector<std::string> blocks;
        for (const auto& [low, high] : ranges)
            appendBlocks(blocks, fixed, low, high);
        return blocks;
    }
    return {std::string(pattern)};
}

std::vector<std::string> translateBypassPatterns(const std::vector<std::string>& patterns) {
    std::vector<std::string> out;
    for (const std::string& pattern : patterns)
        for (std::string& entry : translateBypassPattern(pattern))
            if (std::find(out.begin(), out.end(), entry) == out.end())
                out.push_back(std::move(entry));
    return out;
}

} // namespace nuvora
