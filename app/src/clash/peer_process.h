#pragma once

#include <QtGlobal>

#include <optional>

namespace nuvora {

// The far end of an accepted loopback TCP connection, as the system reports it.
struct LoopbackPeer {
    std::optional<qint64> ownerUid; // the user owning the peer's socket, when the system tells
    quint64 socketId = 0;           // the peer socket's inode (Linux) or 0
    std::optional<qint64> pid;      // the owning process, when the system tells it directly
};

// Looks up the socket 127.0.0.1:`peerPort` connected to 127.0.0.1:`serverPort`;
// nothing when no such connection exists (any more).
std::optional<LoopbackPeer> findLoopbackPeer(quint16 peerPort, quint16 serverPort);

// Whether process `pid` holds the peer's socket.
bool processHoldsPeer(qint64 pid, const LoopbackPeer& peer);

} // namespace nuvora
