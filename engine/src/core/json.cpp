#include "core/json.h"

#include <stdexcept>

namespace nuvora::engine {

bool jsonDepthWithin(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i; // the escaped byte can be neither a quote nor a bracket
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > limit) {
                return false;
            }
            break;
        case ']':
        case '}':
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return true;
}

Json parseJson(std::string_view text) {
    if (!jsonDepthWithin(text)) {
        throw std::runtime_error("JSON nested deeper than " + std::to_string(maxJsonDepth) + " levels");
    }
    return Json::parse(text);
}

Result<Json> readJson(std::string_view text) {
    try {
        return parseJson(text);
    } catch (const std::exception& e) {
        return Failure{e.what()};
    }
}

} // namespace nuvora::engine
