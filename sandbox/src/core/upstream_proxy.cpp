/*
 * Accepts clients on one listening thread and serves each on a detached thread of its own,
 * speaking SOCKS5 or HTTP as the options say. Both handshakes check the credentials before
 * connectTo opens the destination, and both end in relay, which copies bytes in each direction
 * until the two sides finish, one fails, the tunnel stays idle too long or the proxy stops. _mutex
 * guards the counters, the set of client sockets and the number of active threads. stop depends on
 * these: it ends the acceptor first, then cuts the clients and waits for the number to reach zero.
 */
#include "core/upstream_proxy.h"

#include "core/crypto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace nuvora::sandbox {

namespace {

// Limits one wait, not a whole message: each piece that arrives or is accepted starts the time
// again.
constexpr int ioTimeoutMs = 10000;
// Reached in relay after 300 quiet one-second polls in a row.
constexpr int idleLimitMs = 300000;
// Tested before each read of up to 4096 bytes, so serveHttp can hold at most 16384 + 4096 = 20480
// bytes.
constexpr std::size_t maxHeaderBytes = 16 * 1024;
// Bounds the destination list in the stats; the tunnel counter itself goes on counting.
constexpr std::size_t recentDestinations = 64;

// Waits until `fd` is ready for `events`; false on timeout or error.
bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // A hang-up or socket error counts as ready, so that the caller's next recv, send or
        // getsockopt reports what happened instead of waiting out the timeout.
        return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
    }
}

// Loops because a stream socket may hand over fewer bytes than asked for. False on timeout, error
// or a peer that closes early, and the buffer may then be partly filled. A size of zero succeeds
// without touching the socket, which lets an empty SOCKS user name or password through to the
// comparison.
bool readExact(int fd, void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        if (!waitFor(fd, POLLIN, ioTimeoutMs)) {
            return false;
        }
        const ssize_t n = ::recv(fd, out + done, size - done, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Works on blocking and non-blocking sockets alike: when a non-blocking send buffer is full, it
// waits for room and tries again. On false, part of the data may already have been sent, so
// callers give the connection up.
bool writeAll(int fd, const void* buffer, std::size_t size) {
    const auto* data = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
        // default ends the whole process.
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN && waitFor(fd, POLLOUT, ioTimeoutMs)) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeText(int fd, const std::string& text) {
    return writeAll(fd, text.data(), text.size());
}

bool isLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* a4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(a4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr)) {
            return true;
        }
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
            return a6->sin6_addr.s6_addr[12] == 127;
        }
    }
    return false;
}

// Connects with a time limit; -1 on failure.
int connectWithin(const sockaddr* address, socklen_t length, int timeoutMs) {
    // Non-blocking, so that connect returns at once and the wait can be limited. The returned
    // socket stays non-blocking, which writeAll and relay allow for.
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, timeoutMs)) {
            ::close(fd);
            return -1;
        }
        // Being writable only means that the attempt has ended. SO_ERROR tells whether it
        // succeeded.
        int error = 0;
        socklen_t size = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// Changes ASCII letters only, so the result does not depend on the locale; enough for header names
// and URL schemes.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// "host:port", "[v6]:port"; the default port when none is given.
bool splitHostPort(const std::string& text, uint16_t defaultPort, std::string& host, uint16_t& port) {
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) {
            return false;
        }
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                return false;
            }
            portText = text.substr(close + 2);
        }
    } else {
        const auto colon = text.rfind(':');
        host = colon == std::string::npos ? text : text.substr(0, colon);
        if (colon != std::string::npos) {
            portText = text.substr(colon + 1);
        }
    }
    if (host.empty()) {
        return false;
    }
    // A missing port and an empty one, as in "host:", are treated alike. A default of 0 makes the
    // port mandatory.
    if (portText.empty()) {
        port = defaultPort;
        return defaultPort != 0;
    }
    // At most five digits reach stol, so it can neither throw nor overflow; 99999 is left for the
    // range check below.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long value = std::stol(portText);
    if (value < 1 || value > 65535) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

UpstreamProxy::UpstreamProxy(Options options)
    : _options(std::move(options)) {}

// The threads use this object through their captured pointer, so destruction has to wait until
// they are done.
UpstreamProxy::~UpstreamProxy() {
    stop();
}

