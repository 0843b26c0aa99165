/*
 * Reads a narrow part of YAML line by line and returns nothing for the rest, so that the caller
 * can turn to the general reader. readPlainYaml first screens the bytes; a Reader then splits the
 * text into indented lines and descends through nested blocks by comparing columns. The block
 * methods share one cursor over these lines and leave it on the first line they did not consume,
 * while the scalar and flow methods move an index within a single line. Once a value has been
 * started, a failure passes straight up and the partial result is dropped, so no method undoes its
 * work.
 */
#include "core/yaml_plain.h"

#include "core/yaml_json.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nuvora::engine {

namespace {

// The general reader's bounds; a document near them is left to it.
constexpr int maxDepth = 150;
// Collections and scalar values count as nodes but keys do not, so {a: 1, b: 2} costs three.
constexpr size_t maxNodes = 900'000;
constexpr size_t maxKeyLength = 1024;

// Blank and comment lines are dropped before a Line is made, so content is never empty and
// content[0] may be read unchecked. The view points into the caller's text, which must outlive the
// Reader.
struct Line {
    int indent;
    std::string_view content; // from the first non-space to the line's end
};

bool isSpace(char c) {
    return c == ' ';
}

// Characters that may not start a plain scalar here (some of them could, in
// some positions; those cases are left to the general reader).
bool badPlainStart(char c) {
    // '-' is missing from this list because it may begin a value such as -5; startsPlain
    // separately turns away the dash that opens an entry.
    switch (c) {
    case '?':
    case ':':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
        return true;
    default:
        return false;
    }
}

bool isNullWord(std::string_view text) {
    return text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool isFlowIndicator(char c) {
    return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

// A dash opens an entry only when it stands alone or a space follows it: "- 5" is an entry, "-5" a
// plain scalar. The content must not be empty.
bool isDash(std::string_view content) {
    return content[0] == '-' && (content.size() == 1 || content[1] == ' ');
}

// Whether a plain scalar may start `text` (not empty): no indicator and no
// "- " entry.
bool startsPlain(std::string_view text) {
    return !badPlainStart(text[0]) && !isDash(text);
}

// Only printable text on plain lines: no tabs, carriage returns or other
// controls, valid UTF-8, and none of the characters that YAML treats as line
// breaks or byte-order marks.
bool plainBytes(std::string_view text) {
    // The bytes are read as unsigned, since a signed char would make those from 0x80 up negative
    // and let them pass as ASCII below.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            // Newline is the one control let through, because the Reader splits on it. With tabs
            // refused here, the later code can treat the space as the only white space.
            if ((c < 0x20 && c != '\n') || c == 0x7F)
                return false;
            ++p;
            continue;
        }
        int length = 0;
        uint32_t code = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        // The length comes from the lead byte alone, so a sequence cut off by the end of the text
        // must be caught before its further bytes are read.
        if (end - p < length)
            return false;
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            // Each further byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
            // 0x20AC.
            code = (code << 6) | (p[i] & 0x3F);
        }
        static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Indexed by sequence length, the table refuses overlong forms: C0 AF decodes to 0x2F,
        // which is below the 0x80 that two bytes must reach. Surrogates and codes past the Unicode
        // range are refused as well.
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        if (code == 0x85 || code == 0x2028 || code == 0x2029 || code == 0xFEFF ||
            (code >= 0x80 && code < 0xA0))
            return false;
        p += length;
    }
    return true;
}

// Three bytes are enough, because the one caller passes a value of four hex digits, at most
// 0xFFFF, with surrogates already refused. For example 0xE9 becomes C3 A9.
void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

class Reader final {
public:
    explicit Reader(std::string_view text) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos)
                end = text.size();
            std::string_view line = text.substr(start, end - start);
            start = end + 1;
            size_t indent = line.find_first_not_of(' ');
            if (indent == std::string_view::npos || line[indent] == '#')
                continue; // blank or a comment
            _lines.push_back({int(indent), line.substr(indent)});
        }
    }

    std::optional<Json> read() {
        if (_lines.empty())
            return std::nullopt;
        for (const Line& line : _lines) {
            // Directives and document markers.
            if (line.indent == 0 && (line.content[0] == '%' || line.content.starts_with("---") ||
                                     line.content.starts_with("...")))
                return std::nullopt;
        }
        Json root;
        // The cursor must have reached the end: a block stops quietly at a line with a smaller
        // indent, so leftover lines mean the indentation did not fit and the whole result is
        // dropped.
        if (!block(_lines[0].indent, 0, root) || _pos != _lines.size())
            return std::nullopt;
        return root;
    }

