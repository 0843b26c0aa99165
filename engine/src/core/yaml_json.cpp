/*
 * Converts YAML text to Json. parseYaml first tries the plain reader and falls back to yaml-cpp,
 * whose node tree convert walks recursively, with convertMap handling mappings and merge keys.
 * Plain scalars get their type from coreSchemaScalar, while quoted ones stay text. A budget
 * reached through a thread-local pointer limits the walk. Errors travel as exceptions up to
 * readYaml, which turns them into a Failure.
 */
#include "core/yaml_json.h"

#include "core/yaml_plain.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace nuvora::engine {

namespace {

// An empty remainder counts as no match, which is what refuses "+", "0x" and "1e" as numbers.
bool allOf(const std::string& text, size_t from, bool (*accept)(char)) {
    if (from >= text.size()) {
        return false;
    }
    for (size_t i = from; i < text.size(); ++i) {
        if (!accept(text[i])) {
            return false;
        }
    }
    return true;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isOctal(char c) {
    return c >= '0' && c <= '7';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// [-+]?[0-9]+
bool decimalInt(const std::string& t) {
    return allOf(t, (t[0] == '-' || t[0] == '+') ? 1 : 0, isDigit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool floatNumber(const std::string& t) {
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    size_t intDigits = 0;
    while (i < t.size() && isDigit(t[i])) {
        ++i;
        ++intDigits;
    }
    size_t fracDigits = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && isDigit(t[i])) {
            ++i;
            ++fracDigits;
        }
    }
    // At least one digit is needed on either side of the point: "1." and ".5" are numbers, "." is
    // not.
    if (intDigits == 0 && fracDigits == 0) {
        return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
            ++i;
        }
        return allOf(t, i, isDigit);
    }
    return i == t.size();
}

// Takes digits without sign or base prefix, and picks the narrowest fitting form: signed 64-bit,
// then unsigned, then real. 9223372036854775808 becomes unsigned, and 18446744073709551616 becomes
// a real.
Json integerOrText(const std::string& digits, int base, bool negative, const std::string& original) {
    // strtoull leaves errno alone on success, so an old ERANGE would otherwise be taken for an
    // overflow.
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(digits.c_str(), &end, base);
    if (errno == ERANGE || end == nullptr || *end != '\0') {
        // Too large for 64 bits: keep the number as a real, like other YAML readers.
        return Json(std::strtod(original.c_str(), nullptr));
    }
    if (negative) {
        // The negative side reaches one further than the positive: 9223372036854775808 with a
        // minus sign still fits, and the unsigned subtraction below forms it without signed
        // overflow.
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

// Aliases are expanded; budgets of converted nodes and of converted scalar
// bytes keep a small file whose aliases nest repeatedly from growing without
// bound. Counting nodes alone lets a few aliased long texts grow to gigabytes;
// without aliases a document converts at most its own bytes, so the byte budget
// follows the text's size.
constexpr size_t nodeBudget = 1'000'000;
// 16 MiB; parseYamlGeneral adds twice the length of the text.
constexpr size_t fixedByteBudget = 16u << 20;

struct Budget {
    size_t nodes = 0;
    size_t bytes = 0;
    size_t byteLimit = fixedByteBudget;

    void charge(size_t scalarBytes) {
        bytes += scalarBytes;
        if (bytes > byteLimit) {
            throw std::runtime_error("document too large once its aliases are expanded");
        }
    }
};

// Set only while parseYamlGeneral runs. Being per thread, it lets several threads convert at once
// without sharing a count.
thread_local Budget* budget = nullptr;

Json convert(const YAML::Node& node, int depth);

// Adds the keys of one merged mapping that are not taken yet. Keys written in the mapping itself
// win, then earlier sources: "<<: [{a: 1}, {a: 2, b: 3}]" beside "b: 4" gives a 1 and b 4.
void mergeInto(JsonObjectBuilder& out, const YAML::Node& source,
               const std::unordered_set<std::string>& explicitKeys, int depth) {
    Json merged = convert(source, depth + 1);
    if (!merged.is_object()) {
        throw std::runtime_error("merge key \"<<\" expects a mapping or a list of mappings");
    }
    for (auto& [key, value] : merged.get_ref<Json::object_t&>()) {
        if (!explicitKeys.count(key) && !out.contains(key)) {
            out[key] = std::move(value);
        }
    }
}

// Keys are not typed: the key 1 becomes the text "1", as Json objects need text keys.
std::string keyText(const YAML::Node& key) {
    if (!key.IsScalar()) {
        throw std::runtime_error("only scalar mapping keys are supported");
    }
    return key.Scalar();
}

Json convertMap(const YAML::Node& node, int depth) {
    std::unordered_set<std::string> explicitKeys;
    // A separate first pass collects the mapping's own keys, so they win over merged ones even
    // when "<<" stands before them.
    for (const auto& entry : node) {
        std::string key = keyText(entry.first);
        // The tag "?" is what yaml-cpp gives a plain, untagged scalar. A quoted "<<" has another
        // tag and is an ordinary key.
        if (!(key == "<<" && entry.first.Tag() == "?")) {
            explicitKeys.insert(key);
        }
    }
    JsonObjectBuilder out;
    for (const auto& entry : node) {
        std::string key = keyText(entry.first);
        if (budget) {
            budget->charge(key.size());
        }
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
    return out.take();
}

Json convert(const YAML::Node& node, int depth) {
    // Aliases may form deep structures; a fixed bound keeps a hostile file from
    // exhausting the stack.
    if (depth > 200) {
        throw std::runtime_error("document nested too deeply");
    }
    // Counted at every visit, so an aliased node costs once for each place it expands to. Lists of
    // ten aliases nested six deep already reach a million nodes.
    if (budget && ++budget->nodes > nodeBudget) {
        throw std::runtime_error("document too large once its aliases are expanded");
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
    if (budget) {
        budget->charge(text.size());
    }
    if (tag == "?") {
        return coreSchemaScalar(text);
    }
    if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
        tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
        Json typed = coreSchemaScalar(text);
        // A text result means that no core type fitted, so a value such as "!!int abc" is an error
        // here, whereas an untagged abc would remain text.
        if (!typed.is_string()) {
            return typed;
        }
        throw std::runtime_error("value \"" + text + "\" does not fit its tag " + tag);
    }
    // Quoted scalars ("!"), !!str and unknown tags stay texts.
    return text;
}

} // namespace

// Applies the YAML core schema, so "yes", "no" and "on" stay text. Anything unrecognised is
// returned unchanged.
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
    // Integers are tested before reals because floatNumber also accepts "12". Leading zeros do not
    // mean octal: "010" is 10, while "0o10" is 8.
    if (decimalInt(text)) {
        bool negative = text[0] == '-';
        std::string digits = (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
        return integerOrText(digits, 10, negative, text);
    }
    if (text.size() > 2 && text.compare(0, 2, "0o") == 0 && allOf(text, 2, isOctal)) {
        return integerOrText(text.substr(2), 8, false, text);
    }
    // "0x1F" gives 31. No sign is allowed before the prefix, so "-0x1F" passes none of the tests
    // and stays text.
    if (text.size() > 2 && text.compare(0, 2, "0x") == 0 && allOf(text, 2, isHex)) {
        return integerOrText(text.substr(2), 16, false, text);
    }
    if (floatNumber(text)) {
        return std::strtod(text.c_str(), nullptr);
    }
    // JSON has no infinities or NaN; such values stay as they were written.
    return text;
}

Json parseYaml(const std::string& text) {
    // An empty result means the plain reader did not handle this text, and the general parser then
    // reads it from the start.
    if (auto plain = readPlainYaml(text))
        return std::move(*plain);
    return parseYamlGeneral(text);
}

Json parseYamlGeneral(const std::string& text) {
    try {
        YAML::Node root = YAML::Load(text);
        Budget local;
        local.byteLimit = fixedByteBudget + 2 * text.size();
        budget = &local;
        // Clears the pointer on return and on an exception alike. Declared after local, it is
        // destroyed first, so the pointer never outlives the budget it refers to.
        struct Reset {
            ~Reset() { budget = nullptr; }
        } reset;
        return convert(root, 0);
    } catch (const YAML::Exception& e) {
        throw std::runtime_error(std::string("yaml: ") + e.what());
    }
}

// For callers that want a result instead of an exception; the message becomes the Failure.
Result<Json> readYaml(const std::string& text) {
    try {
        return parseYaml(text);
    } catch (const std::exception& e) {
        return Failure{e.what()};
    }
}

} // namespace nuvora::engine
