#pragma once

#include "core/net.h"
#include "core/runtime.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace nuvora::engine {

// Opens connections along routes, directly or through a chain of upstream
// proxies, and keeps mixed-port clients off this machine's loopback.
class Dialer final {
public:
    // What the dialer asks of the engine it serves.
    struct Ports {
        // The mixed port being served, 0 when none: a direct dial there is the proxy itself.
        std::function<int()> listening;
        // This engine's own ports (control, mixed), never opened to clients.
        std::function<bool(uint16_t port)> own;
    };

    // `loopbackPorts`: loopback ports a test run lets clients reach (empty in production).
    Dialer(const RuntimeStore& runtimes, std::set<int> loopbackPorts, Ports ports)
        : _runtimes(runtimes)
        , _loopbackPorts(std::move(loopbackPorts))
        , _ports(std::move(ports)) {}

    // Opens a connection along a route; invalid with `error` set on failure.
    // For destinations the configuration names (delay tests).
    Fd dial(const Route& route, const Target& target, std::string& error);
    // The same for a destination a mixed-port client named: a direct connection
    // to this machine's loopback is refused (`refused` set), checked on the
    // resolved addresses before connecting and on the connected peer after.
    // The socket is non-blocking, ready for the relay.
    Fd dialForClient(const Route& route, const Target& target, std::string& error, bool& refused);
    // Whether a client-named destination is this machine's loopback by its
    // form alone (numeric address, a localhost name, a hosts entry), on a port
    // not opened for tests. Names the system resolves are checked when dialled.
    bool refusesTarget(const Target& target) const;
    // Whether a client may not reach this address; false for other than loopback.
    bool refusesAddress(const std::string& ip, uint16_t port) const;

private:
    Fd dialRoute(const Route& route, const Target& target, bool forClient, std::string& error, bool& refused);
    bool loopbackPortOpen(uint16_t port) const;

    const RuntimeStore& _runtimes;
    const std::set<int> _loopbackPorts;
    const Ports _ports;
};

} // namespace nuvora::engine
