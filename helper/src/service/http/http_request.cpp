/*
 * Turns a byte stream into HTTP/1.0 and 1.1 requests and responses back into bytes.
 * RequestReader::feed collects bytes until a whole head is there, parseHead checks it and sets the
 * body length, and feed then waits for that many body bytes. After complete, the caller fetches
 * the request with take, which keeps bytes of a following request in the buffer. The first failure
 * is final for a reader: its status is stored and later feeds fail at once.
 */
#include "service/http/http_request.h"

#include <algorithm>
#include <array>

namespace nuvora {

// Changes only A to Z, whatever the locale; bytes from 0x80 up pass through unchanged.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    // The last non-blank exists because the first was found, so the length cannot wrap. The result
    // is a view into the caller's text and lives no longer than it.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

namespace {

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9')
        return true;
    // Setting bit 0x20 maps upper case onto lower case: 'A' (0x41) becomes 0x61. The neighbours
    // '@' and '[' become 0x60 and 0x7b, just outside a to z.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(c); });
}

// Whether a comma-separated header value such as Connection lists `token` (any letter case).
bool listsToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        // Only the list entry is lowered, so `token` must be given in lower case. For "Keep-Alive,
        // Close" the second round trims and lowers " Close" to "close".
        if (asciiLower(trimBlanks(value.substr(0, comma))) == token)
            return true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Methods the server knows; others are not HTTP to it (400), known ones without a route get 405.
bool isKnownMethod(std::string_view method) {
    static constexpr std::array<std::string_view, 9> known = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                              "CONNECT", "OPTIONS", "TRACE", "PATCH"};
    // The comparison is case-sensitive, so "get" is not a known method.
    return std::find(known.begin(), known.end(), method) != known.end();
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    default:
        return "Error";
    }
}

} // namespace

// Names are stored in lower case by parseHead, so `name` must be lower case too. Gives the first
// match, or null; the pointer leads into `headers` and holds only while they stay unchanged.
const std::string* HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name)
            return &value;
    }
    return nullptr;
}

std::string_view HttpRequest::path() const {
    // Without a '?' find gives npos and the whole target is the path; "/a?b=1" gives "/a".
    return std::string_view(target).substr(0, target.find('?'));
}

// The `close` argument alone decides the Connection header; response.close is not looked at here,
// so the caller has to combine the two.
std::string serializeResponse(const HttpResponse& response, bool close) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) +
                      "\r\nContent-Type: " + response.contentType +
                      "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    out += "\r\n";
    out += response.body;
    return out;
}

HttpResponse errorResponse(int status) {
    HttpResponse response;
    response.status = status;
    // After a failed request the reader cannot tell where the next one would start, so the
    // connection cannot go on.
    response.close = true;
    switch (status) {
    case 400:
        response.body = "bad request\n";
        break;
    case 408:
        response.body = "the request did not arrive in time\n";
        break;
    case 413:
        response.body = "request body too large\n";
        break;
    case 431:
        response.body = "request head too large\n";
        break;
    default:
        response.body = "request failed with status " + std::to_string(status) + "\n";
    }
    return response;
}

// A nonzero _failure marks the reader as failed, and take does not reset it.
RequestReader::Result RequestReader::fail(int status) {
    _failure = status;
    return Result::failed;
}

// Asking clears the flag, so the caller sends at most one 100 Continue per request.
bool RequestReader::takeContinueRequest() {
    const bool asked = _continue;
    _continue = false;
    return asked;
}

RequestReader::Result RequestReader::feed(std::string_view bytes) {
    if (_failure != 0)
        return Result::failed;
    _buffer.append(bytes);
    if (!_haveHead) {
        // Empty lines before a request line are ignored (some clients send one after a body).
        const auto start = _buffer.find_first_not_of("\r\n");
        if (start == std::string::npos) {
            if (_buffer.size() > _limits.maxHead)
                return fail(431);
            _buffer.clear();
            _scanned = 0;
            return Result::incomplete;
        }
        if (start > 0) {
            // Erasing shifts the remaining bytes, so an earlier scan offset would no longer fit.
            _buffer.erase(0, start);
            _scanned = 0;
        }
        // The head ends at the first empty line; line ends are LF with an optional CR before it.
        std::size_t end = std::string::npos;
        // Resumes near the old end instead of rescanning the head. If 17 bytes "GET /
        // HTTP/1.1\r\n\r" have arrived, _scanned is 15; the next scan starts at 14, meets the LF
        // at 15 and, once the final LF is there, sets end to 18.
        for (std::size_t i = _scanned > 0 ? _scanned - 1 : 0; i < _buffer.size(); ++i) {
            if (_buffer[i] != '\n')
                continue;
            if (i + 1 < _buffer.size() && _buffer[i + 1] == '\n') {
                end = i + 2;
                break;
            }
            if (i + 2 < _buffer.size() && _buffer[i + 1] == '\r' && _buffer[i + 2] == '\n') {
                end = i + 3;
                break;
            }
        }
        if (end == std::string::npos) {
            if (_buffer.size() > _limits.maxHead)
                return fail(431);
            // The last two bytes may still begin the empty line.
            _scanned = _buffer.size() >= 2 ? _buffer.size() - 2 : 0;
            return Result::incomplete;
        }
        // A complete head may arrive in a single feed, past the check above, so its size is tested
        // here as well.
        if (end > _limits.maxHead)
            return fail(431);
        const Result head = parseHead(std::string_view(_buffer).substr(0, end));
        if (head == Result::failed)
            return head;
        _haveHead = true;
        _headLength = end;
        // If the whole body is already buffered, the client is not waiting for a 100 Continue.
        _continue = _continue && _buffer.size() < _headLength + _bodyLength;
    }
    if (_buffer.size() < _headLength + _bodyLength)
        return Result::incomplete;
    // Copies exactly the announced length; bytes beyond it belong to the next request.
    _request.body = _buffer.substr(_headLength, _bodyLength);
    return Result::complete;
}

