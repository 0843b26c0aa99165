/*
 * Finds excessive nesting in one pass over the raw bytes, tracking string and escape state, and
 * stops at the first bracket past the limit; whether brackets match is not checked.
 */
#include "clash/json_depth.h"

namespace nuvora {

bool jsonNestedDeeperThan(const QByteArray& text, int limit) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            // With a limit of 2, "[[" passes and a third "[" returns true.
            if (++depth > limit)
                return true;
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

} // namespace nuvora
