#include "core/mixed_listener.h"

#include "core/engine.h"
#include "core/http_fetch.h"
#include "core/io.h"
#include "core/relay.h"
#include "core/util.h"
#include "core/worker_pool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <utility>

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
    net::setNoDelay(fd.get()); // accepted clients inherit it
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

namespace {

// Connections being served now, over all listeners (a port change leaves the old
// ones running), and the most there may be: each holds two descriptors and,
// while bytes are in flight, up to two pipes.
std::atomic<size_t> activeConnections{0};

size_t connectionCap() {
    rlimit files{};
    size_t limit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        limit = static_cast<size_t>(files.rlim_cur);
    }
    constexpr size_t reservedForEngine = 64; // control, listeners, providers, health checks
    constexpr size_t most = 20000;
    return std::clamp(limit > reservedForEngine ? (limit - reservedForEngine) / 3 : 1, size_t{1}, most);
}

// How many accept loops wait for a descriptor; a connection that ends then writes
// `descriptorFreed`.
std::atomic<int> waitingForDescriptor{0};
int descriptorFreed() {
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void connectionEnded() {
    activeConnections.fetch_sub(1);
    if (waitingForDescriptor.load() > 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(descriptorFreed(), &one, sizeof one);
    }
}

// A descriptor kept for the moment the process has none: with it the pending
// client is accepted and closed at once instead of waiting in the backlog.
Fd reserveDescriptor() {
    return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

bool watch(int poller, int fd, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) == 0;
}

// Two waiting threads keep a client from waiting for a thread to wake, while the
// one serving the last client finishes; more would only wake for nothing.
constexpr size_t waitingThreads = 2;

} // namespace

// What one start() set up; the threads waiting for clients take turns at its
// slots, each of which watches the port (a client wakes one slot's thread only)
// and holds its own reserved descriptor.
struct MixedListener::Acceptors {
    struct Slot {
        Fd poller;
        Fd reserve;
        bool watchesPort = true; // else `descriptorFreed`, while no descriptor is reserved
        bool taken = false;
    };

    Acceptors(Engine& engine, Fd listenFd)
        : engine(engine)
        , listen(std::move(listenFd))
        , wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , cap(connectionCap()) {}

    bool prepare() {
        if (!wake.valid()) {
            return false;
        }
        for (Slot& slot : slots) {
            slot.poller.reset(::epoll_create1(EPOLL_CLOEXEC));
            // The stop signal stays readable, so that it reaches every slot.
            if (!slot.poller.valid() || !watch(slot.poller.get(), wake.get(), EPOLLIN) ||
                !watch(slot.poller.get(), listen.get(), EPOLLIN | EPOLLEXCLUSIVE)) {
                return false;
            }
            slot.reserve = reserveDescriptor();
        }
        return true;
    }

    // Waits for clients with `slot`, serving each one it takes; returns once it
    // holds no slot.
    static void run(const std::shared_ptr<Acceptors>& self, size_t slot);
    static bool startThread(const std::shared_ptr<Acceptors>& self, size_t slot) {
        return WorkerPool::connections().run([self, slot] { run(self, slot); });
    }
    // A slot watches `descriptorFreed` in place of the port while it has no descriptor reserved.
    void waitForDescriptor(Slot& slot);
    void watchPortAgain(Slot& slot);
    void leave(size_t slot) {
        std::lock_guard lock(mutex);
        slots[slot].taken = false;
        ended.notify_all();
    }

    Engine& engine;
    Fd listen;
    Fd wake;
    const size_t cap;
    std::atomic<bool> overCapLogged{false};
    std::mutex mutex;
    std::condition_variable ended;
    // Under `mutex`: the slots held by a thread, running or about to.
    std::array<Slot, waitingThreads> slots;
    bool stopped = false;

    size_t waiting() const {
        return static_cast<size_t>(
            std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.taken; }));
    }
};

void MixedListener::Acceptors::waitForDescriptor(Slot& slot) {
    waitingForDescriptor.fetch_add(1);
    ::epoll_ctl(slot.poller.get(), EPOLL_CTL_DEL, listen.get(), nullptr);
    watch(slot.poller.get(), descriptorFreed(), EPOLLIN);
    slot.watchesPort = false;
}

