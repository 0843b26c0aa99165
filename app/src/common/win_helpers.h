#pragma once

// Small pieces the Windows halves share. Windows only: included by *_win.cpp.

#include <windows.h>

#include <string>
#include <string_view>

namespace nuvora::win {

// Closes the handle it owns.
class Handle final {
public:
    explicit Handle(HANDLE handle)
        : _handle(handle) {}
    ~Handle() {
        if (_handle)
            CloseHandle(_handle);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return _handle; }

private:
    HANDLE _handle;
};

// UTF-8 to the UTF-16 the wide Win32 calls take.
inline std::wstring widen(std::string_view text) {
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), size);
    return wide;
}

} // namespace nuvora::win
