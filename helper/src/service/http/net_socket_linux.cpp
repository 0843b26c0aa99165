/*
 * Implements the server's socket calls on Linux with IPv4 TCP, poll and a pipe. The listener, the
 * accepted sockets and both pipe ends are non-blocking, so a call that cannot proceed returns at
 * once and the waiting happens in poll: in pollReadable() for the event loop, and inside sendAll()
 * for a peer that is slow to read. Failures to listen or accept come back as errno values, which
 * classifyAcceptError() sorts for the accept loop.
 */
#include "service/http/net_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace nuvora::net {

namespace {

std::string addressText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

} // namespace

bool initialize() {
    return true;
}

Socket openListener(const std::string& host, int port, int& boundPort, int& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Takes only a dotted IPv4 address; a host name such as localhost fails with EINVAL, as
    // nothing is resolved.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        error = EINVAL;
        return invalidSocket;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return invalidSocket;
    }
    // Address reuse only, never SO_REUSEPORT: a second helper must fail to bind beside this one.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    socklen_t length = sizeof address;
    // getsockname overwrites `address`, so that a request for port 0 yields the port the kernel
    // chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved before close, which may change errno.
        error = errno;
        ::close(fd);
        return invalidSocket;
    }
    boundPort = ntohs(address.sin_port);
    error = 0;
    return fd;
}

Accepted acceptOne(Socket listener) {
    Accepted accepted;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        accepted.error = errno;
        return accepted;
    }
    sockaddr_in local{};
    length = sizeof local;
    if (peer.sin_family != AF_INET || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(fd);
        // Reported as an aborted connection, so that classifyAcceptError() answers skip and one
        // bad peer does not pause accepting.
        accepted.error = ECONNABORTED;
        return accepted;
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    accepted.socket = fd;
    accepted.connection = {addressText(peer), ntohs(peer.sin_port), addressText(local),
                           ntohs(local.sin_port)};
    return accepted;
}

AcceptFailure classifyAcceptError(int error) {
    switch (error) {
    case ECONNABORTED:
    case ECONNREFUSED:
    case ECONNRESET:
    case EPROTO:
    case EINTR:
    case EAGAIN:
        return AcceptFailure::skip;
    default:
        return AcceptFailure::pause;
    }
}

void closeSocket(Socket socket) {
    if (socket != invalidSocket)
        ::close(static_cast<int>(socket));
}

long receiveSome(Socket socket, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(socket), buffer, size, 0);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

bool sendAll(Socket socket, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(static_cast<int>(socket), data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // Reached only after a send that could not proceed, so a deadline already past still
        // allows one try. Truncation to whole milliseconds counts 0.9 ms left as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{static_cast<int>(socket), POLLOUT, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

bool pollReadable(std::vector<PollEntry>& entries, int timeoutMs) {
    std::vector<pollfd> fds(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        fds[i] = {static_cast<int>(entries[i].socket), POLLIN, 0};
    const int n = ::poll(fds.data(), fds.size(), timeoutMs);
    // An interrupted wait counts as success and leaves the `readable` flags as the caller set
    // them.
    if (n < 0)
        return errno == EINTR;
    // Nonzero revents also covers POLLERR and POLLHUP, so a broken connection gets read and its
    // failure is found there.
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i].readable = fds[i].revents != 0;
    return true;
}

Waker::Waker() {
    int fds[2];
    // On failure both ends stay invalidSocket, valid() is false and the server's bind() refuses to
    // start.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        _read = fds[0];
        _write = fds[1];
    }
}

Waker::~Waker() {
    closeSocket(_read);
    closeSocket(_write);
}

void Waker::wake() {
    const char byte = 1;
    // A full pipe is already a pending wake.
    [[maybe_unused]] const ssize_t ignored = ::write(static_cast<int>(_write), &byte, 1);
}

void Waker::drain() {
    char buffer[256];
    // The non-blocking read fails once the pipe is empty, which ends the loop instead of hanging
    // it.
    while (::read(static_cast<int>(_read), buffer, sizeof buffer) > 0) {
    }
}

} // namespace nuvora::net
