/*
 * Compares the theme's constants and the blur filter with values worked out independently here.
 * Colour pairs go through luminance() and contrast(), text styles and alphas are held against
 * tables, and the blur of a black and white step is measured against normalCdf(). The font test
 * checks the registered substitute first and the family actually resolved afterwards, since only
 * the latter depends on the fonts installed.
 */
#include "widgets/common_filter.h"
#include "widgets/theme.h"
#include "widgets/units.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QPainter>

#include <cmath>

using namespace nuvora;

namespace {

// Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted. Channel
// values up to 10 take the straight part (10 / 255 is about 0.039), 11 and above the power curve.
// The weights add up to 1, so black gives 0 and white 1; alpha is ignored.
double luminance(QRgb rgb) {
    const auto channel = [](int v) {
        const double c = v / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) + 0.0722 * channel(qBlue(rgb));
}

// The lighter colour goes on top, so the arguments may come in either order. The 0.05 keeps the
// division finite for black: white on black gives 1.05 / 0.05 = 21, two equal colours give 1.
double contrast(QRgb a, QRgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Share of a standard normal distribution below x: 0.5 at 0, about 0.84 at 1. Scaled by 255, it is
// the grey level that a blurred black to white edge has x sigmas past the edge.
double normalCdf(double x) {
    return 0.5 * std::erfc(-x / std::sqrt(2.0));
}

} // namespace

// The frozen table is the seed's tonal-spot scheme: each text role reads on its
// surface, and primary keeps the seed's hue. A mistyped constant breaks one of these.
TEST(ThemeTest, ColourRolesFormAReadableSchemeOfTheSeed) {
    using namespace theme::role;
    struct Pair {
        const char* name;
        QRgb back, front;
    };
    const Pair pairs[] = {
        {"primary", primary, onPrimary},
        {"primaryContainer", primaryContainer, onPrimaryContainer},
        {"secondary", secondary, onSecondary},
        {"secondaryContainer", secondaryContainer, onSecondaryContainer},
        {"tertiary", tertiary, onTertiary},
        {"tertiaryContainer", tertiaryContainer, onTertiaryContainer},
        {"error", error, onError},
        {"errorContainer", errorContainer, onErrorContainer},
        {"surface", surface, onSurface},
        {"surfaceVariant", surfaceVariant, onSurfaceVariant},
        {"surfaceContainerHighest", surfaceContainerHighest, onSurface},
        {"inverseSurface", inverseSurface, inverseOnSurface},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.name);
        // 4.5 is the WCAG AA minimum for text of normal size.
        EXPECT_GE(contrast(p.back, p.front), 4.5);
    }
    // Surfaces step from lowest (white) to highest, darker each step.
    const QRgb ladder[] = {surfaceContainerLowest, surfaceContainerLow, surfaceContainer,
                           surfaceContainerHigh, surfaceContainerHighest};
    for (size_t i = 1; i < std::size(ladder); ++i) {
        // The comparison is strict, so two neighbouring steps of equal brightness fail as well.
        EXPECT_LT(luminance(ladder[i]), luminance(ladder[i - 1])) << i;
    }
    EXPECT_NEAR(QColor::fromRgba(primary).hslHue(), QColor::fromRgba(theme::seed).hslHue(), 10);
    EXPECT_EQ(primary, surfaceTint);

    const QPalette palette = Theme::palette();
    // rgba() includes the alpha, so a colour that matches but differs in opacity fails too.
    EXPECT_EQ(palette.color(QPalette::Window).rgba(), theme::background);
    EXPECT_EQ(palette.color(QPalette::Text).rgba(), onSurface);
}

