#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvora {

// ASCII letters in lower case; header names and tokens are ASCII.
std::string asciiLower(std::string_view text);
// Without leading and trailing blanks (space, tab), as header values are read.
std::string_view trimBlanks(std::string_view text);

// One HTTP/1.x request, complete with its body.
struct HttpRequest {
    std::string method;
    std::string target; // as sent: path and query
    int minorVersion = 1;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case, in order
    std::string body;
    bool keepAlive = true;

    // The value of header `name` (lower case), or null when absent.
    const std::string* header(std::string_view name) const;
    // The target without its query.
    std::string_view path() const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    bool close = false; // end the connection after this answer
};

// Status line, Content-Type, Content-Length, Connection when closing, then the body.
std::string serializeResponse(const HttpResponse& response, bool close);
// The server's own answer for a status it gives by itself (400, 408, 413, 431): a short text.
HttpResponse errorResponse(int status);

struct ReaderLimits {
    std::size_t maxHead = 8 * 1024;  // request line and headers, line ends included
    std::size_t maxBody = 64 * 1024; // bigger bodies get 413
};

// Collects the requests of one connection from its bytes, one at a time, never holding more than
// one bounded head and body (plus the last read). Bodies come only with Content-Length: a
// Transfer-Encoding or a Content-Encoding is refused before any body byte is taken, and a request
// with neither length nor encoding has an empty body.
class RequestReader final {
public:
    enum class Result { incomplete, complete, failed };

    explicit RequestReader(ReaderLimits limits = {})
        : _limits(limits) {}

    // Appends received bytes and parses as far as they go.
    Result feed(std::string_view bytes);
    // Parses what is already held (the bytes that followed the last request).
    Result resume() { return feed({}); }
    // After `complete`: the request, leaving any following bytes for the next one.
    HttpRequest take();
    // After `failed`: the status to answer before closing.
    int failureStatus() const { return _failure; }
    // Whether part of a request has arrived (the per-request deadline runs from then on).
    bool midRequest() const { return !_buffer.empty(); }
    // Whether the head just read asks for "100 Continue" and its body is still to come; cleared when read.
    bool takeContinueRequest();

private:
    Result fail(int status);
    Result parseHead(std::string_view head);

    ReaderLimits _limits;
    std::string _buffer;
    std::size_t _scanned = 0; // bytes of _buffer searched for the head's end
    bool _haveHead = false;
    std::size_t _headLength = 0;
    std::size_t _bodyLength = 0;
    bool _continue = false;
    int _failure = 0;
    HttpRequest _request;
};

} // namespace nuvora
