#pragma once

// Plain C++ on purpose: the Windows half is compiled without Qt.

#include <chrono>
#include <cstdint>
#include <optional>

namespace nuvora {

// The hard exit of `AppController::handleExit`: a thread of its own ends the
// process `delay` after `arm`, whatever the event loop is doing, even when it
// is blocked. At the end it kills our engine child (when one ran at `arm`) and
// calls `_exit(0)`; it touches nothing else (no log, no store, no Qt object),
// so a settings write in progress is either done or never visible: the stores
// write atomically.
class ExitWatchdog final {
public:
    // Only the first call of a process arms; later ones do nothing.
    static void arm(std::chrono::milliseconds delay, std::optional<std::int64_t> enginePid);
};

} // namespace nuvora
