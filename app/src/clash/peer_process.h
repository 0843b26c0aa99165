#pragma once

// Plain C++ on purpose: the Windows half is compiled without Qt.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nuvora {

// The far end of an accepted loopback TCP connection, as the system reports it.
struct LoopbackPeer {
    std::optional<std::int64_t> ownerUid; // the user owning the peer's socket (Linux)
    std::uint64_t socketId = 0;           // the peer socket's inode (Linux), never 0 there
    std::optional<std::int64_t> pid;      // the owning process, when the system tells it directly
    bool localSystem = false;             // the owning process runs as LocalSystem (Windows)
};

// Looks up the connected socket 127.0.0.1:`peerPort` -> 127.0.0.1:`serverPort`.
// Only a live endpoint counts (established, or closed by us but not by it):
// nothing when no such connection exists, when it is closing or orphaned, or
// when the system cannot tell who holds it.
std::optional<LoopbackPeer> findLoopbackPeer(std::uint16_t peerPort, std::uint16_t serverPort);

// Whether process `pid` holds the peer's socket.
bool processHoldsPeer(std::int64_t pid, const LoopbackPeer& peer);

// Whether the peer runs as the account the helper service starts the engine
// under: on Linux the client's own user (the engine runs as its caller, with
// capabilities that keep its descriptors from us) or root (an older helper);
// on Windows LocalSystem.
bool ownedByHelperEngine(const LoopbackPeer& peer);

#ifndef _WIN32
// The lookup through the text tables of /proc/net/tcp and tcp6 only (what a
// kernel without socket diagnostics leaves).
std::optional<LoopbackPeer> findLoopbackPeerInProcTables(std::uint16_t peerPort, std::uint16_t serverPort);
// Finds the entry in the text of one such table (`ipv6`: the tcp6 layout).
std::optional<LoopbackPeer> findInProcNetTcp(std::string_view table, bool ipv6, std::uint16_t peerPort,
                                             std::uint16_t serverPort);
#endif

} // namespace nuvora
