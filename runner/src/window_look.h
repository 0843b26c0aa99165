#pragma once

#include <cstdint>
#include <optional>

namespace nuvora::runner {

// The dark-title-bar attribute for the stored "AppsUseLightTheme" value:
// dark (true) for 0, light (false) for any other value, and nothing to set
// when the value is missing.
std::optional<bool> darkTitleBar(std::optional<std::uint32_t> appsUseLightTheme);

// A length in 96-DPI units on a monitor of `dpi`, truncated toward zero.
std::int32_t scaledToDpi(std::int32_t value, std::uint32_t dpi);

// The main window's place and size in 96-DPI units.
struct WindowFrame {
    std::int32_t x;
    std::int32_t y;
    std::int32_t width;
    std::int32_t height;
};
inline constexpr WindowFrame mainWindowFrame{10, 10, 1280, 720};

// `frame` scaled to a monitor of `dpi`, each number on its own.
WindowFrame scaledToDpi(const WindowFrame& frame, std::uint32_t dpi);

} // namespace nuvora::runner
