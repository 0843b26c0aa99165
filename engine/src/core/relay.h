#pragma once

#include "core/net.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nuvora::engine {

// The relay of established tunnels: the one place bytes move between a
// mixed-port client and its remote once set-up is done, kept apart from
// handshakes and routing.
//
// Tunnels live on a few event-loop threads (epoll, one per core up to four), so
// a held tunnel costs a small record and no thread or stack of its own. On
// Linux bytes move socket -> pipe -> socket with splice(2), never through user
// memory; a pipe is held only while its direction has bytes in flight. Where
// splice is refused (or no pipe can be had) a direction copies through a buffer
// of at most 64 KiB, held only while it is not empty.
//
// A direction that keeps moving bytes (4 MiB without running dry) is busy: its
// tunnel's loop then reads it into a 2-MiB ring and another loop writes it out,
// so that the kernel's work for the two sockets runs on two cores at once. One
// thread doing both halves of a stream does the work of both its ends, and on
// this kind of kernel splicing costs more than copying once. The ring lives as
// long as the tunnel; its pages go back once it has stayed empty for a second or two.

// What a relayed tunnel reports to its owner. Called on the tunnel's loop thread.
class RelayPeer {
public:
    virtual ~RelayPeer() = default; // destroyed after both sockets are closed
    // Bytes moved; `up` were read from the client side.
    virtual void moved(uint64_t up, uint64_t down) = 0;
    // Both directions are done (or one side was reset): the sockets close right after.
    virtual void closing() {}
};

// Relays both directions between two connected non-blocking sockets until both
// are closed; a reset on either side ends both directions. The loop owns the
// sockets from now on. False when no loop thread could be started: the sockets
// are closed and `peer` is destroyed before it returns.
bool relayOnLoop(Fd client, Fd remote, std::unique_ptr<RelayPeer> peer);

// Tunnels on the loops now, idle pipes kept for the next burst, busy
// directions written from another loop and the ring memory they hold (for tests).
size_t relayedTunnels();
size_t idleRelayPipes();
size_t busyDirections();
size_t residentRingBytes();

} // namespace nuvora::engine
