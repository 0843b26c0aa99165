#include "core/mixed_listener.h"

#include "core/engine.h"
#include "core/http_fetch.h"
#include "core/io.h"
#include "core/relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nuvora::engine {

namespace {

Fd bindListener(int family, int port, bool allowLan, std::string& error) {
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        error = std::string("socket: ") + std::strerror(errno);
        return {};
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET6) {
        int zero = 0; // one socket for IPv4 and IPv6 clients
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = allowLan ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (rc != 0 || ::listen(fd.get(), 1024) != 0) {
        error = "cannot listen on port " + std::to_string(port) + ": " + std::strerror(errno);
        return {};
    }
    return fd;
}

} // namespace

bool MixedListener::start(int port, bool allowLan, std::string& error) {
    stop();
    std::lock_guard lock(_mutex);
    Fd fd;
    if (allowLan) {
        fd = bindListener(AF_INET6, port, true, error);
    }
    if (!fd.valid()) {
        // Without LAN access, or where IPv6 is unavailable.
        fd = bindListener(AF_INET, port, allowLan, error);
    }
    if (!fd.valid()) {
        return false;
    }
    error.clear();
    _port = net::localAddress(fd.get()).second;
    _wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    _listen = std::move(fd);
    _running = true;
    _thread = std::thread(&MixedListener::acceptLoop, this, _listen.get(), _wake.get());
    return true;
}

void MixedListener::stop() {
    std::lock_guard lock(_mutex);
    if (!_thread.joinable()) {
        return;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(_wake.get(), &one, sizeof one);
    _thread.join();
    _listen.reset();
    _wake.reset();
    _running = false;
    _port = 0;
}

void MixedListener::acceptLoop(int listenFd, int wakeFd) {
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (io::retry([&] { return ::poll(fds, 2, -1); }) < 0) {
            return;
        }
        if (fds[1].revents) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EMFILE || errno == ENFILE) {
                    ::usleep(10000);
                }
                continue;
            }
            Engine* engine = &_engine;
            std::thread([engine, client] { serveMixedConnection(*engine, Fd(client)); }).detach();
        }
    }
}

namespace {

enum class DialFailure { rejected, unreachable };

struct Handshake {
    Inbound inbound;
    std::string forward; // plain HTTP: the rewritten request to send upstream
};

bool readName(int fd, std::string& out, size_t limit) {
    for (;;) {
        char c;
        if (!net::readExact(fd, &c, 1)) {
            return false;
        }
        if (c == '\0') {
            return true;
        }
        if (out.size() >= limit) {
            return false;
        }
        out += c;
    }
}

bool validHost(const std::string& host) {
    return !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return c > 0x20 && c < 0x7f && c != '/' && c != '@';
    });
}

bool socks5Handshake(int fd, Handshake& hs) {
    unsigned char head[2];
    if (!net::readExact(fd, head, 2) || head[1] == 0) {
        return false;
    }
    unsigned char methods[255];
    if (!net::readExact(fd, methods, head[1])) {
        return false;
    }
    if (std::find(methods, methods + head[1], 0) == methods + head[1]) {
        net::writeAll(fd, std::string("\x05\xff", 2));
        return false;
    }
    if (!net::writeAll(fd, std::string("\x05\x00", 2))) {
        return false;
    }
    unsigned char request[4];
    if (!net::readExact(fd, request, 4) || request[0] != 5) {
        return false;
    }
    auto fail = [fd](char code) {
        std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
        reply[1] = code;
        net::writeAll(fd, reply);
        return false;
    };
    char text[INET6_ADDRSTRLEN] = {};
    switch (request[3]) {
    case 1: {
        unsigned char a[4];
        if (!net::readExact(fd, a, 4)) {
            return false;
        }
        ::inet_ntop(AF_INET, a, text, sizeof text);
        hs.inbound.target.host = text;
        break;
    }
    case 4: {
        unsigned char a[16];
        if (!net::readExact(fd, a, 16)) {
            return false;
        }
        ::inet_ntop(AF_INET6, a, text, sizeof text);
        hs.inbound.target.host = text;
        break;
    }
    case 3: {
        unsigned char length = 0;
        if (!net::readExact(fd, &length, 1) || length == 0) {
            return false;
        }
        std::string name(length, '\0');
        if (!net::readExact(fd, name.data(), length)) {
            return false;
        }
        if (!validHost(name)) {
            return fail(0x04);
        }
        hs.inbound.target.host = name;
        break;
    }
    default:
        return fail(0x08);
    }
    unsigned char port[2];
    if (!net::readExact(fd, port, 2)) {
        return false;
    }
    hs.inbound.target.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
    if (request[1] != 1) {
        return fail(0x07); // only CONNECT
    }
    hs.inbound.type = "SOCKS5";
    return true;
}

