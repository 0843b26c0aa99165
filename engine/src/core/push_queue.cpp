/*
 * Passes text lines from adding threads to a taker in list order; one mutex guards the list, the
 * key index and both counters, which must change together.
 */
#include "core/push_queue.h"

#include <algorithm>

namespace nuvora::engine {

bool PushQueue::add(Line line) {
    bool first = false;
    {
        std::lock_guard lock(_mutex);
        if (line.kind == Kind::keyed) {
            auto waiting = _waitingByKey.find(line.key);
            if (waiting != _waitingByKey.end()) {
                waiting->second->text = std::move(line.text);
                waiting->second->split = line.split;
                return false; // nothing new to wake the writer for
            }
        }
        if (line.kind == Kind::droppable && _droppable >= _maxDroppable) {
            auto oldest = std::find_if(_lines.begin(), _lines.end(),
                                       [](const Line& l) { return l.kind == Kind::droppable; });
            _lines.erase(oldest);
            --_droppable;
            // True only for the first drop since the count was last reported: with a limit of 2,
            // adding a, b, c, d drops a (true), then b (false).
            first = _dropped++ == 0;
        }
        _droppable += line.kind == Kind::droppable ? 1 : 0;
        const bool keyed = line.kind == Kind::keyed;
        _lines.push_back(std::move(line));
        if (keyed) {
            // List iterators stay valid while other lines come and go.
            _waitingByKey.emplace(_lines.back().key, std::prev(_lines.end()));
        }
    }
    _ready.notify_one();
    return first;
}

PushQueue::Line PushQueue::take(uint64_t& dropped) {
    std::unique_lock lock(_mutex);
    _ready.wait(lock, [this] { return !_lines.empty(); });
    Line line = std::move(_lines.front());
    _lines.pop_front();
    if (line.kind == Kind::keyed) {
        // pop_front invalidated this entry's iterator; left in place, a later add with the key
        // would write through it.
        _waitingByKey.erase(line.key);
    }
    _droppable -= line.kind == Kind::droppable ? 1 : 0;
    dropped = 0;
    // Waits until no droppable line is left: taking c gives 0, then d gives 2.
    if (_droppable == 0 && _dropped > 0) {
        dropped = _dropped;
        _dropped = 0;
    }
    return line;
}

size_t PushQueue::size() const {
    std::lock_guard lock(_mutex);
    return _lines.size();
}

} // namespace nuvora::engine
