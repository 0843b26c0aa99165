/*
 * Splits an http or https address into its parts and performs one GET for it on a connected
 * socket. `Stream` hides whether bytes pass through TLS or straight through the socket, so the
 * request and reply code is the same for both. The order is fixed: receive timeout, handshake for
 * https, request, header block, then a body framed by chunks, by Content-Length or by the end of
 * the connection. Bytes read past the headers become the start of the body.
 */
#include "core/http_fetch.h"

#include "core/net.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

namespace nuvora::engine {

std::optional<Url> Url::parse(const std::string& text) {
    Url url;
    size_t scheme = text.find("://");
    if (scheme == std::string::npos) {
        return std::nullopt;
    }
    url.scheme = text.substr(0, scheme);
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(), ::tolower);
    if (url.scheme != "http" && url.scheme != "https") {
        return std::nullopt;
    }
    std::string rest = text.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, slash);
    url.path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (url.path[0] != '/') {
        url.path = "/" + url.path;
    }
    // A fragment is not part of an HTTP request, so "/a#b" is requested as "/a".
    if (size_t hash = url.path.find('#'); hash != std::string::npos) {
        url.path.resize(hash);
    }
    // User info up to the last '@' is dropped; it is not turned into credentials.
    if (authority.find('@') != std::string::npos) {
        authority = authority.substr(authority.rfind('@') + 1);
    }
    std::string port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port. The host is
    // stored without them, and `httpGetOver` puts them back for the Host header.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        url.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                return std::nullopt;
            }
            port = authority.substr(close + 2);
        }
    } else {
        size_t colon = authority.rfind(':');
        // Without a colon, `colon` is npos and the whole authority becomes the host.
        url.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
        }
    }
    if (url.host.empty()) {
        return std::nullopt;
    }
    if (port.empty()) {
        url.port = url.scheme == "https" ? 443 : 80;
    } else {
        // Five digits at most keep stoi within int, so it cannot throw; the range test below then
        // removes values such as 0 and 70000.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) {
            return std::nullopt;
        }
        int value = std::stoi(port);
        if (value < 1 || value > 65535) {
            return std::nullopt;
        }
        url.port = static_cast<uint16_t>(value);
    }
    return url;
}