bool socks4Handshake(int fd, Handshake& hs) {
    unsigned char head[8];
    if (!net::readExact(fd, head, 8)) {
        return false;
    }
    std::string user;
    if (!readName(fd, user, 255)) {
        return false;
    }
    hs.inbound.target.port = static_cast<uint16_t>(head[2] << 8 | head[3]);
    if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
        std::string name; // SOCKS4a: the host name follows the user id
        if (!readName(fd, name, 255) || !validHost(name)) {
            return false;
        }
        hs.inbound.target.host = name;
    } else {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, head + 4, text, sizeof text);
        hs.inbound.target.host = text;
    }
    if (head[1] != 1) {
        net::writeAll(fd, std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8));
        return false;
    }
    hs.inbound.type = "SOCKS4";
    return true;
}

void httpError(int fd, const std::string& status) {
    net::writeAll(fd, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

bool parseAuthority(const std::string& text, Target& target) {
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (!validHost(host) || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), ::isdigit)) {
        return false;
    }
    int value = std::stoi(port);
    if (value < 1 || value > 65535) {
        return false;
    }
    target.host = host;
    target.port = static_cast<uint16_t>(value);
    return true;
}

bool httpHandshake(int fd, Handshake& hs) {
    std::string head;
    std::string rest;
    if (!net::readHttpHead(fd, head, rest)) {
        httpError(fd, "400 Bad Request");
        return false;
    }
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t first = requestLine.find(' ');
    size_t second = first == std::string::npos ? std::string::npos : requestLine.find(' ', first + 1);
    if (second == std::string::npos || requestLine.compare(second + 1, 5, "HTTP/") != 0) {
        httpError(fd, "400 Bad Request");
        return false;
    }
    std::string method = requestLine.substr(0, first);
    std::string target = requestLine.substr(first + 1, second - first - 1);
    if (method == "CONNECT") {
        if (!parseAuthority(target, hs.inbound.target)) {
            httpError(fd, "400 Bad Request");
            return false;
        }
        hs.inbound.type = "HTTPS";
        if (!rest.empty()) {
            hs.forward = rest; // bytes the client sent early belong to the tunnel
        }
        return true;
    }
    auto url = Url::parse(target);
    if (!url || url->scheme != "http" || !validHost(url->host)) {
        httpError(fd, "400 Bad Request");
        return false;
    }
    hs.inbound.type = "HTTP";
    hs.inbound.target.host = url->host;
    hs.inbound.target.port = url->port;
    // Forward in origin form; one request per upstream connection.
    std::string forward = method + " " + url->path + " " + requestLine.substr(second + 1) + "\r\n";
    bool hasHost = false;
    size_t pos = lineEnd + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos || end == pos) {
            break;
        }
        std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        std::string name = line.substr(0, line.find(':'));
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
            name == "keep-alive") {
            continue;
        }
        hasHost = hasHost || name == "host";
        forward += line + "\r\n";
    }
    if (!hasHost) {
        forward += "Host: " + hs.inbound.target.text() + "\r\n";
    }
    forward += "Connection: close\r\n\r\n" + rest;
    hs.forward = std::move(forward);
    return true;
}

void replyFailure(int fd, const std::string& type, DialFailure failure) {
    if (type == "SOCKS5") {
        std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
        reply[1] = failure == DialFailure::rejected ? 0x02 : 0x04;
        net::writeAll(fd, reply);
    } else if (type == "SOCKS4") {
        net::writeAll(fd, std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8));
    } else {
        httpError(fd, failure == DialFailure::rejected ? "403 Forbidden" : "502 Bad Gateway");
    }
}

