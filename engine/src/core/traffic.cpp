/*
 * Keeps the byte counters and the list of open tunnels, and builds the report for one routed
 * connection. Relays add to the atomic totals without a lock; the mutex in Traffic guards only the
 * baseline that sample and reset share. Tunnels stores descriptors but does not own them.
 */
#include "core/traffic.h"

#include "core/util.h"

#include <sys/socket.h>

#include <algorithm>

namespace nuvora::engine {

Json Traffic::sample() {
    std::lock_guard lock(_mutex);
    uint64_t up = _totalUp.load();
    uint64_t down = _totalDown.load();
    // With a total of 500 and a baseline of 300 this reports 200. The min keeps the unsigned
    // subtraction from wrapping.
    Json sample = {{"up", up - std::min(up, _lastUp)}, {"down", down - std::min(down, _lastDown)}};
    // Stores the values read above instead of loading again, so bytes counted meanwhile fall into
    // the next sample.
    _lastUp = up;
    _lastDown = down;
    return sample;
}

Json Traffic::totals() const {
    return {{"up", _totalUp.load()}, {"down", _totalDown.load()}};
}

void Traffic::reset() {
    std::lock_guard lock(_mutex);
    _totalUp = 0;
    _totalDown = 0;
    _lastUp = 0;
    _lastDown = 0;
}

uint64_t Tunnels::open(int clientFd, int remoteFd) {
    std::lock_guard lock(_mutex);
    // Ids are not reused, unlike descriptors, so a late close cannot remove another tunnel's
    // entry.
    uint64_t id = _next++;
    _open[id] = {clientFd, remoteFd};
    return id;
}

void Tunnels::close(uint64_t id) {
    std::lock_guard lock(_mutex);
    // Only forgets the pair. Call it before closing the descriptors, or shutdownAll could reach a
    // new socket that got the same number.
    _open.erase(id);
}

void Tunnels::shutdownAll() {
    std::lock_guard lock(_mutex);
    for (const auto& [id, fds] : _open) {
        ::shutdown(fds.first, SHUT_RDWR);
        ::shutdown(fds.second, SHUT_RDWR);
    }
}

Json connectionReport(const Inbound& inbound, const Route& route, const std::string& remoteIp) {
    // A literal target fills destinationIP and leaves host empty; a name fills host and takes
    // remoteIp as destination.
    const bool isIp = net::isIpLiteral(inbound.target.host);
    Json metadata = {{"uid", 0},
                     {"network", inbound.network},
                     {"sourceIP", inbound.sourceIp},
                     {"sourcePort", std::to_string(inbound.sourcePort)},
                     {"destinationIP", isIp ? inbound.target.host : remoteIp},
                     {"destinationPort", std::to_string(inbound.target.port)},
                     {"host", isIp ? std::string() : inbound.target.host},
                     {"dnsMode", "normal"},
                     {"process", ""},
                     {"processPath", ""},
                     {"remoteDestination", remoteIp},
                     {"sourceGeoIP", Json::array()},
                     {"destinationGeoIP", Json::array()},
                     {"destinationIPASN", ""},
                     {"sourceIPASN", ""},
                     {"specialRules", ""},
                     {"specialProxy", ""}};
    Json info = {{"id", randomId()},     {"upload", 0},
                 {"download", 0},        {"start", isoTimeNow()},
                 {"metadata", metadata}, {"chains", route.chains},
                 {"rule", route.rule},   {"rulePayload", route.rulePayload}};
    return info;
}

} // namespace nuvora::engine