// Needs a head that ends with its empty line, so each search for LF succeeds. Returns failed or,
// for a good head, incomplete; feed decides when the request is complete.
RequestReader::Result RequestReader::parseHead(std::string_view head) {
    _request = {};
    _bodyLength = 0;
    _continue = false;
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const auto newline = head.find('\n');
        std::string_view line = head.substr(0, newline);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break;
        // No bare CR, NUL or other control bytes inside a line: they are how requests get split
        // differently by two readers.
        if (std::any_of(line.begin(), line.end(), [](char c) {
                return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
            }))
            return fail(400);
        lines.push_back(line);
        head.remove_prefix(newline + 1);
    }
    if (lines.empty())
        return fail(400);

    // Request line: method SP target SP version, single spaces.
    const std::string_view requestLine = lines.front();
    const auto firstSpace = requestLine.find(' ');
    const auto lastSpace = requestLine.rfind(' ');
    // Equal positions mean a single space and so a missing part. A doubled space, as in "GET  /
    // HTTP/1.1", ends up inside the target and is refused below.
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace)
        return fail(400);
    const std::string_view method = requestLine.substr(0, firstSpace);
    const std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = requestLine.substr(lastSpace + 1);
    if (!isKnownMethod(method) || target.empty() || target.find_first_of(" \t") != std::string_view::npos)
        return fail(400);
    if (version == "HTTP/1.1")
        _request.minorVersion = 1;
    else if (version == "HTTP/1.0")
        _request.minorVersion = 0;
    else
        return fail(400); // the HTTP/2 preface ("PRI * HTTP/2.0") included
    _request.method = method;
    _request.target = target;

    int lengths = 0;
    int hosts = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto colon = line.find(':');
        // A folded line or a space before the colon is read differently by different parsers.
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
            return fail(400);
        std::string name = asciiLower(line.substr(0, colon));
        const std::string_view value = trimBlanks(line.substr(colon + 1));
        // Content-Length is the only body framing read here, so a chunked body would be cut at the
        // wrong place.
        if (name == "transfer-encoding" || name == "content-encoding")
            return fail(400);
        if (name == "content-length") {
            // A second length is refused even if it equals the first. The digit check also rules
            // out signs, which std::stoul would accept.
            if (++lengths > 1 || value.empty() ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return fail(400);
            // Leading zeros do not count towards the size: "0012" leaves "12", and "000" leaves
            // nothing, read as 0. At most nine digits then reach std::stoul, which fits even a
            // 32-bit unsigned long.
            const auto digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
            if (digits.size() > 9)
                return fail(413);
            _bodyLength = digits.empty() ? 0 : std::stoul(std::string(digits));
            if (_bodyLength > _limits.maxBody)
                return fail(413);
        }
        if (name == "host" && ++hosts > 1)
            return fail(400);
        _request.headers.emplace_back(std::move(name), value);
    }
    const std::string* connection = _request.header("connection");
    // HTTP/1.1 stays open unless "close" is listed; HTTP/1.0 closes unless "keep-alive" is listed.
    _request.keepAlive = _request.minorVersion == 1 ? !(connection && listsToken(*connection, "close"))
                                                    : connection && listsToken(*connection, "keep-alive");
    const std::string* expect = _request.header("expect");
    _continue =
        _request.minorVersion == 1 && expect && asciiLower(*expect) == "100-continue" && _bodyLength > 0;
    return Result::incomplete;
}

// Call after feed returned complete. Bytes of a following request stay buffered, and a feed with
// empty input examines them.
HttpRequest RequestReader::take() {
    _buffer.erase(0, _headLength + _bodyLength);
    _scanned = 0;
    _haveHead = false;
    _headLength = 0;
    _bodyLength = 0;
    _continue = false;
    return std::move(_request);
}

} // namespace nuvora
