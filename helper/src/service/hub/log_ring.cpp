/*
 * Keeps recent messages in a fixed circle of slots under one mutex; appends fill or overwrite
 * slots, and reads start at the oldest.
 */
#include "service/hub/log_ring.h"

namespace nuvora {

LogRing::LogRing()
    : _entries(capacity) {}

void LogRing::logMessage(std::string msg) {
    msg.push_back('\n');
    std::lock_guard lock(_mutex);
    if (_count == capacity) {
        // When full, the oldest slot is reused and _first moves on, wrapping from 99 to 0.
        _entries[_first] = std::move(msg);
        _first = (_first + 1) % capacity;
    } else {
        _entries[(_first + _count) % capacity] = std::move(msg);
        ++_count;
    }
}

std::vector<std::string> LogRing::getLogs() const {
    std::lock_guard lock(_mutex);
    std::vector<std::string> out;
    out.reserve(_count);
    for (std::size_t i = 0; i < _count; ++i)
        out.push_back(_entries[(_first + i) % capacity]);
    return out;
}

} // namespace nuvora
