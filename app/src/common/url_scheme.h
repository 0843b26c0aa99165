#pragma once

// Plain C++ on purpose: the Windows half is compiled without Qt.

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace nuvora {

// The URL schemes the client handles.
inline constexpr std::array<std::string_view, 3> urlSchemes{"clash", "clashmeta", "bramblet"};

// Makes this executable the user's handler of URL schemes. Windows: the
// "Software\Classes\<scheme>" keys of the current user. Linux: one desktop
// entry that lists the schemes as x-scheme-handler types, made their default in
// the user's mimeapps.list.
class Protocol final {
public:
    struct Options {
        std::string executable; // full path, UTF-8, in the platform's separators
        std::string dataHome;   // Linux: the XDG data folder (applications/ lies under it)
        std::string configHome; // Linux: the XDG config folder (mimeapps.list lies in it)
    };

    // The desktop entry's file name (Linux).
    static constexpr std::string_view desktopFileName = "nuvora-url-handler.desktop";

    explicit Protocol(Options options)
        : _options(std::move(options)) {}

    // Writes what makes the executable the handler of `scheme`, creating what is
    // missing and overwriting what differs. Empty on success, else why not.
    std::string registerScheme(std::string_view scheme) const;

    const Options& options() const { return _options; }

private:
    Options _options;
};

// The process-wide instance for the running executable, created on first use.
const Protocol& protocol();

// Registers every scheme of `urlSchemes` through `protocol()`. A failure is
// logged and answers false: start-up goes on without it.
bool registerUrlSchemes();

} // namespace nuvora
