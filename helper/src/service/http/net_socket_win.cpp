// Windows: Winsock behind the server's socket calls.
#include "service/http/net_socket.h"

// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>

namespace nuvora::net {

namespace {

SOCKET raw(Socket socket) {
    // invalidSocket (-1) becomes INVALID_SOCKET, whose bits are all ones.
    return static_cast<SOCKET>(socket);
}

std::string addressText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    InetNtopA(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

// The event loop serves its connections from one thread, so a single blocking recv would hold up
// the others.
bool makeNonBlocking(SOCKET socket) {
    u_long yes = 1;
    return ioctlsocket(socket, FIONBIO, &yes) == 0;
}

// Sockets are not inherited unless asked for; a started child must never get one.
void keepFromChildren(SOCKET socket) {
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

} // namespace

bool initialize() {
    // The static runs WSAStartup once, even with several threads calling, and keeps the result: a
    // failed start is not tried again.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

Socket openListener(const std::string& host, int port, int& boundPort, int& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    if (InetPtonA(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        error = WSAEINVAL;
        return invalidSocket;
    }
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = WSAGetLastError();
        return invalidSocket;
    }
    // Exclusive use: a second helper must fail to bind beside this one.
    BOOL yes = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    int length = sizeof address;
    // The chain stops at the first failure, so the error read below belongs to that call.
    // getsockname replaces a requested port 0 with the assigned one.
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 128) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 || !makeNonBlocking(s)) {
        error = WSAGetLastError();
        closesocket(s);
        return invalidSocket;
    }
    boundPort = ntohs(address.sin_port);
    error = 0;
    return static_cast<Socket>(s);
}

Accepted acceptOne(Socket listener) {
    Accepted accepted;
    sockaddr_in peer{};
    int length = sizeof peer;
    const SOCKET s = accept(raw(listener), reinterpret_cast<sockaddr*>(&peer), &length);
    if (s == INVALID_SOCKET) {
        accepted.error = WSAGetLastError();
        return accepted;
    }
    // Winsock's accept has no flag for this, unlike WSASocketW, so it takes a separate call.
    keepFromChildren(s);
    sockaddr_in local{};
    length = sizeof local;
    if (peer.sin_family != AF_INET || getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        !makeNonBlocking(s)) {
        closesocket(s);
        // Falls among the skip errors, so a peer lost between accept and getsockname does not
        // pause accepting.
        accepted.error = WSAECONNABORTED;
        return accepted;
    }
    BOOL yes = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
    accepted.socket = static_cast<Socket>(s);
    accepted.connection = {addressText(peer), ntohs(peer.sin_port), addressText(local),
                           ntohs(local.sin_port)};
    return accepted;
}

AcceptFailure classifyAcceptError(int error) {
    switch (error) {
    case WSAECONNABORTED:
    case WSAECONNREFUSED:
    case WSAECONNRESET:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
        return AcceptFailure::skip;
    default:
        return AcceptFailure::pause;
    }
}

void closeSocket(Socket socket) {
    if (socket != invalidSocket)
        closesocket(raw(socket));
}

long receiveSome(Socket socket, char* buffer, std::size_t size) {
    // recv takes an int length, hence the cap of 1 << 30; a caller has to expect fewer bytes than
    // it asked for anyway.
    const int n = recv(raw(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
    if (n >= 0)
        return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
}

bool sendAll(Socket socket, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    while (!data.empty()) {
        // At most 1 GiB goes into one call; longer data is sent over several rounds, as
        // remove_prefix moves past what was taken.
        const int n =
            send(raw(socket), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)), 0);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK)
            return false;
        // The clock is read only after a send that would block, so an expired deadline still gives
        // one attempt; less than 1 ms left truncates to 0 and ends it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        WSAPOLLFD entry{raw(socket), POLLWRNORM, 0};
        if (WSAPoll(&entry, 1, static_cast<INT>(left.count())) < 0)
            return false;
    }
    return true;
}

bool pollReadable(std::vector<PollEntry>& entries, int timeoutMs) {
    std::vector<WSAPOLLFD> fds(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        fds[i] = {raw(entries[i].socket), POLLRDNORM, 0};
    if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs) < 0)
        return false;
    // POLLERR, POLLHUP and POLLNVAL arrive in revents unasked, so a dead socket also counts as
    // readable and the read on it reports the error.
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i].readable = fds[i].revents != 0;
    return true;
}

// A UDP socket that sends to itself: Winsock has no pipe that WSAPoll can wait on.
Waker::Waker() {
    // The Waker is built with the server's Impl, before bind() calls initialize(), so it has to
    // start Winsock itself.
    if (!initialize())
        return;
    const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // Port 0 in `address` lets the system choose; getsockname then fills in the port, and
    // connecting to that same address makes send() loop back and filters out datagrams from other
    // senders.
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !makeNonBlocking(s)) {
        closesocket(s);
        return;
    }
    // One socket serves as both ends, so _write stays invalidSocket.
    _read = static_cast<Socket>(s);
}

Waker::~Waker() {
    closeSocket(_read);
}

void Waker::wake() {
    const char byte = 1;
    send(raw(_read), &byte, 1, 0);
}

void Waker::drain() {
    char buffer[256];
    // Each recv takes one datagram, that is one wake(), until the empty queue gives
    // WSAEWOULDBLOCK.
    while (recv(raw(_read), buffer, sizeof buffer, 0) > 0) {
    }
}

} // namespace nuvora::net