bool UpstreamProxy::start(std::string& error) {
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_listener < 0) {
        error = std::strerror(errno);
        return false;
    }
    const int on = 1;
    ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(_options.port);
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(_listener, 64) != 0) {
        // The message is built before close, which could overwrite errno.
        error = "proxy port " + std::to_string(_options.port) + ": " + std::strerror(errno);
        ::close(_listener);
        // Marks the proxy as not running, so that a later stop does nothing.
        _listener = -1;
        return false;
    }
    // Reads the address back because with port 0 the system picks the port, and port() must report
    // the real one.
    socklen_t size = sizeof(address);
    ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &size);
    _port = ntohs(address.sin_port);
    _acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

// The order matters. The acceptor is joined before the listener is closed, so it never polls a
// descriptor number that has been given to something else. Clients are cut only after that, when
// no new one can be added to the set.
void UpstreamProxy::stop() {
    // Covers a proxy that never started, failed to start or was already stopped, so the destructor
    // may call this again.
    if (_listener < 0) {
        return;
    }
    _stopping = true;
    ::shutdown(_listener, SHUT_RDWR);
    if (_acceptor.joinable()) {
        _acceptor.join();
    }
    ::close(_listener);
    _listener = -1;
    std::unique_lock lock(_mutex);
    // Shutting a socket down wakes a thread blocked on it but leaves closing to that thread, which
    // owns the descriptor.
    for (int client : _clients) {
        ::shutdown(client, SHUT_RDWR);
    }
    // The wait releases the mutex, which each serving thread needs to sign off.
    _idle.wait(lock, [this] { return _active == 0; });
}

UpstreamProxy::Stats UpstreamProxy::stats() const {
    std::lock_guard lock(_mutex);
    return _stats;
}

void UpstreamProxy::acceptLoop() {
    while (!_stopping) {
        // The timeout makes the loop look at _stopping at least about once a second, even if
        // nothing wakes the poll.
        if (!waitFor(_listener, POLLIN, 1000)) {
            continue;
        }
        const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) {
                continue;
            }
            if (_stopping) {
                break;
            }
            continue;
        }
        {
            std::lock_guard lock(_mutex);
            // Counted before the thread exists; otherwise stop could see zero while a client is
            // still about to be served.
            ++_active;
            _clients.insert(client);
        }
        std::thread([this, client] {
            serve(client);
            // Removing and closing happen under one lock, so stop cannot shut down a number that
            // has been closed and reused. Notifying under the lock also keeps stop from returning,
            // and _idle from being destroyed, before the call is done.
            std::lock_guard lock(_mutex);
            _clients.erase(client);
            ::close(client);
            --_active;
            _idle.notify_all();
        }).detach();
    }
}

void UpstreamProxy::serve(int client) {
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (_options.kind == Kind::Socks5) {
        serveSocks(client);
    } else {
        serveHttp(client);
    }
}

