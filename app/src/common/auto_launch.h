#pragma once

// Plain C++ on purpose: the Windows half is compiled without Qt.

#include <string>
#include <string_view>
#include <utility>

namespace nuvora {

// Start at login. Windows: the "Nuvora" values under the current user's "Run"
// and "StartupApproved\Run" keys. Linux: an XDG autostart entry; one the user
// switched off (Hidden=true or X-GNOME-Autostart-enabled=false) counts as off.
// The command is the executable's path, quoted.
class AutoLaunch final {
public:
    struct Options {
        std::string executable; // full path, UTF-8, in the platform's separators
        std::string configHome; // Linux: the XDG config folder (autostart/ lies under it)
    };

    // The autostart entry's file name (Linux).
    static constexpr std::string_view autostartFileName = "nuvora.desktop";

    explicit AutoLaunch(Options options)
        : _options(std::move(options)) {}

    // Whether the client starts at login with this executable's command and the
    // user has not switched that off.
    bool isEnable() const;
    // Writes the entry (Windows: both values). True on success; a failure is logged.
    bool enable() const;
    // Removes the entry (Windows: both values) where present. True on success;
    // a failure is logged.
    bool disable() const;
    // Enables or disables when `wanted` differs from `isEnable`; writes nothing
    // when it does not.
    void updateStatus(bool wanted) const;

    const Options& options() const { return _options; }

private:
    // The platform halves: empty on success, else why not.
    std::string writeEntry() const;
    std::string removeEntry() const;

    Options _options;
};

// The process-wide instance for the running executable, created on first use.
const AutoLaunch& autoLaunch();

} // namespace nuvora
