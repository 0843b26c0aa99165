#pragma once

// The few socket calls the HTTP server makes, one implementation per platform
// (net_socket_linux.cpp, net_socket_win.cpp), so the server itself is plain C++.

#include "service/http/peer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvora::net {

// A socket descriptor (POSIX) or SOCKET (Windows).
using Socket = std::intptr_t;
constexpr Socket invalidSocket = -1;

// Starts the platform's socket layer once (Windows); true elsewhere.
bool initialize();

// TCP over IPv4 bound to host:port (0: any free port) with address reuse but no port sharing, a
// backlog of 128, close-on-exec and non-blocking. Returns the socket and the bound port, or
// invalidSocket with the operating-system error in `error`.
Socket openListener(const std::string& host, int port, int& boundPort, int& error);

struct Accepted {
    Socket socket = invalidSocket; // invalidSocket: `error` tells why
    Connection connection;
    int error = 0;
};

// One pending connection, made close-on-exec, non-blocking and TCP_NODELAY.
Accepted acceptOne(Socket listener);

// What a failed accept means for the accept loop.
enum class AcceptFailure {
    skip,  // this connection went away before it was taken, or nothing is pending: go on at once
    pause, // anything else (out of descriptors, out of buffers): pause accepting for a while
};
AcceptFailure classifyAcceptError(int error);

void closeSocket(Socket socket);

// >0: bytes read; 0: the peer closed; -1: nothing to read now; -2: the connection failed.
long receiveSome(Socket socket, char* buffer, std::size_t size);
// Sends everything before `deadline`; false when the peer does not take it in time or fails.
bool sendAll(Socket socket, std::string_view data, std::chrono::steady_clock::time_point deadline);

struct PollEntry {
    Socket socket = invalidSocket;
    bool readable = false; // out: data, a pending connection, the peer's end or an error
};
// Waits until one entry is readable or `timeoutMs` passes (-1: no limit). False on a failed wait.
bool pollReadable(std::vector<PollEntry>& entries, int timeoutMs);

// Wakes a pollReadable() on another thread: its socket becomes readable after wake().
class Waker final {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    bool valid() const { return _read != invalidSocket; }
    Socket socket() const { return _read; }
    void wake();
    // Takes back every wake().
    void drain();

private:
    Socket _read = invalidSocket;
    Socket _write = invalidSocket;
};

} // namespace nuvora::net
