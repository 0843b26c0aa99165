/*
 * Turns UTF-16 into UTF-8 one code point at a time: wideToUtf8 checks the surrogates and joins a
 * pair into one code, and appendUtf8 writes that code as one to four bytes.
 */
#include "wide_text.h"

#include <cstdint>

namespace nuvora::runner {

namespace {

bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Relies on wideToUtf8 to pass no lone surrogate. 0xE9 takes the second branch: 0xC0 | 3 and 0x80
// | 0x29 give C3 A9.
void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(char(code));
    } else if (code < 0x800) {
        out.push_back(char(0xC0 | (code >> 6)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(char(0xE0 | (code >> 12)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (code >> 18)));
        out.push_back(char(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(char(0x80 | (code & 0x3F)));
    }
}

} // namespace

std::string wideToUtf8(const char16_t* text) {
    std::string out;
    if (!text)
        return out;
    for (const char16_t* at = text; *at; ++at) {
        std::uint32_t code = *at;
        if (isHighSurrogate(*at)) {
            // At the end of the text at[1] is the closing NUL, which is no low surrogate, so this
            // read stays in bounds.
            if (!isLowSurrogate(at[1]))
                return {};
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((std::uint32_t(*at) - 0xD800) << 10) + (std::uint32_t(at[1]) - 0xDC00);
            ++at;
        } else if (isLowSurrogate(*at)) {
            return {};
        }
        appendUtf8(out, code);
    }
    return out;
}

} // namespace nuvora::runner
