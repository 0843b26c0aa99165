#pragma once

#include "core/json.h"
#include "core/runtime.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace nuvora::engine {

// Bytes moved through the mixed port: totals since the last reset, and the
// amount since the previous sample.
class Traffic final {
public:
    void count(uint64_t up, uint64_t down) {
        _totalUp.fetch_add(up, std::memory_order_relaxed);
        _totalDown.fetch_add(down, std::memory_order_relaxed);
    }
    // {"up","down"} since the previous sample.
    Json sample();
    // {"up","down"} since the last reset.
    Json totals() const;
    void reset();

private:
    std::atomic<uint64_t> _totalUp{0};
    std::atomic<uint64_t> _totalDown{0};
    std::mutex _mutex;
    uint64_t _lastUp = 0;
    uint64_t _lastDown = 0;
};

// The relayed connections open now, so closeConnections can end them.
class Tunnels final {
public:
    uint64_t open(int clientFd, int remoteFd);
    void close(uint64_t id);
    // Shuts down both sockets of every open tunnel; their relays then end.
    void shutdownAll();

private:
    std::mutex _mutex;
    uint64_t _next = 1;
    std::map<uint64_t, std::pair<int, int>> _open;
};

// The record of a "request" push for one routed connection.
Json connectionReport(const Inbound& inbound, const Route& route, const std::string& remoteIp);

} // namespace nuvora::engine
