/*
 * Supplies the light theme's text styles, font family and application palette. A TextStyle keeps
 * only the properties that were set; merged() layers one style over another, and font() and
 * lineHeightPx() turn the result into pixels by asking units() at the time of the call, so a font
 * fetched earlier does not follow a later change of scale. Units::font() in turn calls
 * fontFamilies(), which registers the substitutes before it hands out the design family's name.
 */
#include "widgets/theme.h"

#include "widgets/units.h"

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace nuvora {

namespace {

const QString designFamily = QStringLiteral("SourceHanSans");

// The substitution table belongs to the whole process and each Units::font() call comes through
// here, so call_once makes the registration run a single time.
void installSubstitutions() {
    static std::once_flag once;
    std::call_once(once, [] {
        QFont::insertSubstitutions(designFamily,
                                   {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK"),
                                    QStringLiteral("Source Han Sans SC"), QStringLiteral("Microsoft YaHei"),
                                    QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")});
    });
}

// Line height arrives in the same units as the size and is stored as a ratio, so it scales with
// the font: 16 with line height 24 stores 1.5, and lineHeightPx() at scale 2 gives round(32 * 1.5)
// = 48. The size is the divisor and must not be zero.
TextStyle scaleStyle(double size, int weight, double lineHeight, double letterSpacing) {
    return TextStyle{.size = size,
                     .weight = weight,
                     .color = QColor::fromRgba(theme::role::onSurface),
                     .height = lineHeight / size,
                     .letterSpacing = letterSpacing};
}

} // namespace

TextStyle TextStyle::merged(const TextStyle& over) const {
    TextStyle out = *this;
    // The test is whether the optional holds a value, not whether that value is non-zero, so an
    // explicit letter spacing of 0 in `over` still replaces the one here.
    if (over.size) {
        out.size = over.size;
    }
    if (over.weight) {
        out.weight = over.weight;
    }
    if (over.color) {
        out.color = over.color;
    }
    if (over.height) {
        out.height = over.height;
    }
    if (over.letterSpacing) {
        out.letterSpacing = over.letterSpacing;
    }
    return out;
}

QFont TextStyle::font() const {
    QFont font = units().font(size.value_or(14.0), weight.value_or(400));
    if (letterSpacing && *letterSpacing != 0) {
        // Absolute spacing is in pixels, so it takes the scale factor as well: 0.5 at scale 2
        // becomes 1 px.
        font.setLetterSpacing(QFont::AbsoluteSpacing, units().sp(*letterSpacing));
    }
    return font;
}

double TextStyle::lineHeightPx() const {
    if (height) {
        // The ratio multiplies the unrounded size, while font() rounds its own. At scale 1.1, size
        // 14 with ratio 20/14 gives round(15.4 * 20/14) = 22; starting from the rounded 15 px it
        // would be 21.
        return std::round(units().sp(size.value_or(14.0)) * *height);
    }
    return QFontMetricsF(font()).height();
}

QStringList Theme::fontFamilies() {
    installSubstitutions();
    return {designFamily};
}

// Built on the first call and shared by reference afterwards. It holds font units, not pixels, so
// a change of scale needs no rebuild.
const TextTheme& Theme::textTheme() {
    // The Material 3 type scale: size, weight, line height, letter spacing.
    static const TextTheme theme{
        .displayLarge = scaleStyle(57, 400, 64, -0.25),
        .displayMedium = scaleStyle(45, 400, 52, 0),
        .displaySmall = scaleStyle(36, 400, 44, 0),
        .headlineLarge = scaleStyle(32, 400, 40, 0),
        .headlineMedium = scaleStyle(28, 400, 36, 0),
        .headlineSmall = scaleStyle(24, 400, 32, 0),
        .titleLarge = scaleStyle(22, 400, 28, 0),
        .titleMedium = scaleStyle(16, 500, 24, 0.15),
        .titleSmall = scaleStyle(14, 500, 20, 0.1),
        .bodyLarge = scaleStyle(16, 400, 24, 0.5),
        .bodyMedium = scaleStyle(14, 400, 20, 0.25),
        .bodySmall = scaleStyle(12, 400, 16, 0.4),
        .labelLarge = scaleStyle(14, 500, 20, 0.1),
        .labelMedium = scaleStyle(12, 500, 16, 0.5),
        .labelSmall = scaleStyle(11, 500, 16, 0.5),
    };
    return theme;
}

QPalette Theme::palette() {
    using namespace theme;
    QPalette palette;
    const auto set = [&palette](QPalette::ColorRole role, QRgb rgba) {
        palette.setColor(QPalette::All, role, QColor::fromRgba(rgba));
    };
    set(QPalette::Window, background);
    set(QPalette::WindowText, role::onSurface);
    set(QPalette::Base, role::surfaceContainerLowest);
    set(QPalette::AlternateBase, role::surfaceContainerLow);
    set(QPalette::Text, role::onSurface);
    set(QPalette::PlaceholderText, role::onSurfaceVariant);
    set(QPalette::Button, role::surfaceContainerLow);
    set(QPalette::ButtonText, role::primary);
    set(QPalette::Highlight, role::primary);
    set(QPalette::HighlightedText, role::onPrimary);
    set(QPalette::ToolTipBase, role::inverseSurface);
    set(QPalette::ToolTipText, role::inverseOnSurface);
    set(QPalette::Link, brandBlue);
    set(QPalette::BrightText, role::error);
    set(QPalette::Light, role::surfaceBright);
    set(QPalette::Mid, role::outlineVariant);
    set(QPalette::Dark, role::outline);
    set(QPalette::Shadow, role::shadow);
    // These must follow the calls above, because `set` writes all colour groups, Disabled
    // included, and would overwrite them. Disabled button text is dimmed from onSurface, not from
    // the primary colour of the enabled state.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, opacity60(QColor::fromRgba(role::onSurface)));
    palette.setColor(QPalette::Disabled, QPalette::Text, opacity60(QColor::fromRgba(role::onSurface)));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, opacity60(QColor::fromRgba(role::onSurface)));
    return palette;
}

TextStyle toBold(const std::optional<TextStyle>& style) {
    TextStyle out = style.value_or(TextStyle{});
    out.weight = 700;
    return out;
}

QFont toBold(QFont font) {
    font.setWeight(QFont::Bold);
    return font;
}

} // namespace nuvora
