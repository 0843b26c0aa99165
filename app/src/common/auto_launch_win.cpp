/*
 * Keeps start at login in two registry values of the current user: the command under the Run key
 * and the approval bytes under the StartupApproved key. isEnable reads both and leaves the verdict
 * to registry::autoLaunchEnabled, while writeEntry and removeEntry handle the Run value first and
 * stop at the first error. An absent value is an ordinary state here, not a failure.
 */
#include "common/auto_launch.h"
#include "common/registry_values.h"
#include "common/win_helpers.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace nuvora {

namespace {

using win::widen;

std::wstring valueName() {
    return std::wstring(registry::autoLaunchValueName);
}

// The raw bytes of a value under the current user's hive, or nothing when it is absent.
std::optional<std::vector<BYTE>> readValue(std::wstring_view key, DWORD flags) {
    const std::wstring path(key);
    DWORD size = 0;
    // The first call has no buffer and only asks for the size. The flags also restrict the type,
    // so a value of another type is treated as absent.
    if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), valueName().c_str(), flags, nullptr, nullptr, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    std::vector<BYTE> bytes(size);
    if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), valueName().c_str(), flags, nullptr, bytes.data(),
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    // The size asked for first may exceed what was copied, so the buffer is cut to the count the
    // second call reported.
    bytes.resize(size);
    return bytes;
}

std::string failure(const char* what, LSTATUS status) {
    return std::string(what) + " (error " + std::to_string(status) + ")";
}

LSTATUS deleteValue(std::wstring_view key) {
    const LSTATUS status =
        RegDeleteKeyValueW(HKEY_CURRENT_USER, std::wstring(key).c_str(), valueName().c_str());
    // A value that is not there is already deleted, which lets removeEntry go on when just one of
    // the two exists.
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

} // namespace

bool AutoLaunch::isEnable() const {
    std::optional<std::wstring> run;
    if (const auto bytes = readValue(registry::runKey, RRF_RT_REG_SZ)) {
        std::wstring text(reinterpret_cast<const wchar_t*>(bytes->data()), bytes->size() / sizeof(wchar_t));
        // The stored bytes include the terminator, which would spoil a comparison: "ab" arrives as
        // 6 bytes, becomes 3 characters and is trimmed to 2.
        while (!text.empty() && text.back() == L'\0')
            text.pop_back();
        run = std::move(text);
    }
    std::optional<std::vector<std::uint8_t>> approval;
    if (const auto bytes = readValue(registry::startupApprovedKey, RRF_RT_REG_BINARY))
        approval.emplace(bytes->begin(), bytes->end());
    return registry::autoLaunchEnabled(run, approval, widen(_options.executable));
}

std::string AutoLaunch::writeEntry() const {
    const std::wstring command = registry::autoLaunchCommand(widen(_options.executable));
    // The size is in bytes and must count the terminator: a command of 10 characters is written as
    // (10 + 1) * 2 = 22 bytes.
    LSTATUS status =
        RegSetKeyValueW(HKEY_CURRENT_USER, std::wstring(registry::runKey).c_str(), valueName().c_str(),
                        REG_SZ, command.c_str(), DWORD((command.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS)
        return failure("cannot write the Run value", status);
    const auto approved = registry::startupApprovedOn();
    status = RegSetKeyValueW(HKEY_CURRENT_USER, std::wstring(registry::startupApprovedKey).c_str(),
                             valueName().c_str(), REG_BINARY, approved.data(), DWORD(approved.size()));
    if (status != ERROR_SUCCESS)
        return failure("cannot write the start-up approval value", status);
    return {};
}

std::string AutoLaunch::removeEntry() const {
    if (const LSTATUS status = deleteValue(registry::runKey); status != ERROR_SUCCESS)
        return failure("cannot delete the Run value", status);
    if (const LSTATUS status = deleteValue(registry::startupApprovedKey); status != ERROR_SUCCESS)
        return failure("cannot delete the start-up approval value", status);
    return {};
}

} // namespace nuvora
