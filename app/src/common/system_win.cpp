// Windows: the helper service through the service-control tool; its install through an
// elevated "cmd.exe" whose exit status is the answer.
#include "common/system_windows.h"

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

namespace nuvora::windows_system {

namespace {

// Owns one Win32 handle and closes it on every way out of a scope. Copying is disabled because two
// owners would close the same handle twice. Null and INVALID_HANDLE_VALUE both count as empty,
// since Win32 calls use either to report failure.
struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h)
        : value(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (value && value != INVALID_HANDLE_VALUE)
            CloseHandle(value);
    }
};

// Callers build full tool paths from this, so no tool is looked up in the current folder or PATH.
// A result of 0 means failure and one of MAX_PATH or more means the buffer was too small; both use
// the fixed path.
std::wstring systemFolder() {
    wchar_t buffer[MAX_PATH];
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
    return length == 0 || length >= MAX_PATH ? std::wstring(L"C:\\Windows\\System32")
                                             : std::wstring(buffer, length);
}

struct Captured {
    bool started = false;
    // Starts as a failure, so a tool that never ran does not look like one that exited with 0.
    DWORD exitCode = 1;
    std::string output;
};

// Runs a tool of the system folder without a window and collects its standard output.
Captured runTool(const std::wstring& tool, const std::wstring& arguments) {
    Captured result;
    // TRUE makes the pipe ends inheritable, which the child needs in order to receive the write
    // end.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return result;
    Handle reader(readEnd);
    Handle writer(writeEnd);
    // The read end belongs to this process alone, so inheritance is taken off it again.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    const std::wstring program = systemFolder() + L"\\" + tool;
    // CreateProcessW may modify the command line, so it needs a writable buffer. The quotes keep a
    // program path with spaces in one piece.
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = writeEnd;
    // Error text shares the pipe and so ends up in `output` as well.
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info))
        return result;
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    CloseHandle(writer.value); // only the child writes now: reading ends when it exits
    // Cleared so that the destructor does not close the same handle again.
    writer.value = nullptr;
    result.started = true;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &read, nullptr) && read > 0)
        result.output.append(buffer, read);
    // Wait only after the pipe is drained: a child with more output than the pipe holds would
    // block on writing while we waited for it to exit.
    WaitForSingleObject(info.hProcess, INFINITE);
    GetExitCodeProcess(info.hProcess, &result.exitCode);
    return result;
}

// Empty when the process has ended or cannot be opened. freeHelperPort() then finds no match and
// leaves that process running.
std::wstring processImagePath(unsigned long pid) {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.value)
        return {};
    std::vector<wchar_t> buffer(32768);
    // Goes in as the buffer size and comes back as the number of characters written, without the
    // terminating null.
    DWORD length = static_cast<DWORD>(buffer.size());
    if (!QueryFullProcessImageNameW(process.value, 0, buffer.data(), &length))
        return {};
    return std::wstring(buffer.data(), length);
}

// Whether this process's user (as it runs, not elevated) may change or replace `path`.
// Any doubt counts as yes.
bool userCanWrite(const std::wstring& path) {
    const SECURITY_INFORMATION what =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    // This call is expected to fail; it only reports the size needed. If that stays 0, the
    // security data cannot be read.
    GetFileSecurityW(path.c_str(), what, nullptr, 0, &needed);
    if (needed == 0)
        return true;
    std::vector<char> descriptor(needed);
    if (!GetFileSecurityW(path.c_str(), what, descriptor.data(), needed, &needed))
        return true;
    HANDLE ownToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &ownToken))
        return true;
    Handle own(ownToken);
    HANDLE impersonation = nullptr;
    // AccessCheck takes only an impersonation token, while a process token is a primary one, hence
    // the duplicate.
    if (!DuplicateToken(ownToken, SecurityImpersonation, &impersonation))
        return true;
    Handle token(impersonation);
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    PRIVILEGE_SET privileges{};
    DWORD privilegesLength = sizeof privileges;
    DWORD granted = 0;
    BOOL status = FALSE;
    // MAXIMUM_ALLOWED asks for everything the token may do, and `granted` receives it as a mask.
    if (!AccessCheck(descriptor.data(), impersonation, MAXIMUM_ALLOWED, &mapping, &privileges,
                     &privilegesLength, &granted, &status))
        return true;
    if (!status)
        return false; // no access at all
    // One mask serves files and folders: on a folder, the write and append bits mean adding files
    // and subfolders. WRITE_DAC and WRITE_OWNER count because their holder can grant itself the
    // rest.
    const DWORD writing =
        FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
    return (granted & writing) != 0;
}

