#pragma once

#include <cstdint>
#include <functional>

namespace nuvora::engine {

// The relay of an established tunnel: the one place bytes move between a
// mixed-port client and its remote once set-up is done, kept apart so it can be
// replaced (an event loop) without touching handshakes or routing.
//
// Relays both directions between two connected non-blocking sockets until both
// are closed. `counter(upBytes, downBytes)` is called for every chunk moved;
// `client` is the side whose bytes count as upload. A reset on either side ends
// both directions. The sockets stay the caller's.
//
// On Linux bytes move socket -> pipe -> socket with splice(2), never through
// user memory; a pipe is held only while its direction has bytes in flight.
// Where splice is refused (or no pipe can be had) a direction copies through a
// buffer of at most 64 KiB, held only while it is not empty.
void relay(int client, int remote, const std::function<void(uint64_t up, uint64_t down)>& counter);

} // namespace nuvora::engine