// Runs the handshake in fixed order: method choice, user name and password, request, reply. Each
// read takes exactly the bytes of its field, so anything the client sends early stays in the
// socket for relay. The caller closes the client, so a plain return ends the connection.
void UpstreamProxy::serveSocks(int client) {
    unsigned char head[2];
    if (!readExact(client, head, 2) || head[0] != 5 || head[1] == 0) {
        return;
    }
    // The count is a single byte, so 255 entries hold the longest possible list.
    unsigned char methods[255];
    if (!readExact(client, methods, head[1])) {
        return;
    }
    bool offersPassword = false;
    for (int i = 0; i < head[1]; ++i) {
        offersPassword = offersPassword || methods[i] == 2;
    }
    if (!offersPassword) {
        // 0xff tells the client that none of its methods is accepted. Method 2, user name and
        // password, is required even if the client offers to go without.
        const unsigned char none[2] = {5, 0xff};
        writeAll(client, none, 2);
        noteAuthFailure();
        return;
    }
    const unsigned char choose[2] = {5, 2};
    if (!writeAll(client, choose, 2)) {
        return;
    }
    // RFC 1929 username and password.
    unsigned char version = 0;
    unsigned char length = 0;
    std::string user;
    std::string pass;
    if (!readExact(client, &version, 1) || version != 1 || !readExact(client, &length, 1)) {
        return;
    }
    user.resize(length);
    if (!readExact(client, user.data(), length) || !readExact(client, &length, 1)) {
        return;
    }
    pass.resize(length);
    if (!readExact(client, pass.data(), length)) {
        return;
    }
    const bool authorised =
        constantTimeEquals(user, _options.username) && constantTimeEquals(pass, _options.password);
    // Zero means success here; any other status means failure.
    const unsigned char status[2] = {1, static_cast<unsigned char>(authorised ? 0 : 1)};
    writeAll(client, status, 2);
    if (!authorised) {
        noteAuthFailure();
        return;
    }
    // Version, command, a reserved byte and the address type. The type decides how many address
    // bytes follow.
    unsigned char request[4];
    if (!readExact(client, request, 4) || request[0] != 5) {
        return;
    }
    auto reply = [client](unsigned char code) {
        const unsigned char out[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
        return writeAll(client, out, sizeof(out));
    };
    std::string host;
    if (request[3] == 1) {
        unsigned char a[4];
        if (!readExact(client, a, 4)) {
            return;
        }
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, a, text, sizeof(text));
        host = text;
    } else if (request[3] == 3) {
        unsigned char size = 0;
        if (!readExact(client, &size, 1)) {
            return;
        }
        host.resize(size);
        if (!readExact(client, host.data(), size)) {
            return;
        }
    } else if (request[3] == 4) {
        unsigned char a[16];
        if (!readExact(client, a, 16)) {
            return;
        }
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, a, text, sizeof(text));
        host = text;
    } else {
        reply(8); // address type not supported
        return;
    }
    unsigned char portBytes[2];
    if (!readExact(client, portBytes, 2)) {
        return;
    }
    // The port comes high byte first: 0x1f 0x90 gives 31 * 256 + 144 = 8080.
    const auto port = static_cast<uint16_t>((portBytes[0] << 8) | portBytes[1]);
    if (request[1] != 1) {
        reply(7); // only CONNECT
        return;
    }
    const int upstream = connectTo(host, port);
    if (upstream < 0) {
        // connectTo returns -1 for every cause, so the mode picks the code: 5 is connection
        // refused, 2 is not allowed by the rules.
        reply(_options.allowRemote ? 5 : 2);
        return;
    }
    if (reply(0)) {
        noteTunnel(host, port);
        relay(client, upstream, {});
    }
    ::close(upstream);
}

