#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace nuvora::engine {

// The lines waiting for the control connection's one writer. Replies are never
// dropped. When the client lags, pushes are kept bounded so that traffic never
// waits for it: a push with a key (a proxy's delay) replaces the one with the
// same key still waiting, in its place, since only the latest value matters;
// other pushes the client can do without ("request", "log") are dropped
// oldest first past `maxDroppable`.
class PushQueue final {
public:
    enum class Kind { kept, droppable, keyed };
    struct Line {
        std::string text;
        bool split = false; // a fault hook: written in two halves
        Kind kind = Kind::kept;
        std::string key; // for `keyed`
    };

    explicit PushQueue(size_t maxDroppable = 4096)
        : _maxDroppable(maxDroppable) {}
    PushQueue(const PushQueue&) = delete;
    PushQueue& operator=(const PushQueue&) = delete;

    // True when this line starts a run of drops: the caller says so once.
    bool add(Line line);
    // Waits for the next line. `dropped` gets the count of pushes dropped in a
    // run that has just ended (the client caught up), else 0.
    Line take(uint64_t& dropped);
    size_t size() const;

private:
    const size_t _maxDroppable;
    mutable std::mutex _mutex;
    std::condition_variable _ready;
    std::list<Line> _lines; // a list: keyed lines are replaced where they wait
    std::unordered_map<std::string, std::list<Line>::iterator> _waitingByKey;
    size_t _droppable = 0;
    uint64_t _dropped = 0;
};

} // namespace nuvora::engine
