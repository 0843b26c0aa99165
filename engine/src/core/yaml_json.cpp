#include "core/yaml_json.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <set>
#include <stdexcept>

namespace nuvora::engine {

namespace {

const std::regex& decimalInt() {
    static const std::regex re("[-+]?[0-9]+");
    return re;
}
const std::regex& octalInt() {
    static const std::regex re("0o[0-7]+");
    return re;
}
const std::regex& hexInt() {
    static const std::regex re("0x[0-9a-fA-F]+");
    return re;
}
const std::regex& floatNumber() {
    static const std::regex re("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
    return re;
}

Json integerOrText(const std::string& digits, int base, bool negative, const std::string& original) {
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(digits.c_str(), &end, base);
    if (errno == ERANGE || end == nullptr || *end != '\0') {
        // Too large for 64 bits: keep the number as a real, like other YAML readers.
        return Json(std::strtod(original.c_str(), nullptr));
    }
    if (negative) {
        if (value > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ULL) {
            return Json(-static_cast<double>(value));
        }
        return Json(static_cast<long long>(0ULL - value));
    }
    if (value <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        return Json(static_cast<long long>(value));
    }
    return Json(value);
}

Json convert(const YAML::Node& node, int depth);

void mergeInto(Json& out, const YAML::Node& source, const std::set<std::string>& explicitKeys, int depth) {
    Json merged = convert(source, depth + 1);
    if (!merged.is_object()) {
        throw std::runtime_error("merge key \"<<\" expects a mapping or a list of mappings");
    }
    for (auto& [key, value] : merged.items()) {
        if (!explicitKeys.count(key) && !out.contains(key)) {
            out[key] = value;
        }
    }
}

std::string keyText(const YAML::Node& key) {
    if (!key.IsScalar()) {
        throw std::runtime_error("only scalar mapping keys are supported");
    }
    return key.Scalar();
}

Json convertMap(const YAML::Node& node, int depth) {
    std::set<std::string> explicitKeys;
    for (const auto& entry : node) {
        std::string key = keyText(entry.first);
        if (!(key == "<<" && entry.first.Tag() == "?")) {
            explicitKeys.insert(key);
        }
    }
    Json out = Json::object();
    for (const auto& entry : node) {
        std::string key = keyText(entry.first);
        if (key == "<<" && entry.first.Tag() == "?") {
            if (entry.second.IsSequence()) {
                for (const auto& source : entry.second) {
                    mergeInto(out, source, explicitKeys, depth);
                }
            } else {
                mergeInto(out, entry.second, explicitKeys, depth);
            }
            continue;
        }
        out[key] = convert(entry.second, depth + 1);
    }
    return out;
}

Json convert(const YAML::Node& node, int depth) {
    // Aliases may form deep structures; a fixed bound keeps a hostile file from
    // exhausting the stack.
    if (depth > 200) {
        throw std::runtime_error("document nested too deeply");
    }
    switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
        return nullptr;
    case YAML::NodeType::Sequence: {
        Json out = Json::array();
        for (const auto& item : node) {
            out.push_back(convert(item, depth + 1));
        }
        return out;
    }
    case YAML::NodeType::Map:
        return convertMap(node, depth);
    case YAML::NodeType::Scalar:
        break;
    }
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    if (tag == "?") {
        return coreSchemaScalar(text);
    }
    if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
        tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
        Json typed = coreSchemaScalar(text);
        if (!typed.is_string()) {
            return typed;
        }
        throw std::runtime_error("value \"" + text + "\" does not fit its tag " + tag);
    }
    // Quoted scalars ("!"), !!str and unknown tags stay texts.
    return text;
}

} // namespace

Json coreSchemaScalar(const std::string& text) {
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
        return nullptr;
    }
    if (text == "true" || text == "True" || text == "TRUE") {
        return true;
    }
    if (text == "false" || text == "False" || text == "FALSE") {
        return false;
    }
    if (std::regex_match(text, decimalInt())) {
        bool negative = text[0] == '-';
        std::string digits = (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
        return integerOrText(digits, 10, negative, text);
    }
    if (std::regex_match(text, octalInt())) {
        return integerOrText(text.substr(2), 8, false, text);
    }
    if (std::regex_match(text, hexInt())) {
        return integerOrText(text.substr(2), 16, false, text);
    }
    if (std::regex_match(text, floatNumber())) {
        return std::strtod(text.c_str(), nullptr);
    }
    // JSON has no infinities or NaN; such values stay as they were written.
    return text;
}

Json parseYaml(const std::string& text) {
    try {
        YAML::Node root = YAML::Load(text);
        return convert(root, 0);
    } catch (const YAML::Exception& e) {
        throw std::runtime_error(std::string("yaml: ") + e.what());
    }
}

} // namespace nuvora::engine