// Handles one request per connection. CONNECT is answered here and then tunnelled; any other
// method is rewritten from absolute form to origin form and sent on, and the origin's answer comes
// back through relay.
void UpstreamProxy::serveHttp(int client) {
    std::string data;
    std::size_t headerEnd = std::string::npos;
    char buffer[4096];
    while (headerEnd == std::string::npos) {
        if (data.size() > maxHeaderBytes || !waitFor(client, POLLIN, ioTimeoutMs)) {
            return;
        }
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return;
        }
        data.append(buffer, static_cast<std::size_t>(n));
        headerEnd = data.find("\r\n\r\n");
    }
    const std::string head = data.substr(0, headerEnd + 4);
    // Bytes read past the headers, such as the start of a body, are already out of the socket, so
    // relay has to send them first.
    const std::string rest = data.substr(headerEnd + 4);
    const auto lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto lastSpace = requestLine.rfind(' ');
    // Two separate spaces are needed to split off method, target and version.
    if (firstSpace == std::string::npos || lastSpace == firstSpace) {
        writeText(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const std::string method = requestLine.substr(0, firstSpace);
    const std::string target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string version = requestLine.substr(lastSpace + 1);

    // Header lines after the request line, Proxy-* removed for the origin.
    std::string forwarded;
    std::optional<std::string> credentials;
    std::size_t at = lineEnd + 2;
    // The last two bytes are the blank line's CRLF, which is not a header. For "GET / HTTP/1.1"
    // without headers the head is 18 bytes and the position starts at 16, so the loop does not
    // run.
    while (at < head.size() - 2) {
        const auto end = head.find("\r\n", at);
        const std::string line = head.substr(at, end - at);
        at = end + 2;
        const auto colon = line.find(':');
        const std::string name = lower(line.substr(0, colon));
        if (name == "proxy-authorization") {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // The scheme matches in any letter case. "Basic dTpw" leaves "dTpw", which decodes to
            // "u:p".
            if (lower(value.substr(0, 6)) == "basic ") {
                credentials = value.substr(6);
            }
            continue;
        }
        // Dropped because these headers concern only the client's own connection; the forwarded
        // request gets its own Connection line.
        if (name == "proxy-connection" || name == "connection") {
            continue;
        }
        forwarded += line + "\r\n";
    }
    std::string decoded;
    const bool authorised = credentials && base64Decode(*credentials, decoded) &&
                            constantTimeEquals(decoded, _options.username + ":" + _options.password);
    if (!authorised) {
        noteAuthFailure();
        writeText(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                          "realm=\"sandbox\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    std::string host;
    uint16_t port = 0;
    std::string originTarget;
    if (method == "CONNECT") {
        if (!splitHostPort(target, 0, host, port)) {
            writeText(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
    } else {
        if (lower(target.substr(0, 7)) != "http://") {
            writeText(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const auto slash = target.find('/', 7);
        const std::string authority =
            target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
        originTarget = slash == std::string::npos ? "/" : target.substr(slash);
        if (!splitHostPort(authority, 80, host, port)) {
            writeText(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
    }
    const int upstream = connectTo(host, port);
    if (upstream < 0) {
        writeText(client, std::string("HTTP/1.1 ") +
                              (_options.allowRemote ? "502 Bad Gateway" : "403 Forbidden") +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    bool ready = false;
    if (method == "CONNECT") {
        ready = writeText(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
        // Only this first request is parsed and rewritten, so the origin is asked to close after
        // its answer instead of waiting for another.
        ready = writeText(upstream, method + " " + originTarget + " " + version + "\r\n" + forwarded +
                                        "Connection: close\r\n\r\n");
    }
    if (ready) {
        noteTunnel(host, port);
        relay(client, upstream, rest);
    }
    ::close(upstream);
}

// Counts one refusal per call, whether the name does not resolve, no address is allowed or none
// answers. On success the caller owns the socket and must close it.
int UpstreamProxy::connectTo(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        noteRefused();
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        // Judges the resolved address, not the name, and connects to that same address. A name
        // with both kinds of address is still reached through its loopback one.
        if (!_options.allowRemote && !isLoopback(a->ai_addr)) {
            continue;
        }
        // Each address gets its own five seconds, and the loop stops at the first that connects.
        fd = connectWithin(a->ai_addr, a->ai_addrlen, 5000);
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        noteRefused();
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

// Copies until both directions have ended. It closes neither socket: upstream belongs to the
// caller and the client to its serving thread.
void UpstreamProxy::relay(int client, int upstream, const std::string& pending) {
    if (!pending.empty() && !writeAll(upstream, pending.data(), pending.size())) {
        return;
    }
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    ::fcntl(upstream, F_SETFL, ::fcntl(upstream, F_GETFL) | O_NONBLOCK);
    bool clientOpen = true;
    bool upstreamOpen = true;
    int idleMs = 0;
    char buffer[16384];
    while ((clientOpen || upstreamOpen) && !_stopping && idleMs < idleLimitMs) {
        pollfd fds[2] = {{client, static_cast<short>(clientOpen ? POLLIN : 0), 0},
                         {upstream, static_cast<short>(upstreamOpen ? POLLIN : 0), 0}};
        // Wakes each second so that _stopping and the idle limit are checked on a silent tunnel
        // too.
        const int r = ::poll(fds, 2, 1000);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (r == 0) {
            idleMs += 1000;
            continue;
        }
        // Traffic in either direction keeps the whole tunnel alive.
        idleMs = 0;
        for (int i = 0; i < 2; ++i) {
            // A hang-up or error is also passed to recv, which first hands over data still queued
            // and then reports the end.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            const int from = i == 0 ? client : upstream;
            const int to = i == 0 ? upstream : client;
            const ssize_t n = ::recv(from, buffer, sizeof(buffer), 0);
            if (n > 0) {
                if (!writeAll(to, buffer, static_cast<std::size_t>(n))) {
                    return;
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // One side finished: pass the end on and keep the other direction going.
                ::shutdown(to, SHUT_WR);
                (i == 0 ? clientOpen : upstreamOpen) = false;
                // A clean end closes one direction only; a receive error ends the tunnel.
                if (n < 0) {
                    return;
                }
            }
        }
    }
}

void UpstreamProxy::noteTunnel(const std::string& host, uint16_t port) {
    std::lock_guard lock(_mutex);
    ++_stats.tunnels;
    _stats.destinations.push_back(host + ":" + std::to_string(port));
    // The newest entry is at the back, so the one dropped at the front is the oldest.
    if (_stats.destinations.size() > recentDestinations) {
        _stats.destinations.pop_front();
    }
}

void UpstreamProxy::noteRefused() {
    std::lock_guard lock(_mutex);
    ++_stats.refused;
}

void UpstreamProxy::noteAuthFailure() {
    std::lock_guard lock(_mutex);
    ++_stats.authFailures;
}

} // namespace nuvora::sandbox
