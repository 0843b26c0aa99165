/*
 * Works out the title bar's look and the window's scaled frame by plain computation, with no OS
 * calls.
 */
#include "window_look.h"

namespace nuvora::runner {

std::optional<bool> darkTitleBar(std::optional<std::uint32_t> appsUseLightTheme) {
    if (!appsUseLightTheme)
        return std::nullopt;
    return *appsUseLightTheme == 0;
}

std::int32_t scaledToDpi(std::int32_t value, std::uint32_t dpi) {
    const double scale = dpi / 96.0;
    // At 120 DPI, 10 becomes 12.5 and the cast leaves 12.
    return static_cast<std::int32_t>(value * scale);
}

WindowFrame scaledToDpi(const WindowFrame& frame, std::uint32_t dpi) {
    return {scaledToDpi(frame.x, dpi), scaledToDpi(frame.y, dpi), scaledToDpi(frame.width, dpi),
            scaledToDpi(frame.height, dpi)};
}

} // namespace nuvora::runner