private:
    bool count() { return ++_nodes <= maxNodes; }

    bool nextIndentAbove(int indent) const { return _pos < _lines.size() && _lines[_pos].indent > indent; }

    // Called with the cursor on the block's first line, whose indent becomes the column that all
    // entries of the block must share. A first line that is neither an entry nor a key fails in
    // mapping, so a document that is one bare scalar is declined.
    bool block(int indent, int depth, Json& out) {
        if (depth > maxDepth)
            return false;
        if (isDash(_lines[_pos].content))
            return sequence(indent, depth, out);
        return mapping(indent, depth, out);
    }

    // The value of an entry whose line ends after its indicator: a nested
    // block, the sequence at the entry's own column (mappings only), or null.
    bool emptyValue(int indent, int depth, bool sequenceAtColumn, Json& out) {
        ++_pos;
        if (nextIndentAbove(indent))
            return block(_lines[_pos].indent, depth + 1, out);
        // In "a:" followed by "- 1" at the same column, the sequence belongs to the key. Sequences
        // pass false, because there a dash at their own column is simply the next item: "-" and
        // then "- 1" gives null and 1.
        if (sequenceAtColumn && _pos < _lines.size() && _lines[_pos].indent == indent &&
            isDash(_lines[_pos].content))
            return sequence(indent, depth + 1, out);
        out = nullptr;
        return count();
    }

    // Reads keys as long as lines start at exactly this column. A smaller indent ends the mapping
    // and leaves that line to the enclosing block.
    bool mapping(int indent, int depth, Json& out) {
        if (!count())
            return false;
        JsonObjectBuilder object;
        while (_pos < _lines.size() && _lines[_pos].indent == indent) {
            std::string_view content = _lines[_pos].content;
            if (isDash(content))
                return false;
            std::string key;
            size_t after = 0;
            if (!implicitKey(content, key, after) || key == "<<")
                return false;
            std::string_view rest = content.substr(after);
            // With nothing but spaces left, the search returns npos; std::min turns that into the
            // full length, so rest becomes empty rather than the call running past the end.
            rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
            Json value;
            if (rest.empty() || rest[0] == '#') {
                if (!emptyValue(indent, depth, true, value))
                    return false;
            } else {
                if (!inlineValue(rest, depth + 1, value))
                    return false;
                // Only an inline value leaves the cursor on its own line. emptyValue has already
                // moved past the key, so advancing in both cases would lose a line.
                ++_pos;
            }
            object[key] = std::move(value);
            if (nextIndentAbove(indent))
                return false; // a continuation line or a stray indentation
        }
        out = object.take();
        return true;
    }

    bool sequence(int indent, int depth, Json& out) {
        if (!count())
            return false;
        Json array = Json::array();
        while (_pos < _lines.size() && _lines[_pos].indent == indent && isDash(_lines[_pos].content)) {
            std::string_view content = _lines[_pos].content;
            // Finds the column of the item after the dash: 2 for "- a" and 4 for "-   a". A lone
            // dash, or one with only spaces after it, gives npos and so an empty rest.
            size_t spaces = content.size() > 1 ? content.find_first_not_of(' ', 1) : std::string_view::npos;
            std::string_view rest =
                spaces == std::string_view::npos ? std::string_view() : content.substr(spaces);
            Json item;
            if (rest.empty() || rest[0] == '#') {
                if (!emptyValue(indent, depth, false, item))
                    return false;
            } else if (isDash(rest)) {
                return false; // a sequence opened on the item's line
            } else if (startsMapping(rest)) {
                // A mapping that starts on the item's line: its keys line up
                // with the first one.
                _lines[_pos] = {indent + int(spaces), rest};
                // For "  - name: x" the indent is 2 and spaces is 2, so the line is rewritten as
                // "name: x" at column 4, and a following "    type: y" joins the same mapping. The
                // cursor stays put, since mapping reads the rewritten line again and advances by
                // itself.
                if (!mapping(_lines[_pos].indent, depth + 1, item))
                    return false;
            } else {
                if (!inlineValue(rest, depth + 1, item))
                    return false;
                ++_pos;
                if (nextIndentAbove(indent))
                    return false;
            }
            array.push_back(std::move(item));
        }
        out = std::move(array);
        return true;
    }

    // Only tries the key and drops it, so a refusal here is not final: "MATCH,DIRECT" fails as a
    // key because of its comma, and sequence then reads it as a plain scalar.
    static bool startsMapping(std::string_view content) {
        std::string key;
        size_t after = 0;
        return implicitKey(content, key, after);
    }

    // A key ending in ": " or a ':' at the line's end. `after` is the index past
    // the ':'. Keys are taken as written, never typed.
    static bool implicitKey(std::string_view content, std::string& key, size_t& after) {
        size_t i = 0;
        if (content[0] == '"' || content[0] == '\'') {
            if (!quoted(content, i, key))
                return false;
            if (i >= content.size() || content[i] != ':' || (i + 1 < content.size() && content[i + 1] != ' '))
                return false;
            after = i + 1;
            return key.size() <= maxKeyLength;
        }
        if (!startsPlain(content))
            return false;
        for (; i < content.size(); ++i) {
            char c = content[i];
            if (isFlowIndicator(c) || c == '"' || c == '\'')
                return false;
            if (c == '#' && content[i - 1] == ' ')
                return false; // a comment before any ':'
            // A colon inside a word does not end the key: in "a:b: 1" the first is followed by b,
            // so the key is "a:b".
            if (c == ':' && (i + 1 == content.size() || content[i + 1] == ' '))
                break;
        }
        if (i >= content.size())
            return false;
        std::string_view text = content.substr(0, i);
        while (!text.empty() && text.back() == ' ')
            text.remove_suffix(1);
        // The general reader takes a plain null as no key at all.
        if (text.empty() || text.size() > maxKeyLength || isNullWord(text))
            return false;
        key.assign(text);
        after = i + 1;
        return true;
    }

    // The rest of a line after "key: " or "- ": one scalar or flow collection,
    // then at most a comment.
    bool inlineValue(std::string_view rest, int depth, Json& out) {
        size_t i = 0;
        char c = rest[0];
        if (c == '"' || c == '\'') {
            std::string text;
            if (!quoted(rest, i, text) || !count())
                return false;
            out = std::move(text);
            return lineEnd(rest, i);
        }
        if (c == '[' || c == '{') {
            if (!flow(rest, i, depth, out))
                return false;
            return lineEnd(rest, i);
        }
        if (!startsPlain(rest))
            return false;
        size_t end = rest.size();
        // Starts at 1 because startsPlain has already vetted the first character, which also makes
        // the look back at rest[i - 1] valid. "a#b" stays whole, while "a #b" is cut at the '#'
        // and trimmed to "a".
        for (i = 1; i < rest.size(); ++i) {
            if (rest[i] == '#' && rest[i - 1] == ' ') {
                end = i;
                break;
            }
            if (rest[i] == ':' && (i + 1 == rest.size() || rest[i + 1] == ' '))
                return false; // a mapping where a value belongs
        }
        std::string_view text = rest.substr(0, end);
        while (!text.empty() && text.back() == ' ')
            text.remove_suffix(1);
        if (!count())
            return false;
        out = coreSchemaScalar(std::string(text));
        return true;
    }

    // Only spaces and a comment may follow a closed value.
    static bool lineEnd(std::string_view rest, size_t i) {
        if (i == rest.size())
            return true;
        // A comment needs a space before it, so a '#' right after the closing quote or bracket is
        // refused.
        if (rest[i] != ' ')
            return false;
        size_t next = rest.find_first_not_of(' ', i);
        return next == std::string_view::npos || rest[next] == '#';
    }

    // Enters with i on the opening quote and leaves it just past the closing one. In single quotes
    // a doubled quote stands for one, so 'it''s' gives it's, and a backslash is an ordinary
    // character.
    static bool quoted(std::string_view s, size_t& i, std::string& out) {
        char quote = s[i++];
        out.clear();
        while (i < s.size()) {
            char c = s[i++];
            if (quote == '\'') {
                if (c != '\'') {
                    out += c;
                } else if (i < s.size() && s[i] == '\'') {
                    out += '\'';
                    ++i;
                } else {
                    return true;
                }
                continue;
            }
            if (c == '"')
                return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size())
                return false;
            char e = s[i++];
            switch (e) {
            case '\\':
            case '"':
            case '/':
                out += e;
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                if (s.size() - i < 4)
                    return false;
                uint32_t code = 0;
                for (int k = 0; k < 4; ++k) {
                    int v = hexValue(s[i + k]);
                    if (v < 0)
                        return false;
                    // The four digits build up from the left: 0041 runs through 0, 0 and 4 to 4 *
                    // 16 + 1 = 65, the letter A.
                    code = code * 16 + uint32_t(v);
                }
                i += 4;
                // Controls, surrogates and the odd line breaks stay with the
                // general reader.
                if (code < 0x20 || (code >= 0x7F && code < 0xA0) || (code >= 0xD800 && code <= 0xDFFF) ||
                    code == 0x2028 || code == 0x2029 || code == 0xFEFF)
                    return false;
                appendUtf8(out, code);
                break;
            }
            default:
                return false;
            }
        }
        return false; // not closed on its line
    }

    static void skipSpaces(std::string_view s, size_t& i) {
        while (i < s.size() && isSpace(s[i]))
            ++i;
    }

    // A flow collection, closed on the same line.
    bool flow(std::string_view s, size_t& i, int depth, Json& out) {
        if (depth > maxDepth || !count())
            return false;
        char open = s[i++];
        char close = open == '[' ? ']' : '}';
        JsonObjectBuilder object;
        Json array = Json::array();
        skipSpaces(s, i);
        if (i < s.size() && s[i] == close) {
            ++i;
            out = open == '[' ? std::move(array) : object.take();
            return true;
        }
        while (true) {
            if (open == '{') {
                std::string key;
                if (!flowScalar(s, i, key, true) || key == "<<")
                    return false;
                // A space must follow the colon even after a quoted key, so {"a":1} is left to the
                // general reader.
                if (i + 1 >= s.size() || s[i] != ':' || s[i + 1] != ' ')
                    return false;
                i += 2;
                skipSpaces(s, i);
                Json value;
                if (!flowNode(s, i, depth + 1, value))
                    return false;
                object[key] = std::move(value);
            } else {
                Json value;
                if (!flowNode(s, i, depth + 1, value))
                    return false;
                array.push_back(std::move(value));
            }
            skipSpaces(s, i);
            if (i >= s.size())
                return false;
            if (s[i] == close) {
                ++i;
                break;
            }
            if (s[i] != ',')
                return false; // also a single pair inside a sequence
            ++i;
            skipSpaces(s, i);
            if (i >= s.size() || s[i] == close || s[i] == ',')
                return false; // empty entries and trailing commas
        }
        out = open == '[' ? std::move(array) : object.take();
        return true;
    }

    bool flowNode(std::string_view s, size_t& i, int depth, Json& out) {
        if (i >= s.size())
            return false;
        if (s[i] == '[' || s[i] == '{')
            return flow(s, i, depth, out);
        bool isQuoted = s[i] == '"' || s[i] == '\'';
        std::string text;
        if (!flowScalar(s, i, text, false) || !count())
            return false;
        // Stops [a: 1], where flowScalar ends the text at the colon and leaves i on it.
        if (i < s.size() && s[i] == ':')
            return false; // a pair where a single node belongs
        // The quotes decide the type: "5" stays a text, while a bare 5 goes through the core
        // schema. isQuoted had to be taken earlier, because flowScalar moves i.
        out = isQuoted ? Json(std::move(text)) : coreSchemaScalar(text);
        return true;
    }

    // A quoted or plain scalar inside a flow collection; `i` is left on the
    // first character after it (spaces skipped).
    static bool flowScalar(std::string_view s, size_t& i, std::string& out, bool asKey) {
        if (i >= s.size())
            return false;
        if (s[i] == '"' || s[i] == '\'') {
            if (!quoted(s, i, out))
                return false;
            skipSpaces(s, i);
            return true;
        }
        if (!startsPlain(s.substr(i)))
            return false;
        size_t start = i;
        for (; i < s.size(); ++i) {
            char c = s[i];
            if (isFlowIndicator(c))
                break;
            if (c == '#' && s[i - 1] == ' ')
                return false;
            if (c == '"' || c == '\'' || c == '?')
                return false; // the general reader refuses a '?' inside flow scalars
            // Inside a flow collection a colon before an indicator also ends the text. {a:[1]}
            // therefore stops at the colon and is then refused by flow for want of a space.
            if (c == ':' && (i + 1 == s.size() || s[i + 1] == ' ' || isFlowIndicator(s[i + 1])))
                break;
        }
        if (i < s.size() && (s[i] == '[' || s[i] == '{'))
            return false;
        std::string_view text = s.substr(start, i - start);
        while (!text.empty() && text.back() == ' ')
            text.remove_suffix(1);
        if (text.empty() || (asKey && (text.size() > maxKeyLength || isNullWord(text))))
            return false;
        out.assign(text);
        skipSpaces(s, i);
        return true;
    }

    std::vector<Line> _lines;
    // Index of the next unread line, shared by all block methods. It only moves forward.
    size_t _pos = 0;
    size_t _nodes = 0;
};

} // namespace

// The byte check must come first, since Reader tests neither for control characters nor for broken
// UTF-8.
std::optional<Json> readPlainYaml(std::string_view text) {
    if (!plainBytes(text))
        return std::nullopt;
    return Reader(text).read();
}

} // namespace nuvora::engine
