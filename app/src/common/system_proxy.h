#pragma once

// Plain C++ on purpose: the Windows half is compiled without Qt.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nuvora {

// What a native step answers: `error` is empty on success, else says why it
// failed. Not a Result: the native halves carry no Qt types.
struct NativeStatus {
    std::string error;
    bool ok() const { return error.empty(); }
};

struct SystemProxyOptions {
    // Where the user's own settings wait while ours are in force.
    std::filesystem::path savedSettingsFile;
    // The desktop whose settings are written: XDG_CURRENT_DESKTOP's value (a
    // colon-separated list) on Linux; not used on Windows.
    std::string desktop;
};

// The native half of the channel "proxy": the current user's system proxy.
// Not thread-safe: one caller at a time.
class SystemProxy {
public:
    virtual ~SystemProxy() = default;

    // Points the user's proxy for http, https and socks at 127.0.0.1:`port`
    // with the `bypass` patterns excluded. Before the first change the user's
    // own settings are saved; while a saved copy exists (a second start, a new
    // port) it is kept, so our own proxy is never taken for the user's.
    virtual NativeStatus start(std::uint16_t port, const std::vector<std::string>& bypass) = 0;

    // Puts the saved settings back and forgets them. Nothing to do, and
    // success, when nothing is saved (we set nothing).
    virtual NativeStatus stop() = 0;

    enum class Recovery { nothingSaved, restored, keptUserChange, failed };
    struct RecoveryOutcome {
        Recovery what = Recovery::nothingSaved;
        std::string error;
    };
    // For a start after a crash, while no engine of ours runs: where the
    // desktop still points at the port we set, the saved settings are put
    // back; where the user has changed it since, that change stays. The saved
    // copy is forgotten either way, unless putting it back failed.
    virtual RecoveryOutcome recoverAfterCrash() = 0;
};

// The implementation for this platform.
std::unique_ptr<SystemProxy> makeSystemProxy(SystemProxyOptions options);

} // namespace nuvora
