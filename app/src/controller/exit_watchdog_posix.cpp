#include "controller/exit_watchdog.h"

#include <atomic>
#include <csignal>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace nuvora {

namespace {

// A handle on the process itself, taken at `arm`: the engine may end and its
// id be reused before the delay is over; a pidfd never reaches another process.
int openProcess(std::int64_t pid) {
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#else
    (void)pid;
    return -1;
#endif
}

void killProcess(int pidfd, std::int64_t pid) {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        return;
    }
#else
    (void)pidfd;
#endif
    ::kill(pid_t(pid), SIGKILL);
}

} // namespace

void ExitWatchdog::arm(std::chrono::milliseconds delay, std::optional<std::int64_t> enginePid) {
    static std::atomic_flag armed = ATOMIC_FLAG_INIT;
    if (armed.test_and_set())
        return;
    const int pidfd = enginePid ? openProcess(*enginePid) : -1;
    std::thread([delay, enginePid, pidfd] {
        std::this_thread::sleep_for(delay);
        if (enginePid && *enginePid > 0)
            killProcess(pidfd, *enginePid);
            // The process ends here and nowhere else: no exit handler runs, and a
            // sanitizer's leak check (whose report could change the status) is
            // skipped too, since what is still pending at a hard exit is expected.
#ifdef SYS_exit_group
        ::syscall(SYS_exit_group, 0);
#endif
        ::_exit(0);
    }).detach();
}

} // namespace nuvora
