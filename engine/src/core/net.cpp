/*
 * Small blocking-style helpers over raw TCP sockets: exact reads and writes, name lookup,
 * dialling, client handshakes for upstream SOCKS5 and HTTP proxies, and conversions between socket
 * addresses and text. Byte transfers go through whenReady, so the same helpers work on blocking
 * and non-blocking sockets, with the socket's own receive timeout as the bound on a wait. A
 * connection is built in order: resolveSystem or numericAddresses gives address strings,
 * dialAddresses turns them into a connected socket, and socks5Connect or httpConnect then speaks
 * first on it. Failures come back as false or an empty result, and the resolving, dialling and
 * handshake functions that take an error string describe them there. No state is shared between
 * calls besides the options set on the socket itself.
 */
#include "core/net.h"

#include "core/io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace nuvora::engine {

// Takes over fd after closing the descriptor held so far. A negative value means nothing is held,
// so it is not passed to close.
void Fd::reset(int fd) {
    if (_fd >= 0) {
        ::close(_fd);
    }
    _fd = fd;
}

// An IPv6 literal needs brackets, or its own colons would run into the port: ::1 with port 443
// gives [::1]:443, while a name gives host:443.
std::string Target::text() const {
    if (net::isIpv6(host)) {
        return "[" + host + "]:" + std::to_string(port);
    }
    return host + ":" + std::to_string(port);
}

namespace net {

// port is output only: the address is bound with port zero, so the kernel picks a free one, which
// is read back after listen succeeds. On failure port keeps its old value.
Fd listenLoopback(int& port, int backlog) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket call needs no separate check, because bind then fails on the invalid
    // descriptor and leads to the same empty result.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        return {};
    }
    port = localAddress(fd.get()).second;
    return fd;
}

namespace {

// After EAGAIN: on a non-blocking socket, waits until it is ready (bounded by its
// receive timeout, if any); a blocking socket's EAGAIN is its timeout expiring.
bool waitReady(int fd, short events) {
    if (!(::fcntl(fd, F_GETFL) & O_NONBLOCK)) {
        return false;
    }
    timeval tv{};
    socklen_t length = sizeof tv;
    // Minus one makes poll wait without limit, which matches a socket with no receive timeout.
    int timeoutMs = -1;
    // A zero timeval is how the kernel reports that no timeout is set. 2 s and 500000 us become
    // 2500 ms. The value bounds waits to send as well as to receive, and applies to each wait, not
    // to a whole transfer.
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &length) == 0 && (tv.tv_sec || tv.tv_usec)) {
        timeoutMs = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    }
    pollfd p{fd, events, 0};
    // Zero (timed out) and a negative result both count as not ready. A hang-up or socket error
    // does count as ready, so the repeated call can report it.
    return io::retry([&] { return ::poll(&p, 1, timeoutMs); }) > 0;
}

// `call` once more while a non-blocking socket only had to wait.
template <typename Call>
ssize_t whenReady(int fd, short events, Call call) {
    for (;;) {
        ssize_t n = io::retry(call);
        // errno is looked at only after a failed call. A result of zero, the end of the stream on
        // a read, is returned like data and left to the caller to interpret.
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !waitReady(fd, events)) {
            return n;
        }
    }
}

} // namespace

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    return io::transferAll(size, [&](size_t done, size_t left) {
        // MSG_NOSIGNAL turns a write to a connection closed by the peer into an EPIPE error
        // instead of a SIGPIPE that could end the process.
        return whenReady(fd, POLLOUT, [&] { return ::send(fd, p + done, left, MSG_NOSIGNAL); });
    });
}

bool writeAll(int fd, const std::string& data) {
    return writeAll(fd, data.data(), data.size());
}

// Asks for no more than the bytes still missing, so whatever follows them stays in the socket.
// socks5Connect relies on this to leave the first tunnel bytes unread.
bool readExact(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    return io::transferAll(size, [&](size_t done, size_t left) {
        return whenReady(fd, POLLIN, [&] { return ::recv(fd, p + done, left, 0); });
    });
}

// Reads in chunks and may therefore take bytes beyond the blank line; these are handed over in
// rest and can no longer be read from the socket. head includes the closing blank line. Both
// outputs are left untouched on failure.
bool readHttpHead(int fd, std::string& head, std::string& rest, size_t limit) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        // The whole buffer is searched again after each read, so a terminator split between two
        // chunks is still found.
        size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = buffer.substr(0, end + 4);
            rest = buffer.substr(end + 4);
            return true;
        }
        // Checked after the search and before the next read, so the limit can be passed by up to
        // one chunk: with a limit of 8192, a buffer of exactly 8192 bytes still gets another read
        // of up to 4096, and a head that ends within it is accepted.
        if (buffer.size() > limit) {
            return false;
        }
        ssize_t n = whenReady(fd, POLLIN, [&] { return ::recv(fd, chunk, sizeof chunk, 0); });
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

