/*
 * Points the current user's WinINet LAN proxy at a local port and puts the earlier settings back
 * afterwards. start() writes the settings it found, plus the port, to a file before it changes the
 * system. stop() and recoverAfterCrash() read that file, write its settings back through restore()
 * and then delete it. The file is the state that outlives the process: while it exists, a restore
 * may still be due. query() and apply() make the WinINet calls, with UTF-16 strings on that side
 * and UTF-8 in the file.
 */
#include "common/system_proxy.h"

#include "common/saved_values.h"

// clang-format off
#include <windows.h>
#include <wininet.h>
// clang-format on

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace nuvora {

namespace {

// The LAN settings WinINet keeps per user, as far as we change them.
struct LanSettings {
    DWORD flags = PROXY_TYPE_DIRECT;
    std::wstring server;
    std::wstring bypass;
    std::wstring autoConfigUrl;
};

std::string toUtf8(const std::wstring& text) {
    if (text.empty())
        return {};
    // The first call has no buffer and only asks for the byte count. The length is passed
    // explicitly, so no terminating null is counted: L"é" gives a size of 2 and a two-byte string.
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring fromUtf8(const std::string& text) {
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(std::size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size);
    return out;
}

// Call it straight after the failed call: a later Win32 call may replace the thread's error code.
std::string lastError(const char* what) {
    return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

// Takes a string WinINet allocated for us.
std::wstring adopt(LPWSTR text) {
    // A setting without a value can arrive as a null pointer; it becomes an empty string.
    if (!text)
        return {};
    std::wstring out(text);
    GlobalFree(text);
    return out;
}

// Fills `settings` only on success. On failure they stay as they were and `error` holds the text.
bool query(LanSettings& settings, std::string& error) {
    INTERNET_PER_CONN_OPTIONW options[4] = {};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr; // the LAN
    list.dwOptionCount = 4;
    list.pOptions = options;
    DWORD size = sizeof(list);
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
        error = lastError("reading the proxy settings");
        return false;
    }
    settings.flags = options[0].Value.dwValue;
    settings.server = adopt(options[1].Value.pszValue);
    settings.bypass = adopt(options[2].Value.pszValue);
    settings.autoConfigUrl = adopt(options[3].Value.pszValue);
    return true;
}

// The by-value copy supplies the non-const character pointers that the option structure takes, and
// it lives until the set call has returned.
NativeStatus apply(LanSettings settings) {
    INTERNET_PER_CONN_OPTIONW options[4] = {};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[0].Value.dwValue = settings.flags;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    // All four options go out in one call, and an empty string is passed as a pointer to an empty
    // text, not as null. A field left empty therefore replaces the old value too.
    options[1].Value.pszValue = settings.server.data();
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    options[2].Value.pszValue = settings.bypass.data();
    options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    options[3].Value.pszValue = settings.autoConfigUrl.data();
    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr;
    list.dwOptionCount = 4;
    list.pOptions = options;
    if (!InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list)))
        return {lastError("writing the proxy settings")};
    // Running programs pick the change up.
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    // The results of both notifications are ignored: the settings are already stored, so a failure
    // here does not fail apply().
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    return {};
}

std::wstring ourServer(std::uint16_t port) {
    return L"127.0.0.1:" + std::to_wstring(port);
}

constexpr auto portEntry = "port";
// Also the marker that the file holds a copy of the earlier settings: start() and restore() both
// test for it.
constexpr auto flagsEntry = "win:flags";
constexpr auto serverEntry = "win:server";
constexpr auto bypassEntry = "win:bypass";
constexpr auto autoConfigEntry = "win:autoconfig-url";

class WindowsSystemProxy final : public SystemProxy {
public:
    explicit WindowsSystemProxy(SystemProxyOptions options)
        : _options(std::move(options)) {}

    // The order matters: save first, then change the system. If saving fails, the system is
    // untouched; if apply() fails, the file remains and stop() can still restore from it.
    NativeStatus start(std::uint16_t port, const std::vector<std::string>& bypass) override {
        if (_options.savedSettingsFile.empty())
            return {"there is no folder for the saved proxy settings"};
        SavedValues saved = readSavedValues(_options.savedSettingsFile).value_or(SavedValues{});
        // A copy saved before is kept: what the system shows now may be ours.
        if (saved.find(flagsEntry) == saved.end()) {
            LanSettings current;
            std::string error;
            if (!query(current, error))
                return {error};
            // Stored as decimal text, which restore() parses back: direct (1) plus proxy (2) is
            // saved as "3".
            saved[flagsEntry] = std::to_string(current.flags);
            saved[serverEntry] = toUtf8(current.server);
            saved[bypassEntry] = toUtf8(current.bypass);
            saved[autoConfigEntry] = toUtf8(current.autoConfigUrl);
        }
        // Updated even when the older copy is kept, because recovery compares with the port used
        // last. After starts on 7000 and then 7001, the file holds 7001 beside the settings from
        // before the first start.
        saved[portEntry] = std::to_string(port);
        if (!writeSavedValues(_options.savedSettingsFile, saved))
            return {"cannot save the user's proxy settings"};
        // WinINet reads the patterns as globs itself: they go as written.
        std::wstring exceptions;
        // Joined with semicolons: "localhost" and "10.*" become "localhost;10.*".
        for (const std::string& pattern : bypass)
            exceptions += (exceptions.empty() ? L"" : L";") + fromUtf8(pattern);
        // autoConfigUrl stays empty, so the user's script address is cleared for as long as our
        // proxy is set; it comes back from the saved copy.
        LanSettings ours;
        ours.flags = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
        ours.server = ourServer(port);
        ours.bypass = exceptions;
        return apply(std::move(ours));
    }

    NativeStatus stop() override {
        const auto saved = readSavedValues(_options.savedSettingsFile);
        if (!saved)
            return {};
        // On failure the file is kept, so a later stop() or recovery can try again.
        if (auto status = restore(*saved); !status.ok())
            return status;
        forget();
        return {};
    }

    RecoveryOutcome recoverAfterCrash() override {
        const auto saved = readSavedValues(_options.savedSettingsFile);
        if (!saved)
            return {};
        LanSettings current;
        std::string error;
        if (!query(current, error))
            return {Recovery::failed, error};
        const auto port = saved->find(portEntry);
        const bool ours = port != saved->end() && (current.flags & PROXY_TYPE_PROXY) != 0 &&
                          current.server == ourServer(std::uint16_t(std::atoi(port->second.c_str())));
        RecoveryOutcome outcome{Recovery::keptUserChange, {}};
        if (ours) {
            if (auto status = restore(*saved); !status.ok())
                return {Recovery::failed, status.error};
            outcome.what = Recovery::restored;
        }
        // The file goes after a user's change as well. Otherwise the next start() would keep the
        // outdated copy instead of reading the current settings.
        forget();
        return outcome;
    }

private:
    static NativeStatus restore(const SavedValues& saved) {
        const auto value = [&](const char* name) {
            const auto found = saved.find(name);
            return found == saved.end() ? std::string() : found->second;
        };
        // Without saved flags there is nothing to write back. This counts as success, and the
        // callers then delete the file.
        if (value(flagsEntry).empty())
            return {};
        LanSettings previous;
        previous.flags = DWORD(std::strtoul(value(flagsEntry).c_str(), nullptr, 10));
        previous.server = fromUtf8(value(serverEntry));
        previous.bypass = fromUtf8(value(bypassEntry));
        previous.autoConfigUrl = fromUtf8(value(autoConfigEntry));
        return apply(std::move(previous));
    }

    void forget() {
        std::error_code ignored;
        std::filesystem::remove(_options.savedSettingsFile, ignored);
    }

    SystemProxyOptions _options;
};

} // namespace

std::unique_ptr<SystemProxy> makeSystemProxy(SystemProxyOptions options) {
    return std::make_unique<WindowsSystemProxy>(std::move(options));
}

} // namespace nuvora
