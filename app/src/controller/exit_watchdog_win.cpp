#include "controller/exit_watchdog.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <windows.h>

namespace nuvora {

void ExitWatchdog::arm(std::chrono::milliseconds delay, std::optional<std::int64_t> enginePid) {
    static std::atomic_flag armed = ATOMIC_FLAG_INIT;
    if (armed.test_and_set())
        return;
    // The handle is taken now, so it names this engine even if its id is reused later.
    HANDLE engine = enginePid ? OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(*enginePid)) : nullptr;
    std::thread([delay, engine] {
        std::this_thread::sleep_for(delay);
        if (engine)
            TerminateProcess(engine, 0);
        std::_Exit(0);
    }).detach();
}

} // namespace nuvora
