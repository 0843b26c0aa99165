#pragma once

namespace nuvora::runner {

// Per-OS touches on the main window that Qt does not make itself.

// Once the native window exists (`handle` is its native id), before it is
// shown: on Windows, the size scaled to its monitor's DPI and a title bar that
// follows the system's light or dark setting. Nothing elsewhere.
void prepareNativeWindow(void* handle);

// Sees each native message (Windows: a MSG) before Qt; answers whether it was
// consumed. On Windows, a change of the system colours re-applies the title
// bar's look (not consumed).
bool filterNativeMessage(void* message);

} // namespace nuvora::runner
