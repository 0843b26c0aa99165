#pragma once

// Plain C++ on purpose: the Windows halves that write these values are compiled
// without Qt, and the values themselves are checked on every platform.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvora::registry {

// Under the current user's hive.
inline constexpr std::wstring_view runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::wstring_view startupApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr std::wstring_view autoLaunchValueName = L"Nuvora";
inline constexpr std::wstring_view urlProtocolValueName = L"URL Protocol";
inline constexpr std::wstring_view openCommandSubkey = L"shell\\open\\command";

// "Software\Classes\<scheme>": the key that makes `scheme` a URL scheme.
std::wstring urlSchemeKey(std::wstring_view scheme);
// The open command of a URL scheme: "\"<executable>\" \"%1\"".
std::wstring urlSchemeCommand(std::wstring_view executable);
// The start-at-login command: the executable's path in double quotes, so a path
// with blanks is never split.
std::wstring autoLaunchCommand(std::wstring_view executable);
// The approval value that marks the entry as switched on in the system's
// start-up list: 2 followed by eleven zero bytes.
std::array<std::uint8_t, 12> startupApprovedOn();

// Whether start at login is on: the "Run" value exists and equals the command
// for `executable` (an older unquoted value does not, so it is rewritten once),
// and the approval value allows it (missing or shorter than 2 bytes: allowed;
// else the lowest bit of its first byte is 0).
bool autoLaunchEnabled(const std::optional<std::wstring>& runValue,
                       const std::optional<std::vector<std::uint8_t>>& approvalValue,
                       std::wstring_view executable);

} // namespace nuvora::registry
