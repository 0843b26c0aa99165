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
// process on Windows). nullopt when it cannot be found.
std::optional<Caller> callerOf(const Connection& connection);

// Root (Windows: an administrator or the system account) and members of `group`, looked up in the
// group database now, so a member added at install needs no new login.
bool isAllowedCaller(const Caller& caller, const std::string& group);

} // namespace nuvora