// 1500 ms is stored as 1 s and 500000 us. Zero removes the timeout. waitReady reads the value
// back, so it also bounds waits on a non-blocking socket, where the kernel itself would ignore it.
void setReceiveTimeout(int fd, int milliseconds) {
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void setNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool isIpv4(const std::string& host) {
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool isIpv6(const std::string& host) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

bool isIpLiteral(const std::string& host) {
    return isIpv4(host) || isIpv6(host);
}

bool isLoopbackOrUnspecified(const std::string& ip) {
    in_addr a4{};
    if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
        uint32_t v = ntohl(a4.s_addr);
        return (v >> 24) == 127 || v == 0;
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) {
            return true;
        }
        // An IPv4 address can arrive wrapped in IPv6, as in ::ffff:127.0.0.1. Its last four bytes
        // get the same test as a plain IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            return a6.s6_addr[12] == 127 ||
                   (a6.s6_addr[12] | a6.s6_addr[13] | a6.s6_addr[14] | a6.s6_addr[15]) == 0;
        }
    }
    return false;
}

namespace {

// getaddrinfo, each address as text once, in the order returned.
std::vector<std::string> lookUp(const std::string& host, int flags, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0) {
        error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
        return {};
    }
    std::vector<std::string> ips;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (ai->ai_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
        } else if (ai->ai_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text,
                        sizeof text);
        } else {
            continue;
        }
        std::string ip(text);
        bool seen = false;
        for (const auto& existing : ips) {
            seen = seen || existing == ip;
        }
        if (!seen) {
            ips.push_back(ip);
        }
    }
    ::freeaddrinfo(result);
    if (ips.empty()) {
        error = "no address for " + host;
    }
    return ips;
}

} // namespace

std::vector<std::string> resolveSystem(const std::string& host, std::string& error) {
    if (isIpLiteral(host)) {
        return {host};
    }
    return lookUp(host, 0, error);
}

// Never asks a name server: AI_NUMERICHOST makes a real name fail, giving an empty list. It still
// accepts short numeric forms that inet_pton rejects, so 127.1 comes back as 127.0.0.1.
std::vector<std::string> numericAddresses(const std::string& host) {
    if (isIpLiteral(host)) {
        return {host};
    }
    std::string error;
    return lookUp(host, AI_NUMERICHOST, error);
}

namespace {

bool toSockaddr(const std::string& ip, uint16_t port, sockaddr_storage& out, socklen_t& length) {
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

} // namespace

// Tries the addresses in order and returns the first that connects. timeoutMs applies to each
// address, so three silent ones at 5000 ms can take 15 s. If all fail, error describes the last
// attempt.
Fd dialAddresses(const std::vector<std::string>& ips, uint16_t port, int timeoutMs, std::string& error,
                 bool nonBlocking) {
    if (ips.empty()) {
        // A message already set, such as one from a failed lookup, is kept because it says more
        // than this one.
        if (error.empty()) {
            error = "no address to connect to";
        }
        return {};
    }
    for (const auto& ip : ips) {
        sockaddr_storage address{};
        socklen_t length = 0;
        if (!toSockaddr(ip, port, address, length)) {
            error = "invalid address " + ip;
            continue;
        }
        // Non-blocking from the start, so that connect returns at once and poll can bound the
        // wait.
        Fd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid()) {
            error = std::string("socket: ") + std::strerror(errno);
            continue;
        }
        int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length);
        if (rc != 0 && errno != EINPROGRESS) {
            error = "connect " + ip + ": " + std::strerror(errno);
            continue;
        }
        if (rc != 0) {
            pollfd p{fd.get(), POLLOUT, 0};
            int ready = ::poll(&p, 1, timeoutMs);
            if (ready <= 0) {
                error = "connect " + ip + ": timed out";
                continue;
            }
            // A socket also becomes writable when its connection attempt fails, so SO_ERROR has to
            // tell success from refusal.
            int soError = 0;
            socklen_t soLength = sizeof soError;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &soLength);
            if (soError != 0) {
                error = "connect " + ip + ": " + std::strerror(soError);
                continue;
            }
        }
        if (!nonBlocking) {
            ::fcntl(fd.get(), F_SETFL, 0); // the socket was made with no other status flag
        }
        setNoDelay(fd.get());
        // An earlier address may have left its failure here.
        error.clear();
        return fd;
    }
    return {};
}

