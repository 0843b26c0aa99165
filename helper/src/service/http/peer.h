#pragma once

#include "service/hub/platform.h"

#include <optional>
#include <string>

namespace nuvora {

// The connection's two ends as the server sees them.
struct Connection {
    std::string peerAddress;
    int peerPort = 0;
    std::string localAddress;
    int localPort = 0;
};

// Who owns the peer's socket, from the kernel's socket table (sock_diag on Linux, the owning
// process on Windows). nullopt when it cannot be found. On Linux only a socket that a process
// still holds counts (established or closed by us only, with an inode); the result carries the
// socket's inode.
std::optional<Caller> callerOf(const Connection& connection);

// Linux: the same from a socket table in the form of /proc/net/tcp or /proc/net/tcp6, read to
// its end; the fallback for a kernel without sock_diag.
std::optional<Caller> callerFromSocketTable(const std::string& tablePath, const Connection& connection);

// Root (Windows: an administrator or the system account) and members of `group`, looked up in the
// group database now, so a member added at install needs no new login.
bool isAllowedCaller(const Caller& caller, const std::string& group);

} // namespace nuvora
