#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QStringList>

#include <optional>

namespace nuvora {

// A text style as the screens give it: size in font units, weight, and the
// optional parts that a merge may leave unset.
struct TextStyle {
    std::optional<double> size; // font units (sp)
    std::optional<int> weight;  // 100..900
    std::optional<QColor> color;
    std::optional<double> height;        // line height as a multiple of the size
    std::optional<double> letterSpacing; // logical pixels, scaled like the size

    // This style with every property that `over` sets taken from `over`.
    TextStyle merged(const TextStyle& over) const;
    // The font at the current units (14 sp and weight 400 where unset).
    QFont font() const;
    // The line height in pixels at the current units (the font's own when unset).
    double lineHeightPx() const;

    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// The type scale's text styles, coloured for the light scheme.
struct TextTheme {
    TextStyle displayLarge, displayMedium, displaySmall;
    TextStyle headlineLarge, headlineMedium, headlineSmall;
    TextStyle titleLarge, titleMedium, titleSmall;
    TextStyle bodyLarge, bodyMedium, bodySmall;
    TextStyle labelLarge, labelMedium, labelSmall;
};

// The light theme. Colour roles are the tonal-spot scheme of the seed
// 0xFF673AB7, frozen as constants (the build needs no colour generator).
namespace theme {

inline constexpr QRgb seed = 0xFF673AB7;
inline constexpr QRgb background = 0xFFE8EDF4; // page background

// The screens' own colours.
inline constexpr QRgb brandBlue = 0xFF198CF8;
inline constexpr QRgb textDark = 0xFF191D30;
inline constexpr QRgb lightBlue = 0xFFD7ECFF;
inline constexpr QRgb gradientStart = 0xFF4BA8FF;
inline constexpr QRgb gradientEnd = 0xFF1B8DF9;

namespace role {
inline constexpr QRgb primary = 0xFF68548E;
inline constexpr QRgb onPrimary = 0xFFFFFFFF;
inline constexpr QRgb primaryContainer = 0xFFEBDDFF;
inline constexpr QRgb onPrimaryContainer = 0xFF4F3D74;
inline constexpr QRgb secondary = 0xFF635B70;
inline constexpr QRgb onSecondary = 0xFFFFFFFF;
inline constexpr QRgb secondaryContainer = 0xFFE9DEF8;
inline constexpr QRgb onSecondaryContainer = 0xFF4B4358;
inline constexpr QRgb tertiary = 0xFF7E525D;
inline constexpr QRgb onTertiary = 0xFFFFFFFF;
inline constexpr QRgb tertiaryContainer = 0xFFFFD9E1;
inline constexpr QRgb onTertiaryContainer = 0xFF643B46;
inline constexpr QRgb error = 0xFFBA1A1A;
inline constexpr QRgb onError = 0xFFFFFFFF;
inline constexpr QRgb errorContainer = 0xFFFFDAD6;
inline constexpr QRgb onErrorContainer = 0xFF93000A;
inline constexpr QRgb surface = 0xFFFEF7FF;
inline constexpr QRgb onSurface = 0xFF1D1B20;
inline constexpr QRgb surfaceVariant = 0xFFE7E0EB;
inline constexpr QRgb onSurfaceVariant = 0xFF49454E;
inline constexpr QRgb surfaceContainerLowest = 0xFFFFFFFF;
inline constexpr QRgb surfaceContainerLow = 0xFFF8F1FA;
inline constexpr QRgb surfaceContainer = 0xFFF2ECF4;
inline constexpr QRgb surfaceContainerHigh = 0xFFEDE6EE;
inline constexpr QRgb surfaceContainerHighest = 0xFFE7E0E8;
inline constexpr QRgb surfaceDim = 0xFFDED8E0;
inline constexpr QRgb surfaceBright = 0xFFFEF7FF;
inline constexpr QRgb outline = 0xFF7A757F;
inline constexpr QRgb outlineVariant = 0xFFCBC4CF;
inline constexpr QRgb shadow = 0xFF000000;
inline constexpr QRgb scrim = 0xFF000000;
inline constexpr QRgb inverseSurface = 0xFF322F35;
inline constexpr QRgb inverseOnSurface = 0xFFF5EFF7;
inline constexpr QRgb inversePrimary = 0xFFD3BCFD;
inline constexpr QRgb surfaceTint = 0xFF68548E;
} // namespace role

} // namespace theme

class Theme final {
public:
    // The families every font asks for: the design's family first; it is
    // substituted by the system's CJK family (Noto Sans CJK) where missing.
    static QStringList fontFamilies();
    static const TextTheme& textTheme();
    // The application palette: page background, surfaces and text from the roles.
    static QPalette palette();
};

// A copy of the colour with a new alpha.
inline QColor withAlpha(QColor color, int alpha) {
    color.setAlpha(alpha);
    return color;
}
inline QColor opacity0(const QColor& color) {
    return withAlpha(color, 0);
}
inline QColor opacity15(const QColor& color) {
    return withAlpha(color, 38);
}
inline QColor opacity60(const QColor& color) {
    return withAlpha(color, 153);
}
inline QColor opacity80(const QColor& color) {
    return withAlpha(color, 204);
}

// A copy with weight 700; an absent style gives a style that sets only that.
TextStyle toBold(const std::optional<TextStyle>& style);
QFont toBold(QFont font);

} // namespace nuvora