// Expects a freshly connected socket and, on success, leaves it right after the proxy's reply,
// ready for tunnel data. An empty user means no login is offered, whatever the password.
bool socks5Connect(int fd, const Target& target, const std::string& user, const std::string& password,
                   std::string& error) {
    const bool auth = !user.empty();
    // The lengths are given because the strings contain zero bytes, at which a plain conversion
    // would stop. With a user, both no login (0) and user and password (2) are offered and the
    // proxy chooses.
    std::string greeting = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    unsigned char reply[2];
    if (!writeAll(fd, greeting) || !readExact(fd, reply, 2) || reply[0] != 5) {
        error = "socks5 upstream: bad greeting reply";
        return false;
    }
    if (reply[1] == 2) {
        // Each field is preceded by a single length byte, hence the limit of 255.
        if (!auth || user.size() > 255 || password.size() > 255) {
            error = "socks5 upstream: wants a user and password";
            return false;
        }
        std::string request;
        request += '\x01';
        request += static_cast<char>(user.size());
        request += user;
        request += static_cast<char>(password.size());
        request += password;
        unsigned char status[2];
        if (!writeAll(fd, request) || !readExact(fd, status, 2) || status[1] != 0) {
            error = "socks5 upstream: authentication failed";
            return false;
        }
    } else if (reply[1] != 0) {
        error = "socks5 upstream: no acceptable authentication method";
        return false;
    }
    std::string request("\x05\x01\x00", 3);
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, target.host.c_str(), &a4) == 1) {
        request += '\x01';
        // inet_pton has already put the bytes in network order, so they are copied as they are.
        request.append(reinterpret_cast<const char*>(&a4), 4);
    } else if (::inet_pton(AF_INET6, target.host.c_str(), &a6) == 1) {
        request += '\x04';
        request.append(reinterpret_cast<const char*>(&a6), 16);
    } else {
        if (target.host.size() > 255) {
            error = "socks5 upstream: host name too long";
            return false;
        }
        // A name is sent unresolved, leaving the lookup to the proxy.
        request += '\x03';
        request += static_cast<char>(target.host.size());
        request += target.host;
    }
    // High byte first: 443 is 0x01bb and goes out as 01 bb.
    request += static_cast<char>(target.port >> 8);
    request += static_cast<char>(target.port & 0xff);
    unsigned char head[4];
    if (!writeAll(fd, request) || !readExact(fd, head, 4) || head[0] != 5) {
        error = "socks5 upstream: bad connect reply";
        return false;
    }
    if (head[1] != 0) {
        error = "socks5 upstream: connect refused (code " + std::to_string(head[1]) + ")";
        return false;
    }
    // The reply goes on with an address and a two-byte port. Their values are not used, but they
    // must be read off or they would be taken for the first tunnel bytes. That is 6 bytes for
    // IPv4, 18 for IPv6, and for a name its length plus 2, at most 257, which fits in sink.
    size_t skip = 0;
    if (head[3] == 1) {
        skip = 4 + 2;
    } else if (head[3] == 4) {
        skip = 16 + 2;
    } else if (head[3] == 3) {
        unsigned char length = 0;
        if (!readExact(fd, &length, 1)) {
            error = "socks5 upstream: truncated reply";
            return false;
        }
        skip = length + 2u;
    } else {
        error = "socks5 upstream: bad address type in reply";
        return false;
    }
    char sink[300];
    if (!readExact(fd, sink, skip)) {
        error = "socks5 upstream: truncated reply";
        return false;
    }
    return true;
}

bool httpConnect(int fd, const Target& target, const std::string& user, const std::string& password,
                 std::string& error) {
    std::string request = "CONNECT " + target.text() + " HTTP/1.1\r\nHost: " + target.text() + "\r\n";
    if (!user.empty()) {
        request += "Proxy-Authorization: Basic " + base64(user + ":" + password) + "\r\n";
    }
    request += "\r\n";
    std::string head;
    std::string rest;
    if (!writeAll(fd, request) || !readHttpHead(fd, head, rest)) {
        error = "http upstream: no reply to CONNECT";
        return false;
    }
    // "HTTP/1.x 200 ..."
    size_t space = head.find(' ');
    // In a status line such as HTTP/1.1 200 OK the space is at index 8 and the code is compared at
    // 9 to 11.
    if (space == std::string::npos || head.compare(space + 1, 3, "200") != 0) {
        error = "http upstream: " + head.substr(0, head.find("\r\n"));
        return false;
    }
    // The caller gets only the socket back, so bytes already read past the head would be lost to
    // the tunnel; the connection is refused instead.
    if (!rest.empty()) {
        error = "http upstream: unexpected data after CONNECT reply";
        return false;
    }
    return true;
}

std::string base64(const std::string& data) {
    // Four characters for each started group of three bytes, plus one for the terminating zero
    // that EVP_EncodeBlock writes. Five bytes need 4 * 2 + 1 = 9, of which the resize below keeps
    // 8.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::pair<std::string, uint16_t> fromSockaddr(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return {text, ntohs(v4->sin_port)};
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        // A client reaching an IPv6 socket over IPv4 shows up as ::ffff:a.b.c.d; it is reported in
        // plain IPv4 form, so the same client reads the same on either kind of socket.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        }
        return {text, ntohs(v6->sin6_port)};
    }
    // Other address families have no IP or port, and give the same empty pair as a failed
    // peerAddress or localAddress.
    return {"", 0};
}

std::pair<std::string, uint16_t> peerAddress(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {"", 0};
    }
    return fromSockaddr(address);
}

std::pair<std::string, uint16_t> localAddress(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {"", 0};
    }
    return fromSockaddr(address);
}

} // namespace net
} // namespace nuvora::engine
