#pragma once

#include <cstdint>
#include <functional>

namespace nuvora::engine {

// The relay of an established tunnel: the one place bytes move between a
// mixed-port client and its remote once set-up is done, kept apart so it can be
// replaced (zero-copy, an event loop) without touching handshakes or routing.
//
// Relays both directions between two connected sockets until both are closed.
// `counter(upBytes, downBytes)` is called for every chunk moved; `client` is the
// side whose bytes count as upload. A reset on either side ends both directions.
// The sockets stay the caller's; they are left non-blocking.
void relay(int client, int remote, const std::function<void(uint64_t up, uint64_t down)>& counter);

} // namespace nuvora::engine
