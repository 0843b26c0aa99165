#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace nuvora {

// The engine's most recent error-output lines and the texts of failed starts.
// Its storage is allocated once, so appends never grow it.
class LogRing final {
public:
    static constexpr std::size_t capacity = 100;

    LogRing();

    // Appends msg followed by "\n"; when full, the oldest entry drops out.
    void logMessage(std::string msg);
    // Copies of every entry, oldest first; the lock is held only for the copy.
    std::vector<std::string> getLogs() const;

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _entries; // circular, `capacity` slots
    std::size_t _first = 0;
    std::size_t _count = 0;
};

} // namespace nuvora
