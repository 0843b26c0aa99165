/*
 * Checks in one pass that bytes are well-formed UTF-8: each lead byte fixes the sequence length
 * and the second byte's range; empty input is valid.
 */
#include "service/hub/utf8.h"

namespace nuvora {

bool isValidUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xbf; // allowed range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            if (c == 0xe0)
                low = 0xa0; // overlong
            else if (c == 0xed)
                high = 0x9f; // surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            if (c == 0xf0)
                low = 0x90; // overlong
            else if (c == 0xf4)
                high = 0x8f; // above U+10FFFF
        } else {
            // A stray continuation byte, 0xc0 or 0xc1 (overlong), or 0xf5 and above.
            return false;
        }
        // The length test must come first, as it keeps s[i + 1] inside the input. E0 80 80 fails
        // here: 0x80 is below low, 0xa0.
        if (n - i < length || s[i + 1] < low || s[i + 1] > high)
            return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

} // namespace nuvora