void MixedListener::Acceptors::watchPortAgain(Slot& slot) {
    ::epoll_ctl(slot.poller.get(), EPOLL_CTL_DEL, descriptorFreed(), nullptr);
    watch(slot.poller.get(), listen.get(), EPOLLIN | EPOLLEXCLUSIVE);
    slot.watchesPort = true;
    waitingForDescriptor.fetch_sub(1);
}

void MixedListener::Acceptors::run(const std::shared_ptr<Acceptors>& self, size_t slot) {
    Acceptors& a = *self;
    for (;;) {
        Slot& mine = a.slots[slot];
        // Without a reserved descriptor a pending client could be neither served
        // nor refused: wait for a connection to end instead of polling the port.
        if (!mine.reserve.valid()) {
            mine.reserve = reserveDescriptor();
        }
        if (mine.reserve.valid() != mine.watchesPort) {
            mine.reserve.valid() ? a.watchPortAgain(mine) : a.waitForDescriptor(mine);
        }
        epoll_event events[2];
        const int n = io::retry([&] { return ::epoll_wait(mine.poller.get(), events, 2, -1); });
        bool stop = n < 0;
        bool portReady = false;
        for (int i = 0; i < n; ++i) {
            stop = stop || events[i].data.fd == a.wake.get();
            portReady = portReady || events[i].data.fd == a.listen.get();
            if (events[i].data.fd == descriptorFreed()) {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t r = ::read(descriptorFreed(), &count, sizeof count);
            }
        }
        if (stop) {
            if (!mine.watchesPort) {
                waitingForDescriptor.fetch_sub(1);
                mine.watchesPort = true;
            }
            a.leave(slot);
            return;
        }
        if (!portReady) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        Fd client(::accept4(a.listen.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                            SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client.valid()) {
            if (errno == EMFILE || errno == ENFILE) {
                mine.reserve.reset();
                Fd refused(::accept4(a.listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
                a.engine.log("warning", "[Inbound] out of file descriptors, a client was refused");
            }
            continue; // also when another thread took the client first
        }
        if (activeConnections.load() >= a.cap) {
            if (!a.overCapLogged.exchange(true)) {
                a.engine.log("warning", "[Inbound] " + std::to_string(a.cap) +
                                            " connections are open, further clients are refused");
            }
            continue; // closed at once: the client is refused, not left waiting
        }
        a.overCapLogged = false;
        bool last = false;
        {
            std::lock_guard lock(a.mutex);
            last = a.waiting() == 1;
            if (!last) {
                mine.taken = false;
            }
        }
        // The last waiting thread hands its slot on before serving, so that
        // accepting never pauses for a handshake.
        if (last && !startThread(self, slot)) {
            a.engine.log("warning", "[Inbound] no thread for a new connection, the client was refused");
            continue;
        }
        activeConnections.fetch_add(1);
        serveMixedConnection(a.engine, std::move(client), peer, &connectionEnded);
        // Back to waiting, in a free slot, unless enough threads wait or the listener stopped.
        std::lock_guard lock(a.mutex);
        auto free = std::find_if(a.slots.begin(), a.slots.end(), [](const Slot& s) { return !s.taken; });
        if (a.stopped || free == a.slots.end()) {
            return;
        }
        free->taken = true;
        slot = static_cast<size_t>(free - a.slots.begin());
    }
}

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
    const int boundPort = net::localAddress(fd.get()).second;
    descriptorFreed(); // made now, while descriptors are to be had
    auto acceptors = std::make_shared<Acceptors>(_engine, std::move(fd));
    acceptors->slots[0].taken = true;
    if (!acceptors->prepare() || !Acceptors::startThread(acceptors, 0)) {
        error = "cannot start the accept thread";
        return false;
    }
    error.clear();
    _acceptors = std::move(acceptors);
    _port = boundPort;
    _running = true;
    return true;
}

void MixedListener::stop() {
    std::lock_guard lock(_mutex);
    if (!_acceptors) {
        return;
    }
    Acceptors& a = *_acceptors;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(a.wake.get(), &one, sizeof one);
    {
        std::unique_lock waiting(a.mutex);
        a.stopped = true;
        a.ended.wait(waiting, [&a] { return a.waiting() == 0; });
    }
    // No thread waits on them now, and none will again.
    a.listen.reset();
    for (auto& slot : a.slots) {
        slot.poller.reset();
        slot.reserve.reset();
    }
    a.wake.reset();
    _acceptors.reset();
    _running = false;
    _port = 0;
}

namespace {

// The whole of a client's handshake, from its first byte to its request.
constexpr long long handshakeDeadlineMs = 10000;

enum class DialFailure { rejected, unreachable };

struct Handshake {
    Inbound inbound;
    std::string forward; // to send upstream first: the rewritten request, or the client's early bytes
};

// Waits for a non-blocking socket until the deadline; false once it has passed.
bool waitUntil(int fd, short events, long long deadline) {
    for (;;) {
        long long left = deadline - nowMs();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

bool sendBefore(int fd, const std::string& data, long long deadline) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!waitUntil(fd, POLLOUT, deadline)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// A mixed-port client during set-up: its bytes are read ahead into a buffer (a
// SOCKS5 greeting and request that come together take one read), and the whole
// handshake has one deadline, however the client spreads its bytes.
class Client final {
public:
    Client(int fd, long long deadlineMs)
        : _fd(fd)
        , _deadline(deadlineMs) {}

    int fd() const { return _fd; }

    // Waits until `n` bytes are buffered; false on end of stream, error or the deadline.
    bool need(size_t n) {
        while (_buffer.size() - _pos < n) {
            if (!fill()) {
                return false;
            }
        }
        return true;
    }
    const unsigned char* peek() const {
        return reinterpret_cast<const unsigned char*>(_buffer.data()) + _pos;
    }
    bool take(void* out, size_t n) {
        if (!need(n)) {
            return false;
        }
        std::memcpy(out, _buffer.data() + _pos, n);
        _pos += n;
        return true;
    }
    // Up to and including the blank line ending an HTTP header block, at most `limit` bytes.
    bool takeHttpHead(std::string& head, size_t limit = 65536) {
        size_t searched = _pos;
        for (;;) {
            size_t end = _buffer.find("\r\n\r\n", searched);
            if (end != std::string::npos) {
                head = _buffer.substr(_pos, end + 4 - _pos);
                _pos = end + 4;
                return true;
            }
            if (_buffer.size() - _pos > limit) {
                return false;
            }
            searched = std::max(_pos, _buffer.size() < 3 ? size_t{0} : _buffer.size() - 3);
            if (!fill()) {
                return false;
            }
        }
    }
    // The bytes read past the handshake: the client's first bytes for the tunnel.
    std::string rest() const { return _buffer.substr(_pos); }

    // Writes all of `data` before the deadline.
    bool send(const std::string& data) const { return sendBefore(_fd, data, _deadline); }

private:
    bool fill() {
        char chunk[4096];
        for (;;) {
            ssize_t n = ::recv(_fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                _buffer.append(chunk, static_cast<size_t>(n));
                return true;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                return false;
            }
            if (!waitUntil(_fd, POLLIN, _deadline)) {
                return false;
            }
        }
    }

    int _fd;
    long long _deadline;
    std::string _buffer;
    size_t _pos = 0;
};

bool readName(Client& client, std::string& out, size_t limit) {
    for (;;) {
        char c;
        if (!client.take(&c, 1)) {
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

bool socks5Handshake(Client& client, Handshake& hs) {
    unsigned char head[2];
    if (!client.take(head, 2) || head[1] == 0) {
        return false;
    }
    unsigned char methods[255];
    if (!client.take(methods, head[1])) {
        return false;
    }
    if (std::find(methods, methods + head[1], 0) == methods + head[1]) {
        client.send(std::string("\x05\xff", 2));
        return false;
    }
    if (!client.send(std::string("\x05\x00", 2))) {
        return false;
    }
    unsigned char request[4];
    if (!client.take(request, 4) || request[0] != 5) {
        return false;
    }
    auto fail = [&client](char code) {
        std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
        reply[1] = code;
        client.send(reply);
        return false;
    };
    char text[INET6_ADDRSTRLEN] = {};
    switch (request[3]) {
    case 1: {
        unsigned char a[4];
        if (!client.take(a, 4)) {
            return false;
        }
        ::inet_ntop(AF_INET, a, text, sizeof text);
        hs.inbound.target.host = text;
        break;
    }
    case 4: {
        unsigned char a[16];
        if (!client.take(a, 16)) {
            return false;
        }
        ::inet_ntop(AF_INET6, a, text, sizeof text);
        hs.inbound.target.host = text;
        break;
    }
    case 3: {
        unsigned char length = 0;
        if (!client.take(&length, 1) || length == 0) {
            return false;
        }
        std::string name(length, '\0');
        if (!client.take(name.data(), length)) {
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
    if (!client.take(port, 2)) {
        return false;
    }
    hs.inbound.target.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
    if (request[1] != 1) {
        return fail(0x07); // only CONNECT
    }
    hs.inbound.type = "SOCKS5";
    hs.forward = client.rest(); // bytes the client sent early belong to the tunnel
    return true;
}

bool socks4Handshake(Client& client, Handshake& hs) {
    unsigned char head[8];
    if (!client.take(head, 8)) {
        return false;
    }
    std::string user;
    if (!readName(client, user, 255)) {
        return false;
    }
    hs.inbound.target.port = static_cast<uint16_t>(head[2] << 8 | head[3]);
    if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
        std::string name; // SOCKS4a: the host name follows the user id
        if (!readName(client, name, 255) || !validHost(name)) {
            return false;
        }
        hs.inbound.target.host = name;
    } else {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, head + 4, text, sizeof text);
        hs.inbound.target.host = text;
    }
    if (head[1] != 1) {
        client.send(std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8));
        return false;
    }
    hs.inbound.type = "SOCKS4";
    hs.forward = client.rest();
    return true;
}

void httpError(Client& client, const std::string& status) {
    client.send("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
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

bool httpHandshake(Client& client, Handshake& hs) {
    std::string head;
    if (!client.takeHttpHead(head)) {
        httpError(client, "400 Bad Request");
        return false;
    }
    const std::string rest = client.rest();
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t first = requestLine.find(' ');
    size_t second = first == std::string::npos ? std::string::npos : requestLine.find(' ', first + 1);
    if (second == std::string::npos || requestLine.compare(second + 1, 5, "HTTP/") != 0) {
        httpError(client, "400 Bad Request");
        return false;
    }
    std::string method = requestLine.substr(0, first);
    std::string target = requestLine.substr(first + 1, second - first - 1);
    if (method == "CONNECT") {
        if (!parseAuthority(target, hs.inbound.target)) {
            httpError(client, "400 Bad Request");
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
        httpError(client, "400 Bad Request");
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

// Replies after dialling, which has its own time limit, get a short one of their own.
constexpr int replyMs = 5000;

void replyFailure(int fd, const std::string& type, DialFailure failure) {
    const long long deadline = nowMs() + replyMs;
    if (type == "SOCKS5") {
        std::string reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
        reply[1] = failure == DialFailure::rejected ? 0x02 : 0x04;
        sendBefore(fd, reply, deadline);
    } else if (type == "SOCKS4") {
        sendBefore(fd, std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8), deadline);
    } else {
        sendBefore(fd,
                   "HTTP/1.1 " +
                       std::string(failure == DialFailure::rejected ? "403 Forbidden" : "502 Bad Gateway") +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                   deadline);
    }
}

bool replySuccess(int fd, const std::string& type) {
    const long long deadline = nowMs() + replyMs;
    if (type == "SOCKS5") {
        return sendBefore(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10), deadline);
    }
    if (type == "SOCKS4") {
        return sendBefore(fd, std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8), deadline);
    }
    if (type == "HTTPS") {
        return sendBefore(fd, "HTTP/1.1 200 Connection established\r\n\r\n", deadline);
    }
    return true;
}

} // namespace

namespace {

// Calls `ended` when the connection is over: on return from set-up, or when its
// tunnel's loop has closed both sockets.
struct EndOfConnection {
    std::function<void()> ended;
    ~EndOfConnection() {
        if (ended) {
            ended();
        }
    }
};

// An established tunnel as its relay loop reports it to the engine.
class TunnelPeer final : public RelayPeer {
public:
    TunnelPeer(Engine& engine, uint64_t id, std::function<void()> ended)
        : _engine(engine)
        , _id(id)
        , _end{std::move(ended)} {}

    void moved(uint64_t up, uint64_t down) override { _engine.countTraffic(up, down); }
    // Before the sockets close, so that closing all tunnels never meets a reused descriptor.
    void closing() override { _engine.closeTunnel(_id); }

private:
    Engine& _engine;
    uint64_t _id;
    EndOfConnection _end;
};

} // namespace

void serveMixedConnection(Engine& engine, Fd socket, const sockaddr_storage& peer,
                          std::function<void()> ended) {
    EndOfConnection end{std::move(ended)};
    Client client(socket.get(), nowMs() + handshakeDeadlineMs);
    if (!client.need(1)) {
        return;
    }
    const unsigned char first = client.peek()[0];
    Handshake hs;
    auto [sourceIp, sourcePort] = net::fromSockaddr(peer);
    hs.inbound.sourceIp = sourceIp;
    hs.inbound.sourcePort = sourcePort;
    bool ok = false;
    if (first == 5) {
        ok = socks5Handshake(client, hs);
    } else if (first == 4) {
        ok = socks4Handshake(client, hs);
    } else if (std::isalpha(first)) {
        ok = httpHandshake(client, hs);
    } else {
        engine.log("warning", "[Inbound] unknown protocol from " + sourceIp + ", connection closed");
        return;
    }
    if (!ok) {
        engine.log("debug", "[Inbound] handshake from " + sourceIp + " failed, connection closed");
        return;
    }
    const int fd = socket.get();
    const Inbound& in = hs.inbound;
    // This machine's loopback is never reached for a client, whatever the rules say: the
    // engine may run with more rights than the client, and local services trust loopback peers.
    if (engine.refusesTarget(in.target)) {
        engine.log("warning", "[TCP] " + sourceIp + " --> " + in.target.text() +
                                  " refused: this machine's loopback is not reachable through the proxy");
        replyFailure(fd, in.type, DialFailure::rejected);
        return;
    }
    auto runtime = engine.runtime();
    Route route = engine.route(*runtime, in);
    if (route.reject) {
        engine.log("info", "[TCP] " + sourceIp + " --> " + in.target.text() + " rejected by " + route.rule +
                               (route.rulePayload.empty() ? "" : "(" + route.rulePayload + ")"));
        engine.reportConnection(in, route, "");
        replyFailure(fd, in.type, DialFailure::rejected);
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
        replyFailure(fd, in.type, DialFailure::rejected);
        return;
    }
    if (!remote.valid()) {
        engine.log("warning", "[TCP] dial " +
                                  (route.chains.empty() ? std::string("DIRECT") : route.chains.back()) +
                                  " to " + in.target.text() + " failed: " + error);
        replyFailure(fd, in.type, DialFailure::unreachable);
        return;
    }
    if (!replySuccess(fd, in.type) ||
        (!hs.forward.empty() && !sendBefore(remote.get(), hs.forward, nowMs() + replyMs))) {
        return;
    }
    engine.countTraffic(hs.forward.size(), 0);
    engine.log("info", "[TCP] " + sourceIp + ":" + std::to_string(sourcePort) + " --> " + in.target.text() +
                           " match " + route.rule +
                           (route.rulePayload.empty() ? "" : "(" + route.rulePayload + ")") + " using " +
                           (route.chains.empty() ? std::string("DIRECT") : route.chains.front()));
    engine.reportConnection(in, route, net::peerAddress(remote.get()).first);
    net::setReceiveTimeout(remote.get(), 0); // set for a proxy chain's handshakes
    uint64_t tunnel = engine.openTunnel(fd, remote.get());
    // From here a loop thread owns the pair; this thread serves the next handshake.
    relayOnLoop(std::move(socket), std::move(remote),
                std::make_unique<TunnelPeer>(engine, tunnel, std::exchange(end.ended, nullptr)));
}

} // namespace nuvora::engine
