/*
 * Puts the results of window_look onto a real window: prepareNativeWindow sets frame and theme,
 * and filterNativeMessage sets the theme again when the colours change. The version macro must
 * come before windows.h, which reads it to choose what it declares.
 */
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00 // GetDpiForWindow: Windows 10 and later, as the manifest says
#endif

#include "window_look.h"
#include "window_platform.h"

#include <windows.h>

#include <dwmapi.h>

#include <cstdint>
#include <optional>

#ifndef DWMWA_USE_IMMERSIVE_DARK_MODE
#define DWMWA_USE_IMMERSIVE_DARK_MODE 20
#endif

namespace nuvora::runner {

namespace {

std::optional<std::uint32_t> appsUseLightTheme() {
    DWORD value = 0;
    DWORD size = sizeof(value);
    const LSTATUS status =
        RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
    // A missing value and one that is not a DWORD both end here, and applySystemTheme then leaves
    // the title bar as it is.
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    return std::uint32_t(value);
}

void applySystemTheme(HWND window) {
    const std::optional<bool> dark = darkTitleBar(appsUseLightTheme());
    if (!dark)
        return;
    const BOOL value = *dark ? TRUE : FALSE;
    DwmSetWindowAttribute(window, DWMWA_USE_IMMERSIVE_DARK_MODE, &value, sizeof(value));
}

} // namespace

void prepareNativeWindow(void* handle) {
    HWND window = static_cast<HWND>(handle);
    if (!window)
        return;
    // The window lies at the unscaled origin, so its monitor is the one there.
    const UINT dpi = GetDpiForWindow(window);
    // GetDpiForWindow gives 0 for an invalid window; scaling by it would shrink the frame to
    // nothing.
    if (dpi != 0) {
        const WindowFrame frame = scaledToDpi(mainWindowFrame, dpi);
        SetWindowPos(window, nullptr, frame.x, frame.y, frame.width, frame.height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    applySystemTheme(window);
}

bool filterNativeMessage(void* message) {
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg && msg->message == WM_DWMCOLORIZATIONCOLORCHANGED)
        applySystemTheme(msg->hwnd);
    return false;
}

} // namespace nuvora::runner