bool replySuccess(int fd, const std::string& type) {
    if (type == "SOCKS5") {
        return net::writeAll(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    }
    if (type == "SOCKS4") {
        return net::writeAll(fd, std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8));
    }
    if (type == "HTTPS") {
        return net::writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    }
    return true;
}

} // namespace

void serveMixedConnection(Engine& engine, Fd client) {
    // A client that stalls in its handshake is dropped after this long.
    net::setReceiveTimeout(client.get(), 15000);
    net::setNoDelay(client.get());
    unsigned char first = 0;
    ssize_t peeked = ::recv(client.get(), &first, 1, MSG_PEEK);
    if (peeked <= 0) {
        return;
    }
    Handshake hs;
    auto [sourceIp, sourcePort] = net::peerAddress(client.get());
    hs.inbound.sourceIp = sourceIp;
    hs.inbound.sourcePort = sourcePort;
    bool ok = false;
    if (first == 5) {
        ok = socks5Handshake(client.get(), hs);
    } else if (first == 4) {
        ok = socks4Handshake(client.get(), hs);
    } else if (std::isalpha(first)) {
        ok = httpHandshake(client.get(), hs);
    } else {
        engine.log("warning", "[Inbound] unknown protocol from " + sourceIp + ", connection closed");
        return;
    }
    if (!ok) {
        engine.log("debug", "[Inbound] handshake from " + sourceIp + " failed, connection closed");
        return;
    }
    const Inbound& in = hs.inbound;
    // This machine's loopback is never reached for a client, whatever the rules say: the
    // engine may run with more rights than the client, and local services trust loopback peers.
    if (engine.refusesTarget(in.target)) {
        engine.log("warning", "[TCP] " + sourceIp + " --> " + in.target.text() +
                                  " refused: this machine's loopback is not reachable through the proxy");
        replyFailure(client.get(), in.type, DialFailure::rejected);
        return;
    }
    auto runtime = engine.runtime();
    Route route = engine.route(*runtime, in);
    if (route.reject) {
        engine.log("info", "[TCP] " + sourceIp + " --> " + in.target.text() + " rejected by " + route.rule +
                               (route.rulePayload.empty() ? "" : "(" + route.rulePayload + ")"));
        engine.reportConnection(in, route, "");
        replyFailure(client.get(), in.type, DialFailure::rejected);
        return;
    }
    std::string error = route.error;
    Fd remote;
    bool refused = false;
    if (error.empty()) {
        remote = engine.dialForClient(route, in.target, error, refused);
    }
    if (refused) {
        engine.log("warning", "[TCP] " + sourceIp + " --> " + in.target.text() + " refused: " + error);
        replyFailure(client.get(), in.type, DialFailure::rejected);
        return;
    }
    if (!remote.valid()) {
        engine.log("warning", "[TCP] dial " +
                                  (route.chains.empty() ? std::string("DIRECT") : route.chains.back()) +
                                  " to " + in.target.text() + " failed: " + error);
        replyFailure(client.get(), in.type, DialFailure::unreachable);
        return;
    }
    if (!replySuccess(client.get(), in.type) ||
        (!hs.forward.empty() && !net::writeAll(remote.get(), hs.forward))) {
        return;
    }
    engine.countTraffic(hs.forward.size(), 0);
    engine.log("info", "[TCP] " + sourceIp + ":" + std::to_string(sourcePort) + " --> " + in.target.text() +
                           " match " + route.rule +
                           (route.rulePayload.empty() ? "" : "(" + route.rulePayload + ")") + " using " +
                           (route.chains.empty() ? std::string("DIRECT") : route.chains.front()));
    engine.reportConnection(in, route, net::peerAddress(remote.get()).first);
    uint64_t tunnel = engine.openTunnel(client.get(), remote.get());
    net::setReceiveTimeout(client.get(), 0);
    net::setReceiveTimeout(remote.get(), 0);
    relay(client.get(), remote.get(),
          [&engine](uint64_t up, uint64_t down) { engine.countTraffic(up, down); });
    engine.closeTunnel(tunnel);
}

} // namespace nuvora::engine