namespace {

// Reads and writes either the plain socket or the TLS session on it.
class Stream final {
public:
    // The descriptor is borrowed: the destructor ends and frees the TLS session but leaves the
    // socket open.
    explicit Stream(int fd)
        : _fd(fd) {}
    ~Stream() {
        if (_ssl) {
            SSL_shutdown(_ssl);
            SSL_free(_ssl);
        }
        if (_ctx) {
            SSL_CTX_free(_ctx);
        }
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Call at most once, before the first `write` or `read`, which switch to TLS as soon as `_ssl`
    // is set. After a failure the destructor frees whatever was created.
    bool startTls(const std::string& host, std::string& error) {
        _ctx = SSL_CTX_new(TLS_client_method());
        if (!_ctx) {
            error = "tls: cannot create context";
            return false;
        }
        SSL_CTX_set_default_verify_paths(_ctx);
        // Set before SSL_new, because a session copies the verify mode and the protocol minimum
        // from its context when it is created.
        SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_min_proto_version(_ctx, TLS1_2_VERSION);
        _ssl = SSL_new(_ctx);
        SSL_set_fd(_ssl, _fd);
        // An address is matched against the certificate's IP entries, and no server name is sent,
        // since that TLS extension carries host names only.
        if (net::isIpLiteral(host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(_ssl), host.c_str());
        } else {
            SSL_set_tlsext_host_name(_ssl, host.c_str());
            SSL_set1_host(_ssl, host.c_str());
        }
        if (SSL_connect(_ssl) != 1) {
            unsigned long code = ERR_get_error();
            char text[256] = "handshake failed";
            // The error queue can be empty after a failed handshake; the general text then stays.
            if (code) {
                ERR_error_string_n(code, text, sizeof text);
            }
            error = std::string("tls: ") + text;
            return false;
        }
        return true;
    }

    bool write(const std::string& data) {
        if (!_ssl) {
            return net::writeAll(_fd, data);
        }
        // Unless partial writes are enabled, SSL_write succeeds only for the whole buffer, so no
        // loop is needed.
        return SSL_write(_ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    }

    // Follows recv in both modes: a positive byte count, 0 at the end, negative on failure. Under
    // TLS only the peer's close notice counts as 0.
    long read(char* buffer, size_t size) {
        if (!_ssl) {
            return static_cast<long>(::recv(_fd, buffer, size, 0));
        }
        int n = SSL_read(_ssl, buffer, static_cast<int>(size));
        return n > 0 ? n : (SSL_get_error(_ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }

private:
    int _fd;
    SSL_CTX* _ctx = nullptr;
    SSL* _ssl = nullptr;
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    return text;
}

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return "";
    }
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

} // namespace

std::optional<HttpResponse> httpGetOver(int fd, const Url& url, const std::string& userAgent,
                                        bool headersOnly, int timeoutMs, size_t limit, std::string& error) {
    // Comes before the handshake, so that its reads are covered too.
    net::setReceiveTimeout(fd, timeoutMs);
    Stream stream(fd);
    if (url.scheme == "https" && !stream.startTls(url.host, error)) {
        return std::nullopt;
    }
    const bool defaultPort =
        (url.scheme == "https" && url.port == 443) || (url.scheme == "http" && url.port == 80);
    std::string hostHeader = net::isIpv6(url.host) ? "[" + url.host + "]" : url.host;
    if (!defaultPort) {
        hostHeader += ":" + std::to_string(url.port);
    }
    std::string request = "GET " + url.path + " HTTP/1.1\r\nHost: " + hostHeader +
                          "\r\nUser-Agent: " + userAgent + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    if (!stream.write(request)) {
        error = "http: cannot send request";
        return std::nullopt;
    }
    std::string data;
    char buffer[16384];
    size_t headEnd = std::string::npos;
    // The head may arrive in pieces, so the blank line is looked for again after each read. The
    // size test counts body bytes that arrived in the same read.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        long n = stream.read(buffer, sizeof buffer);
        if (n <= 0) {
            error = "http: no complete reply";
            return std::nullopt;
        }
        data.append(buffer, static_cast<size_t>(n));
        if (data.size() > 65536) {
            error = "http: reply header too large";
            return std::nullopt;
        }
    }
    HttpResponse response;
    std::string head = data.substr(0, headEnd);
    std::string body = data.substr(headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    size_t space = statusLine.find(' ');
    if (statusLine.rfind("HTTP/", 0) != 0 || space == std::string::npos) {
        error = "http: malformed status line";
        return std::nullopt;
    }
    // "HTTP/1.1 204 No Content" gives 204, as atoi stops at the space after the digits.
    response.status = std::atoi(statusLine.c_str() + space + 1);
    // A head with only a status line has no line break, so `pos` starts at its end and the loop is
    // skipped.
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            // A repeated header keeps its last value. Names are lower-cased so that the lookups
            // below need one spelling.
            response.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        }
        if (end == std::string::npos) {
            break;
        }
        pos = end + 2;
    }
    if (headersOnly) {
        return response;
    }
    // Reuses the header loop's buffer, whose bytes are already copied into `data`. False means no
    // more bytes came; each use decides whether that is a truncation.
    auto readMore = [&]() {
        long n = stream.read(buffer, sizeof buffer);
        if (n > 0) {
            body.append(buffer, static_cast<size_t>(n));
        }
        return n > 0;
    };
    // Tested before Content-Length, so chunked framing wins when a reply has both. The lookup adds
    // an empty entry if the header is absent.
    const bool chunked = lower(response.headers["transfer-encoding"]).find("chunked") != std::string::npos;
    if (chunked) {
        std::string decoded;
        // Start of the next size line in the raw `body`. For "5\r\nhello\r\n" at 0, `crlf` is 1,
        // the data starts at 3 and the next size line at 10.
        size_t at = 0;
        for (;;) {
            size_t crlf;
            while ((crlf = body.find("\r\n", at)) == std::string::npos) {
                if (!readMore()) {
                    error = "http: truncated chunked body";
                    return std::nullopt;
                }
            }
            // Hexadecimal, and strtoul stops at the first other character: "1a;x" gives 26. A size
            // of 0 ends the body, and trailers after it are not read.
            size_t chunkSize = std::strtoul(body.substr(at, crlf - at).c_str(), nullptr, 16);
            if (chunkSize == 0) {
                break;
            }
            if (decoded.size() + chunkSize > limit) {
                error = "http: body too large";
                return std::nullopt;
            }
            // Waits for the line break after the data as well, because `at` moves past it.
            while (body.size() < crlf + 2 + chunkSize + 2) {
                if (!readMore()) {
                    error = "http: truncated chunked body";
                    return std::nullopt;
                }
            }
            decoded.append(body, crlf + 2, chunkSize);
            at = crlf + 2 + chunkSize + 2;
        }
        response.body = std::move(decoded);
        return response;
    }
    auto length = response.headers.find("content-length");
    if (length != response.headers.end()) {
        size_t expected = std::strtoull(length->second.c_str(), nullptr, 10);
        if (expected > limit) {
            error = "http: body too large";
            return std::nullopt;
        }
        while (body.size() < expected) {
            if (!readMore()) {
                error = "http: truncated body";
                return std::nullopt;
            }
        }
        // Drops bytes received beyond the declared length.
        body.resize(expected);
    } else {
        // With neither framing header, the body runs until the connection ends, which the
        // request's "Connection: close" asks for.
        while (readMore()) {
            if (body.size() > limit) {
                error = "http: body too large";
                return std::nullopt;
            }
        }
    }
    response.body = std::move(body);
    return response;
}

} // namespace nuvora::engine
