#pragma once

// The Windows mechanics behind `System`: querying, installing and starting the helper
// service with the service-control tool, freeing the helper's port and running a command
// elevated. Plain standard C++ (no Qt), so the Win32 half (system_win.cpp) compiles and is
// checked on its own; the pure parts (system_windows.cpp) are built everywhere and tested.

#include <optional>
#include <string>
#include <vector>

namespace nuvora::windows_system {

inline constexpr const wchar_t* serviceName = L"BrambletHelperService";
inline constexpr const char* portNeedle = ":47890"; // the helper's port in the port listing
inline constexpr unsigned waitAfterElevatedMs = 300;

// The command interpreter's argument text that deletes the installed service (only when
// `installed`), creates it for automatic start with `helperPath` as its program, and starts
// it, each step only when the one before succeeded. Nothing for a path the interpreter
// could rewrite or split: empty, containing "%" (it would expand variables there) or a
// double quote.
std::optional<std::wstring> registerServiceArguments(bool installed, const std::wstring& helperPath);

// The process ids of the lines of "netstat -ano" output that hold both ":47890" and
// "LISTENING", in order; a line whose last field is not a number is skipped.
std::vector<unsigned long> helperPortListeners(const std::string& netstatOutput);

// Whether "sc query" output says the service runs.
bool queryOutputRunning(const std::string& scOutput);

// Whether two executable paths name the same file as Windows compares them: without
// regard to case, "/" counting as "\".
bool samePath(const std::wstring& a, const std::wstring& b);

// The log line of an elevated run: "windows runas: cmd.exe <arguments> resultCode:<code>".
std::wstring runasLogLine(const std::wstring& arguments, long code);

// Win32 (system_win.cpp):

struct ServiceQuery {
    bool installed = false; // "sc query" exits with 0
    bool running = false;
};
// Runs "sc query BrambletHelperService" and reads its answer.
ServiceQuery queryService();

struct RegisterOutcome {
    bool ok = false;
    std::wstring log; // what happened, for the debug print
};
// Frees the helper port (ending only a listener that is our helper's executable), then
// runs the elevated command of `registerServiceArguments`, waits for its exit status and
// 300 ms more. Ok exactly when that status is 0. Refuses (before any prompt) a path
// `registerServiceArguments` refuses and a helper folder or file the user can write: a
// service that runs as the system must not run a file the user can replace.
RegisterOutcome registerService(bool installed, const std::wstring& helperPath);

// The Windows version as the system reports it (not the compatibility-shimmed one).
int majorVersion();
std::string versionText(); // "major.minor.build"

} // namespace nuvora::windows_system
