#include "core/dialer.h"

#include "core/util.h"

namespace nuvora::engine {

Fd Dialer::dial(const Route& route, const Target& target, std::string& error) {
    bool refused = false;
    return dialRoute(route, target, false, error, refused);
}

Fd Dialer::dialForClient(const Route& route, const Target& target, std::string& error, bool& refused) {
    refused = false;
    return dialRoute(route, target, true, error, refused);
}

Fd Dialer::dialRoute(const Route& route, const Target& target, bool forClient, std::string& error,
                     bool& refused) {
    auto runtime = _runtimes.current();
    constexpr int timeoutMs = 10000;
    if (route.hops.empty()) {
        auto ips = resolveHost(*runtime, target.host, error);
        if (forClient) {
            for (const auto& ip : ips) {
                if (refusesAddress(ip, target.port)) {
                    refused = true;
                    error = target.host + " resolves to this machine's loopback " + ip;
                    return {};
                }
            }
        }
        Fd fd = net::dialAddresses(ips, target.port, timeoutMs, error, forClient);
        auto [ip, port] = net::peerAddress(fd.get());
        if (fd.valid() && forClient && refusesAddress(ip, port)) {
            refused = true;
            error = target.text() + " connected to this machine's loopback " + ip;
            return {};
        }
        if (fd.valid() && port == _ports.listening() && net::isLoopbackOrUnspecified(ip)) {
            error = target.text() + " is the proxy itself";
            return {};
        }
        return fd;
    }
    const ProxyDef& first = route.hops.front();
    auto ips = resolveHost(*runtime, first.server, error);
    Fd fd = net::dialAddresses(ips, first.port, timeoutMs, error, forClient);
    if (!fd.valid()) {
        error = "proxy " + first.name + ": " + error;
        return {};
    }
    net::setReceiveTimeout(fd.get(), timeoutMs);
    for (size_t i = 0; i < route.hops.size(); ++i) {
        const ProxyDef& hop = route.hops[i];
        Target next =
            i + 1 < route.hops.size() ? Target{route.hops[i + 1].server, route.hops[i + 1].port} : target;
        bool ok = false;
        if (hop.type == "socks5") {
            ok = net::socks5Connect(fd.get(), next, hop.username, hop.password, error);
        } else if (hop.type == "http") {
            ok = net::httpConnect(fd.get(), next, hop.username, hop.password, error);
        } else {
            error = "proxy type " + hop.type + " cannot be dialled by this engine";
        }
        if (!ok) {
            error = "proxy " + hop.name + ": " + error;
            return {};
        }
    }
    return fd;
}

bool Dialer::loopbackPortOpen(uint16_t port) const {
    constexpr uint16_t helperPort = 47890;
    return _loopbackPorts.count(port) && port != helperPort && !_ports.own(port);
}

bool Dialer::refusesAddress(const std::string& ip, uint16_t port) const {
    return net::isLoopbackOrUnspecified(ip) && !loopbackPortOpen(port);
}

bool Dialer::refusesTarget(const Target& target) const {
    std::string host = lower(target.host);
    if (host.size() > 1 && host.back() == '.') {
        host.pop_back(); // "localhost." is the same name
    }
    bool loopback = false;
    // Also the short and numeric forms the system resolver takes as addresses ("127.1", "2130706433").
    for (const auto& ip : net::numericAddresses(host)) {
        loopback = loopback || net::isLoopbackOrUnspecified(ip);
    }
    // Such names never leave this machine (RFC 6761), whatever a resolver says.
    loopback = loopback || host == "localhost" || domainSuffix(host, "localhost");
    if (!loopback) {
        auto runtime = _runtimes.current();
        if (const auto* ips = hostsEntry(*runtime, host)) {
            for (const auto& ip : *ips) {
                loopback = loopback || net::isLoopbackOrUnspecified(ip);
            }
        }
    }
    return loopback && !loopbackPortOpen(target.port);
}

} // namespace nuvora::engine
