#include "network/answer_body.h"

#include <QByteArray>

#include <cstring>
#include <optional>
#include <string>

namespace nuvora {

namespace {

// Shorter texts are not worth the extra pass.
constexpr qsizetype kLongText = 4096;

struct Span {
    qsizetype begin = 0;
    qsizetype end = 0;
};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

qsizetype skipSpace(QByteArrayView s, qsizetype i) {
    while (i < s.size() && isSpace(s[i]))
        ++i;
    return i;
}

// Past the closing quote of the text whose opening quote is at `i`; -1 when it
// never closes. Escapes are stepped over the way the lexer reads them.
qsizetype pastText(QByteArrayView s, qsizetype i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i + 1;
    }
    return -1;
}

// The ',' or '}' that ends the member value starting at `i`; -1 when none does.
// Steps over valid JSON only; whatever it misreads, the parse that follows
// meets the same tokens and rejects them.
qsizetype endOfValue(QByteArrayView s, qsizetype i) {
    int depth = 0;
    while (i >= 0 && i < s.size()) {
        const char c = s[i];
        if (depth == 0 && (c == ',' || c == '}'))
            return i;
        if (c == '"') {
            i = pastText(s, i);
            continue;
        }
        if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && depth > 0)
            --depth;
        ++i;
    }
    return -1;
}

// Printable ASCII without escapes: its bytes are the text's value as they stand.
// Eight bytes a step: a byte at 0x80 or above shows in its own top bit, one
// below 0x20 or a backslash as a borrow into it.
bool isVerbatim(QByteArrayView text) {
    constexpr quint64 ones = 0x0101010101010101ULL;
    constexpr quint64 tops = 0x8080808080808080ULL;
    const char* data = text.data();
    const qsizetype size = text.size();
    quint64 flags = 0;
    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 word;
        std::memcpy(&word, data + i, sizeof word);
        const quint64 backslashes = word ^ (ones * '\\');
        flags |= word | ((word - ones * 0x20) & ~word) | ((backslashes - ones) & ~backslashes);
    }
    bool verbatim = (flags & tops) == 0;
    for (; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        verbatim &= byte >= 0x20 && byte < 0x80 && byte != '\\';
    }
    return verbatim;
}

// The content of the top-level "data" member of an object body, when it is a
// long verbatim text and the only member of that name.
std::optional<Span> longDataText(QByteArrayView s) {
    qsizetype i = skipSpace(s, 0);
    if (i >= s.size() || s[i] != '{')
        return std::nullopt;
    std::optional<Span> data;
    i = skipSpace(s, i + 1);
    while (i < s.size() && s[i] == '"') {
        const qsizetype keyEnd = pastText(s, i);
        if (keyEnd < 0)
            return std::nullopt;
        const QByteArrayView key = s.sliced(i + 1, keyEnd - i - 2);
        // An escaped key could still spell "data".
        if (key.contains('\\'))
            return std::nullopt;
        i = skipSpace(s, keyEnd);
        if (i >= s.size() || s[i] != ':')
            return std::nullopt;
        i = skipSpace(s, i + 1);
        if (key == "data") {
            // Anything but one long verbatim text is left to the parser.
            if (data || i >= s.size() || s[i] != '"')
                return std::nullopt;
            const qsizetype close = s.indexOf('"', i + 1);
            if (close - (i + 1) < kLongText || !isVerbatim(s.sliced(i + 1, close - (i + 1))))
                return std::nullopt;
            data = Span{i + 1, close};
            i = close + 1;
        }
        i = endOfValue(s, i);
        if (i < 0 || s[i] == '}')
            break;
        i = skipSpace(s, i + 1);
    }
    if (i < 0 || i >= s.size() || s[i] != '}')
        return std::nullopt;
    return data;
}

Json parse(QByteArrayView s) {
    return Json::parse(s.begin(), s.end(), nullptr, false);
}

} // namespace

Json parseAnswerBody(QByteArrayView body) {
    const std::optional<Span> data = longDataText(body);
    if (!data)
        return parse(body);
    // The same tokens with the text emptied: valid exactly when the body is, and
    // the same value but for that one text.
    QByteArray rest;
    rest.reserve(body.size() - (data->end - data->begin));
    rest.append(body.first(data->begin));
    rest.append(body.sliced(data->end));
    Json value = parse(rest);
    const auto member = value.is_object() ? value.find("data") : value.end();
    if (member == value.end() || !member->is_string())
        return parse(body); // not what the scan took it for
    *member = std::string(body.data() + data->begin, std::size_t(data->end - data->begin));
    return value;
}

} // namespace nuvora