// "C:\App\helper.exe" gives "C:\App". A bare file name gives an empty string, which
// registerService() refuses.
std::wstring folderOf(const std::wstring& path) {
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Ends the listeners of the helper port that are our helper's executable; another
// program on that port is left alone.
void freeHelperPort(const std::wstring& helperPath, std::wstring& log) {
    const Captured listing = runTool(L"netstat.exe", L"-ano");
    for (unsigned long pid : helperPortListeners(listing.output)) {
        if (!samePath(processImagePath(pid), helperPath)) {
            log +=
                L"port 47890 is held by another program (pid " + std::to_wstring(pid) + L"), left running\n";
            continue;
        }
        runTool(L"taskkill.exe", L"/PID " + std::to_wstring(pid) + L" /F");
    }
}

} // namespace

ServiceQuery queryService() {
    const Captured answer = runTool(L"sc.exe", std::wstring(L"query ") + serviceName);
    ServiceQuery query;
    // sc exits with an error for an unknown service. A tool that could not start also reads as not
    // installed, and `running` is never true without `installed`.
    query.installed = answer.started && answer.exitCode == 0;
    query.running = query.installed && queryOutputRunning(answer.output);
    return query;
}

RegisterOutcome registerService(bool installed, const std::wstring& helperPath) {
    RegisterOutcome outcome;
    const auto arguments = registerServiceArguments(installed, helperPath);
    if (!arguments) {
        outcome.log = L"the helper path cannot be given to the command interpreter safely: " + helperPath;
        return outcome;
    }
    const std::wstring folder = folderOf(helperPath);
    // The folder matters as much as the file: whoever may delete and add entries there can swap a
    // file that is itself write-protected.
    if (folder.empty() || userCanWrite(folder) || userCanWrite(helperPath)) {
        outcome.log = L"the helper lies in a folder this user can write; it is not installed as a service: " +
                      helperPath;
        return outcome;
    }
    // Comes after the checks, so a refused path ends no process, and before the elevated command,
    // which starts the service.
    freeHelperPort(helperPath, outcome.log);

    const std::wstring interpreter = systemFolder() + L"\\cmd.exe";
    SHELLEXECUTEINFOW run{};
    run.cbSize = sizeof run;
    // The first flag hands us the process handle to wait on, which we must close. The second makes
    // the call complete its work before it returns.
    run.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    run.hwnd = nullptr;
    run.lpVerb = L"runas";
    run.lpFile = interpreter.c_str();
    run.lpParameters = arguments->c_str();
    run.lpDirectory = nullptr;
    run.nShow = SW_SHOWNORMAL;
    // Goes only into the log. Callers act on `ok`, which stays false unless an exit status of 0
    // was read.
    long code = 0;
    if (!ShellExecuteExW(&run)) {
        code = static_cast<long>(GetLastError()); // ERROR_CANCELLED: the prompt was refused
    } else if (run.hProcess) {
        Handle process(run.hProcess);
        WaitForSingleObject(run.hProcess, INFINITE);
        DWORD exitCode = 1;
        GetExitCodeProcess(run.hProcess, &exitCode);
        code = static_cast<long>(exitCode);
        outcome.ok = exitCode == 0;
    }
    outcome.log += runasLogLine(*arguments, code);
    // A refused prompt waits here too.
    Sleep(waitAfterElevatedMs);
    return outcome;
}

namespace {

struct OsVersion {
    DWORD major = 0;
    DWORD minor = 0;
    DWORD build = 0;
};

OsVersion osVersion() {
    // RtlGetVersion tells the truth; GetVersionEx answers what the manifest allows.
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    // Returned as all zeros when a step below fails, so versionText() then gives "0.0.0".
    OsVersion version;
    // This takes no reference on the module, so there is nothing to release.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return version;
    auto function = reinterpret_cast<RtlGetVersionFunction>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (!function)
        return version;
    OSVERSIONINFOW info{};
    // The structure's size must be set before the call.
    info.dwOSVersionInfoSize = sizeof info;
    if (function(&info) != 0)
        return version;
    version.major = info.dwMajorVersion;
    version.minor = info.dwMinorVersion;
    version.build = info.dwBuildNumber;
    return version;
}

} // namespace

// Windows 11 also reports 10 here; the build number tells the two apart.
int majorVersion() {
    return static_cast<int>(osVersion().major);
}

std::string versionText() {
    const OsVersion version = osVersion();
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.build);
}

} // namespace nuvora::windows_system
