#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace nuvora::engine {

struct Url {
    std::string scheme; // "http" or "https"
    std::string host;
    uint16_t port = 0;
    std::string path; // origin form, starts with "/"

    static std::optional<Url> parse(const std::string& text);
};

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
};

// One GET over an already connected socket (TLS on top for https, with the
// system's trust store and host name check). With `headersOnly` the body is not
// read. The socket is left to the caller.
std::optional<HttpResponse> httpGetOver(int fd, const Url& url, const std::string& userAgent,
                                        bool headersOnly, int timeoutMs, size_t limit, std::string& error);

} // namespace nuvora::engine
