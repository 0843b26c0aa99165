/*
 * Checks the runner's conversion of wide text and its window computations against tables of inputs
 * and expected results. No window, registry or display is involved.
 */
#include "wide_text.h"
#include "window_look.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nuvora::runner {
namespace {

// The valid cases reach each encoded length from one to four bytes. The invalid ones place a lone
// surrogate at the end, before a letter and after one; the whole result must then be empty,
// including letters that were already converted.
TEST(WideToUtf8, ConvertsValidTextAndEmptiesInvalidText) {
    struct Case {
        const char* name;
        const char16_t* text;
        std::string expected;
    };
    const Case cases[] = {
        {"null", nullptr, ""},
        {"empty", u"", ""},
        {"ASCII with a blank", u"b c", "b c"},
        {"two-byte letter", u"\u00E9", "\xC3\xA9"},
        {"three-byte letter", u"\u4E2D", "\xE4\xB8\xAD"},
        {"surrogate pair", u"x\U0001F600", "x\xF0\x9F\x98\x80"},
        {"high surrogate alone at the end", u"ab\xD83D", ""},
        {"high surrogate before a letter", u"\xD83Dz", ""},
        {"low surrogate alone", u"a\xDE00", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wideToUtf8(c.text), c.expected) << c.name;
}

TEST(WindowLook, DarkTitleBarFollowsAppsUseLightTheme) {
    EXPECT_EQ(darkTitleBar(0u), std::optional<bool>(true));
    EXPECT_EQ(darkTitleBar(1u), std::optional<bool>(false));
    EXPECT_EQ(darkTitleBar(std::nullopt), std::nullopt);
}

// The four values are scales of 100, 125, 150 and 175 percent. At 168 DPI 10 becomes 17.5, so the
// expected 17 tells truncation from rounding.
TEST(WindowLook, MainWindowScalesToMonitorDpiTruncated) {
    struct Case {
        std::uint32_t dpi;
        WindowFrame expected;
    };
    const Case cases[] = {
        {96, {10, 10, 1280, 720}},
        {120, {12, 12, 1600, 900}},
        {144, {15, 15, 1920, 1080}},
        {168, {17, 17, 2240, 1260}},
    };
    for (const Case& c : cases) {
        const WindowFrame frame = scaledToDpi(mainWindowFrame, c.dpi);
        EXPECT_EQ(frame.x, c.expected.x) << c.dpi;
        EXPECT_EQ(frame.y, c.expected.y) << c.dpi;
        EXPECT_EQ(frame.width, c.expected.width) << c.dpi;
        EXPECT_EQ(frame.height, c.expected.height) << c.dpi;
    }
}

} // namespace
} // namespace nuvora::runner
