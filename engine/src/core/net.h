#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvora::engine {

// An owned socket or file descriptor.
class Fd final {
public:
    Fd() = default;
    explicit Fd(int fd)
        : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept
        : _fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    int release() {
        int fd = _fd;
        _fd = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int _fd = -1;
};

// Where a connection goes: a host name or an IPv4/IPv6 literal, and a port.
struct Target {
    std::string host;
    uint16_t port = 0;

    std::string text() const; // host:port, IPv6 in brackets
};

namespace net {

// A listening socket on 127.0.0.1 at an ephemeral port (written to `port`);
// invalid when binding fails.
Fd listenLoopback(int& port, int backlog = 64);

// writeAll, readExact and readHttpHead also take a non-blocking socket: they wait
// for it, each wait bounded by its receive timeout when one is set.
bool writeAll(int fd, const void* data, size_t size);
bool writeAll(int fd, const std::string& data);
// Reads exactly `size` bytes; false on end of stream, error or receive timeout.
bool readExact(int fd, void* data, size_t size);
// Reads up to and including the blank line that ends an HTTP header block.
// `rest` receives bytes read past it. False on EOF, timeout or more than `limit`.
bool readHttpHead(int fd, std::string& head, std::string& rest, size_t limit = 65536);
void setReceiveTimeout(int fd, int milliseconds);
void setNoDelay(int fd);

bool isIpv4(const std::string& host);
bool isIpv6(const std::string& host);
bool isIpLiteral(const std::string& host);
bool isLoopbackOrUnspecified(const std::string& ip);
// The addresses a host text stands for without any lookup: IP literals and the
// forms the system resolver reads as numbers ("127.1", "0x7f000001", "::1%lo").
// Empty for a name.
std::vector<std::string> numericAddresses(const std::string& host);

// System resolver (getaddrinfo); IP texts in the order returned.
std::vector<std::string> resolveSystem(const std::string& host, std::string& error);
// Connects to the first reachable address, each attempt bounded by `timeoutMs`.
// The socket is blocking unless `nonBlocking`.
Fd dialAddresses(const std::vector<std::string>& ips, uint16_t port, int timeoutMs, std::string& error,
                 bool nonBlocking = false);

// Client side of a SOCKS5 CONNECT (no auth, or user/password when given).
bool socks5Connect(int fd, const Target& target, const std::string& user, const std::string& password,
                   std::string& error);
// Client side of an HTTP CONNECT, with Basic proxy authentication when a user is given.
bool httpConnect(int fd, const Target& target, const std::string& user, const std::string& password,
                 std::string& error);

std::string base64(const std::string& data);
// An IPv4 or IPv6 address as text (IPv4-mapped ones as IPv4) and its port; "" and 0 for another family.
std::pair<std::string, uint16_t> fromSockaddr(const sockaddr_storage& address);
// Numeric host and port of a connected socket's peer or own address.
std::pair<std::string, uint16_t> peerAddress(int fd);
std::pair<std::string, uint16_t> localAddress(int fd);

} // namespace net
} // namespace nuvora::engine
