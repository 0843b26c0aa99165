/*
 * Claims a scheme for the current user with two registry keys: the scheme's own key, marked as a
 * URL protocol, and below it the command that opens a link. The first failing step returns its
 * message; what earlier steps wrote stays.
 */
#include "common/registry_values.h"
#include "common/url_scheme.h"
#include "common/win_helpers.h"

#include <windows.h>

#include <string>

namespace nuvora {

namespace {

using win::widen;

// Owns one registry handle, so every early return closes it. Copying is off because two owners
// would close the same handle twice.
class Key final {
public:
    Key() = default;
    ~Key() {
        if (_key)
            RegCloseKey(_key);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // For a call that fills in the handle. Use it once per object: a second handle would overwrite
    // the first, which would then never be closed.
    HKEY* out() { return &_key; }
    HKEY get() const { return _key; }

private:
    HKEY _key = nullptr;
};

LSTATUS setString(HKEY key, const wchar_t* name, const std::wstring& value) {
    // The size is in bytes and includes the closing null: "ab" takes (2 + 1) * 2 = 6.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          DWORD((value.size() + 1) * sizeof(wchar_t)));
}

std::string failure(const char* what, LSTATUS status) {
    return std::string(what) + " (error " + std::to_string(status) + ")";
}

} // namespace

std::string Protocol::registerScheme(std::string_view scheme) const {
    Key schemeKey;
    const std::wstring path = registry::urlSchemeKey(widen(scheme));
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                     schemeKey.out(), nullptr);
    if (status != ERROR_SUCCESS)
        return failure("cannot create the scheme's key", status);
    // Windows looks for the presence of this value, so its text can be empty.
    status = setString(schemeKey.get(), std::wstring(registry::urlProtocolValueName).c_str(), std::wstring());
    if (status != ERROR_SUCCESS)
        return failure("cannot write \"URL Protocol\"", status);
    Key commandKey;
    status = RegCreateKeyExW(schemeKey.get(), std::wstring(registry::openCommandSubkey).c_str(), 0, nullptr,
                             0, KEY_WRITE, nullptr, commandKey.out(), nullptr);
    if (status != ERROR_SUCCESS)
        return failure("cannot create the open command's key", status);
    // A null name writes the key's default value, which is where the shell looks for the command.
    status = setString(commandKey.get(), nullptr, registry::urlSchemeCommand(widen(_options.executable)));
    if (status != ERROR_SUCCESS)
        return failure("cannot write the open command", status);
    return {};
}

} // namespace nuvora