TEST(ThemeTest, TextStylesFollowTheTypeScaleAndMerge) {
    const TextTheme& text = Theme::textTheme();
    struct Case {
        const char* name;
        // A reference into the text theme, not a copy, so the theme object has to outlive the
        // table.
        const TextStyle& style;
        int pixels, weight;
    };
    const Case cases[] = {
        {"titleLarge", text.titleLarge, 22, 400}, {"titleMedium", text.titleMedium, 16, 500},
        {"bodyLarge", text.bodyLarge, 16, 400},   {"bodyMedium", text.bodyMedium, 14, 400},
        {"labelLarge", text.labelLarge, 14, 500}, {"labelMedium", text.labelMedium, 12, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QFont font = c.style.font();
        EXPECT_EQ(font.pixelSize(), c.pixels);
        EXPECT_EQ(font.weight(), c.weight);
        // The colour is dereferenced unchecked: every style in the table must have one set.
        EXPECT_EQ(c.style.color->rgba(), theme::role::onSurface);
    }

    // The given style wins where it sets a property; the rest stays.
    TextStyle over;
    over.weight = 600;
    over.color = QColor(Qt::white);
    // Only weight and colour are set in the overriding style; its unset size and height must not
    // erase those of bodyMedium.
    const TextStyle merged = text.bodyMedium.merged(over);
    EXPECT_EQ(merged.size, text.bodyMedium.size);
    EXPECT_EQ(merged.weight, 600);
    EXPECT_EQ(merged.color, QColor(Qt::white));
    EXPECT_EQ(merged.height, text.bodyMedium.height);

    // toBold: weight 700 and nothing else changed; an absent style sets only the weight.
    TextStyle bold = toBold(text.titleMedium);
    EXPECT_EQ(bold.weight, 700);
    // With the old weight put back, one comparison of the whole style proves that no other
    // property was changed.
    bold.weight = text.titleMedium.weight;
    EXPECT_EQ(bold, text.titleMedium);
    TextStyle onlyBold;
    onlyBold.weight = 700;
    EXPECT_EQ(toBold(std::nullopt), onlyBold);
    EXPECT_EQ(toBold(units().font(13)).weight(), QFont::Bold);
    EXPECT_EQ(toBold(units().font(13)).pixelSize(), 13);
}

TEST(ThemeTest, AlphasCopyTheColour) {
    const QColor blue = QColor::fromRgba(theme::brandBlue);
    // The alphas are the fraction of 255: 0.15 gives 38.25, stored as 38, 0.6 gives 153 and 0.8
    // gives 204.
    const std::pair<QColor, int> cases[] = {
        {opacity0(blue), 0}, {opacity15(blue), 38}, {opacity60(blue), 153}, {opacity80(blue), 204}};
    for (const auto& [color, alpha] : cases) {
        EXPECT_EQ(color.alpha(), alpha);
        // rgb() leaves the alpha out, so this compares the colour channels alone.
        EXPECT_EQ(color.rgb(), blue.rgb());
    }
}

TEST(ThemeTest, DesignFamilyFallsBackToTheSystemCjkFont) {
    ASSERT_EQ(Theme::fontFamilies(), QStringList{QStringLiteral("SourceHanSans")});
    EXPECT_TRUE(QFont::substitutes(QStringLiteral("SourceHanSans"))
                    .contains(QStringLiteral("Noto Sans CJK SC"), Qt::CaseInsensitive));
    QLabel label(QStringLiteral("节点 Nodes"));
    label.setFont(units().font(14));
    const QString family = QFontInfo(label.font()).family();
    // The substitute's registration holds on any machine, but resolving to it needs the font
    // installed; without it the rest is skipped, not failed.
    if (!QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC"))) {
        GTEST_SKIP() << "Noto Sans CJK is not installed; resolved to " << family.toStdString();
    }
    EXPECT_TRUE(family.startsWith(QStringLiteral("Noto Sans CJK"))) << family.toStdString();
}

// A vertical step edge (black | white) blurred must follow the Gaussian's
// cumulative profile across the edge, and the image borders keep their colour
// (mirrored, not faded to transparent). Horizontal and vertical passes, and the
// device pixel ratio scaling sigma.
TEST(CommonFilterTest, StepEdgeFollowsTheGaussianProfileWithMirroredBorders) {
    struct Case {
        const char* name;
        bool vertical;
        qreal dpr;
    };
    const Case cases[] = {
        {"across columns", false, 1.0}, {"across rows", true, 1.0}, {"at ratio 2", false, 2.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The edge lies 80 pixels from either end, leaving room for the profile to level off
        // before the image borders.
        const int length = 160, breadth = 24, edge = 80;
        QImage image(c.vertical ? QSize(breadth, length) : QSize(length, breadth), QImage::Format_ARGB32);
        image.fill(Qt::black);
        // The temporary painter is destroyed at the end of this statement, which finishes the
        // painting before the image is used further.
        QPainter(&image).fillRect(c.vertical ? QRect(0, edge, breadth, length - edge)
                                             : QRect(edge, 0, length - edge, breadth),
                                  Qt::white);
        // Set after painting: earlier, the painter would scale its coordinates by the ratio and
        // the edge would not fall on pixel 80.
        image.setDevicePixelRatio(c.dpr);

        const QImage out = commonFilter(image);
        ASSERT_EQ(out.size(), image.size());
        EXPECT_EQ(out.devicePixelRatio(), c.dpr);
        // The loops below count device pixels, so sigma has to be in device pixels too: at ratio 2
        // it is twice the constant.
        const double sigma = commonFilterSigma * c.dpr;
        double worst = 0;
        for (int i = 0; i < length; ++i) {
            // Both outer lines and the middle one must show the same profile; fading at the long
            // borders would appear at 0 and 23.
            for (const int j : {0, breadth / 2, breadth - 1}) {
                const QRgb px = c.vertical ? out.pixel(j, i) : out.pixel(i, j);
                ASSERT_EQ(qAlpha(px), 255) << i << "," << j;
                // Measured at pixel centres: pixels 79 and 80 lie 0.5 before and after the edge,
                // so their expected values are symmetric about 127.5.
                const double expected = 255.0 * normalCdf((i + 0.5 - edge) / sigma);
                worst = std::max(worst, std::abs(qRed(px) - expected));
                EXPECT_EQ(qRed(px), qBlue(px));
            }
        }
        // The largest error over all 480 samples is checked once, with two grey levels allowed for
        // rounding and the kernel's approximation.
        EXPECT_LE(worst, 2.0);
        // Far from the edge the borders keep their colour: a transparent
        // border would pull both ends towards the middle.
        const QRgb first = c.vertical ? out.pixel(0, 0) : out.pixel(0, 0);
        const QRgb last = c.vertical ? out.pixel(0, length - 1) : out.pixel(length - 1, 0);
        EXPECT_EQ(qRed(first), 0);
        EXPECT_EQ(qRed(last), 255);
    }
}
