#pragma once

// Plain C++ on purpose: the Windows half is compiled without Qt.

#include <cstdint>
#include <string>

namespace nuvora::handoff {

// The local-socket name the running client serves links on. Linux: a socket in
// "Nuvora" under the user's runtime folder `runtimeDir`; Windows: a pipe named
// after the user's SID (`runtimeDir` unused). Empty when there can be none.
std::string endpointName(const std::string& runtimeDir);

// Makes sure only this user can reach the endpoint's folder (Linux: it exists,
// is a real folder owned by this user, mode 0700). Empty on success, else why not.
std::string prepareEndpoint(const std::string& runtimeDir);

// Whether the peer of a connected local socket (`descriptor`: the socket, or
// the pipe's handle on Windows) runs as this process's user.
bool peerIsSameUser(std::intptr_t descriptor);

} // namespace nuvora::handoff
