// Every shared component drawn offscreen at the design scale and at a fitted
// window's scale, its size, texts and colours checked at fixed points. With
// NUVORA_GALLERY_DIR set the pictures are written there for review. A new
// component is one more row in exhibits().

#include "l10n/app_localizations.h"
#include "widgets/app_local_image.h"
#include "widgets/common_app_bar.h"
#include "widgets/common_chip.h"
#include "widgets/common_dialog.h"
#include "widgets/common_scaffold.h"
#include "widgets/expandable_group.h"
#include "widgets/gradient.h"
#include "widgets/images.h"
#include "widgets/list_item.h"
#include "widgets/network_image.h"
#include "widgets/pill_tab_bar.h"
#include "widgets/search_field.h"
#include "widgets/speed_test_result.h"
#include "widgets/spinner.h"
#include "widgets/texts.h"
#include "widgets/theme.h"
#include "widgets/toggle.h"
#include "widgets/units.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <functional>
#include <vector>

using namespace nuvora;

namespace {

// How far two colours are apart, channel by channel (alpha included).
int distance(QColor a, QColor b) {
    // The largest single difference counts, not the sum: (255, 0, 0) and (250, 10, 0) are 10
    // apart. As alpha takes part, a clear pixel is 255 away from any opaque colour, whatever its
    // other channels hold.
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue()), std::abs(a.alpha() - b.alpha())});
}

// Whether some pixel is within `tolerance` of `color`.
bool hasPixel(const QImage& picture, QColor color, int tolerance = 24) {
    // Stops at the first match, so it tells that a colour occurs but not where or how often.
    // Callers narrow the place by passing a cropped copy.
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            if (distance(picture.pixelColor(x, y), color) <= tolerance)
                return true;
        }
    }
    // An empty picture ends here too, as neither loop runs.
    return false;
}

// A macro, so that a failure is reported at the line of the check that used it. The picture and
// the point are evaluated several times, so pass expressions without side effects. The expected
// value is a QRgb whose alpha byte counts.
#define EXPECT_COLOR_NEAR(picture, point, expected, tolerance)                                               \
    EXPECT_LE(distance((picture).pixelColor(point), QColor::fromRgba(expected)), tolerance)                  \
        << "at " << (point).x() << "," << (point).y() << ": "                                                \
        << (picture).pixelColor(point).name(QColor::HexArgb).toStdString()

// What the widget and its children paint, on a clear picture: QWidget::grab
// would lay the window background under it and hide every alpha.
QImage paintedAlone(QWidget* widget) {
    // A widget of no size has nothing to paint on; its check gets a null picture and can look at
    // the widget only. The untested speed badge takes this way.
    if (widget->size().isEmpty())
        return {};
    // QPainter blends well in the premultiplied format. A new QImage holds undefined pixels, so it
    // has to be filled before anything is drawn on it.
    QImage picture(widget->size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    // Passing DrawChildren alone replaces the default flags and so leaves out the window
    // background.
    widget->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    // In this format colour and alpha are kept apart: white at half opacity is stored as full
    // white with alpha 128.
    return picture.convertToFormat(QImage::Format_ARGB32);
}

// One row of the gallery. The test calls make once the scale is set, puts the widget into a host
// window, sizes it from box, paints it, and hands the widget and its picture to check. The name
// labels failures and the saved picture.
struct Exhibit {
    const char* name;
    // Returns a widget without a parent; the host's layout takes it over, and it is deleted
    // together with the host.
    std::function<QWidget*()> make;
    QSize box; // design units the exhibit is given; empty: its size hint
    std::function<void(QWidget*, const QImage&)> check;
};

TextStyle colored(QRgb color) {
    // Sets the colour and nothing else. The compact_text row relies on this: its expected height
    // comes from a size of 14 that the style does not name.
    return TextStyle{.size = std::nullopt,
                     .weight = std::nullopt,
                     .color = QColor::fromRgba(color),
                     .height = std::nullopt,
                     .letterSpacing = std::nullopt};
}

QLinearGradient redToBlue() {
    QLinearGradient gradient(0, 0, 1, 0);
    // In ObjectMode the coordinates are fractions of the painted object's bounding box, so (0, 0)
    // to (1, 0) runs from its left edge to its right edge at any width.
    gradient.setCoordinateMode(QGradient::ObjectMode);
    gradient.setColorAt(0, QColor(0xFF, 0, 0));
    gradient.setColorAt(1, QColor(0, 0, 0xFF));
    return gradient;
}

// Shared by the speed rows that show a badge: -3 reads "Testing", -2 "Timeout", 0 "1ms" and 250
// "250ms". The row for -1 does not come here, since it has no size and so no picture.
void checkBadge(QWidget* widget, const QImage& picture, const char* text, QRgb textColor, QRgb background) {
    auto* badge = static_cast<SpeedTestResult*>(widget);
    ASSERT_NE(badge->label(), nullptr);
    EXPECT_EQ(badge->label()->text(), QString(text));
    // Left of the text, inside the rounded end.
    EXPECT_COLOR_NEAR(picture, QPoint(units().px(4), picture.height() / 2), background, 2);
    // Thin strokes are smoothed against the background and may never reach the full text colour,
    // hence 60 here against 2 for the flat area.
    EXPECT_TRUE(hasPixel(picture, QColor::fromRgba(textColor), 60)) << "no text in its colour";
    // One line of text plus a margin above and below, rounded up to whole pixels: a line of 12.3
    // px with margins of 2 px gives 16.3, so the badge is 17 high.
    EXPECT_EQ(badge->height(), int(std::ceil(badge->label()->style().lineHeightPx() + 2 * units().h(2))));
}

std::vector<Exhibit> exhibits() {
    // Captured by value in a check that runs after this function has returned.
    const QRgb start = theme::gradientStart;
    return {
        {"gradient_body",
         [] {
             return new GradientBody({new NullStatus("Nothing here")}, QMarginsF(0, 0, 0, 0),
                                     MainAxisAlignment::center);
         },
         QSize(375, 766),
         [](QWidget* widget, const QImage& picture) {
             EXPECT_COLOR_NEAR(picture, QPoint(picture.width() / 2, 0), GradientBody::bandTop, 2);
             const int band = units().px(GradientBody::bandHeight);
             // Samples on both sides of the lower edge: for a band of 260 px, row 259 must still
             // show the bottom colour and row 262 must be clear. The two rows between are not
             // checked, which leaves room for rounding at the edge.
             EXPECT_COLOR_NEAR(picture, QPoint(5, band - 1), GradientBody::bandBottom, 3);
             EXPECT_EQ(picture.pixelColor(5, band + 2).alpha(), 0) << "the band ends at 260 h";
             // Short content: the column fills the viewport and centres its child.
             auto* body = static_cast<GradientBody*>(widget);
             // Without this equality the centring below would prove little, as a column that only
             // wraps its child has the child in its middle anyway.
             EXPECT_EQ(body->column()->height(), body->height());
             const auto* note = body->column()->findChild<NullStatus*>();
             EXPECT_NEAR(note->geometry().center().y(), body->height() / 2, 1);
         }},
        {"gradient_button", [] { return new GradientButton("Connect", [] {}); }, QSize(200, 40),
         [start](QWidget*, const QImage& picture) {
             // Half the height in from the left, (20, 20) on a 200 x 40 button, is clear of the
             // rounded corner and still close to the start of the gradient. The tolerance of 16
             // allows for the way the gradient has already gone.
             EXPECT_COLOR_NEAR(picture, QPoint(picture.height() / 2, picture.height() / 2), start, 16);
             EXPECT_EQ(picture.pixelColor(0, 0).alpha(), 0) << "corners are clipped to the radius";
             EXPECT_TRUE(hasPixel(picture, Qt::white, 8)) << "white text";
         }},
        {"gradient_button_half_opacity",
         [] {
             auto* button = new GradientButton("Half", [] {});
             // setOpacity() is expected to fade the background but not the label, unlike the
             // disabled state in the next row.
             button->setOpacity(0.5);
             return button;
         },
         QSize(200, 40),
         [](QWidget*, const QImage& picture) {
             const QColor at = picture.pixelColor(picture.height() / 2, picture.height() / 2);
             EXPECT_EQ(at.alpha(), 128); // round(0.5 x 255)
             EXPECT_TRUE(hasPixel(picture, Qt::white, 8)) << "the text keeps its opacity";
         }},
        {"gradient_button_disabled", [] { return new GradientButton("Disabled"); }, QSize(200, 40),
         [](QWidget*, const QImage& picture) {
             const QColor at = picture.pixelColor(picture.height() / 2, picture.height() / 2);
             EXPECT_NEAR(at.alpha(), 128, 1); // the whole button at half opacity
             // Alpha is part of the comparison: white at alpha 128 is 127 away from opaque white,
             // far beyond the tolerance of 8.
             EXPECT_FALSE(hasPixel(picture, Qt::white, 8)) << "the text is faded as well";
         }},
        {"gradient_text",
         [] {
             auto* text = new CompactText("Gradient text", TextStyle{.size = 24,
                                                                     .weight = 700,
                                                                     .color = std::nullopt,
                                                                     .height = std::nullopt,
                                                                     .letterSpacing = std::nullopt});
             return new GradientTextWrapper(text, redToBlue());
         },
         QSize(),
         [](QWidget*, const QImage& picture) {
             // Glyph pixels near the left are red, near the right blue.
             const auto glyphAt = [&picture](int x0, int x1) {
                 // Walks column by column from x0 towards x1, which is itself left out, so the
                 // same code searches from either side. The search from the right ends at -1 in
                 // order to include column 0.
                 for (int x = x0; x != x1; x += x1 > x0 ? 1 : -1) {
                     for (int y = 0; y < picture.height(); ++y) {
                         // Smoothed edge pixels are skipped; only a fully opaque one gives the
                         // plain gradient colour at that place.
                         if (picture.pixelColor(x, y).alpha() == 255)
                             return picture.pixelColor(x, y);
                     }
                 }
                 // An invalid QColor has red and blue both at 0, so the strict comparisons below
                 // fail when no glyph was drawn.
                 return QColor();
             };
             const QColor left = glyphAt(0, picture.width()), right = glyphAt(picture.width() - 1, -1);
             EXPECT_GT(left.red(), left.blue());
             EXPECT_GT(right.blue(), right.red());
             EXPECT_FALSE(hasPixel(picture, Qt::white, 8));
         }},
        {"app_bar", [] { return new CommonAppBar(new CommonAppBarTitleText("Settings")); }, QSize(375, 0),
         [](QWidget* widget, const QImage& picture) {
             auto* bar = static_cast<CommonAppBar*>(widget);
             EXPECT_EQ(bar->height(), units().px(CommonAppBar::barHeight));
             // The title is centred on the whole bar, not on the space left beside the back
             // button. One pixel is allowed for halving odd widths.
             EXPECT_NEAR(bar->title()->geometry().center().x(), bar->width() / 2, 1);
             EXPECT_TRUE(hasPixel(picture, QColor::fromRgba(CommonAppBarTitleText::textColor), 30));
             EXPECT_EQ(picture.pixelColor(bar->width() - 2, 2).alpha(), 0) << "transparent";
             const QRect back = bar->backButton()->geometry();
             // The search is cut down to the back button, so that dark pixels elsewhere in the bar
             // cannot stand in for its image.
             EXPECT_TRUE(hasPixel(picture.copy(back), QColor::fromRgba(theme::textDark), 40)) << "back image";
         }},
        {"app_local_image_tinted",
         [] {
             auto* image = new AppLocalImage(image::commonBack);
             image->setImageSize(48, 48);
             image->setTint(QColor(0xFF, 0, 0));
             return image;
         },
         QSize(),
         [](QWidget* widget, const QImage& picture) {
             EXPECT_EQ(widget->size(), QSize(units().px(48), units().px(48)));
             bool any = false;
             for (int y = 0; y < picture.height(); ++y) {
                 for (int x = 0; x < picture.width(); ++x) {
                     const QColor c = picture.pixelColor(x, y);
                     // Only fully opaque pixels are compared, because they must have exactly the
                     // tint. On partly covered edges the colour may be off by rounding.
                     if (c.alpha() == 255) {
                         any = true;
                         // ASSERT leaves the check at the first wrong pixel, which avoids one
                         // failure for each pixel of the image.
                         ASSERT_EQ(c.rgb(), qRgb(0xFF, 0, 0)) << x << "," << y;
                     }
                 }
             }
             // A blank picture would pass the loop without a single comparison.
             EXPECT_TRUE(any);
         }},
        {"compact_text",
         [] {
             auto* text =
                 new CompactText("A label far too long for its little box", colored(theme::textDark));
             // The text would need several lines at a width of 120, so the height check shows that
             // the limit of one holds.
             text->setMaxLines(1);
             return text;
         },
         QSize(120, 0),
         [](QWidget* widget, const QImage&) {
             EXPECT_EQ(widget->height(), std::lround(units().sp(14))); // line height 1.0
         }},
        {"common_loading", [] { return new CommonLoading; }, QSize(),
         [](QWidget* widget, const QImage& picture) {
             auto* loading = static_cast<CommonLoading*>(widget);
             EXPECT_EQ(loading->spinner()->size(), QSize(units().px(20), units().px(20)));
             // The stroke is expected to be 2 at both scales, while the spinner's size follows the
             // scale.
             EXPECT_EQ(loading->spinner()->strokeWidth(), 2);
             EXPECT_TRUE(hasPixel(picture, QColor::fromRgba(theme::role::primary), 40));
         }},
        {"null_status", [] { return new NullStatus("No proxies"); }, QSize(200, 60),
         [](QWidget* widget, const QImage& picture) {
             EXPECT_EQ(static_cast<QLabel*>(widget)->font().weight(), QFont::Bold);
             EXPECT_TRUE(hasPixel(picture, QColor::fromRgba(theme::role::onSurface), 40));
         }},
        {"chip_action",
         [] {
             return new CommonChip(
                 "Chrome", [] {}, ChipType::action);
         },
         QSize(),
         [](QWidget* widget, const QImage& picture) {
             // A plain 32 without units(): the chip keeps this height at both scales.
             EXPECT_EQ(widget->height(), 32);
             EXPECT_TRUE(static_cast<CommonChip*>(widget)->deleteRect().isNull());
             EXPECT_TRUE(hasPixel(picture, QColor::fromRgba(theme::role::outlineVariant), 20)) << "border";
         }},
        {"chip_delete",
         [] {
             return new CommonChip(
                 "example.com", [] {}, ChipType::delete_, colored(theme::brandBlue));
         },
         QSize(),
         [](QWidget* widget, const QImage& picture) {
             const QRect mark = static_cast<CommonChip*>(widget)->deleteRect();
             // Stops here if there is no mark, as the crop and the sample below are placed by its
             // rectangle.
             ASSERT_FALSE(mark.isNull());
             EXPECT_TRUE(widget->rect().contains(mark));
             EXPECT_COLOR_NEAR(picture, mark.center() + QPoint(0, 6), theme::role::onSurfaceVariant, 30);
             // Only the part left of the mark is searched, so the colour has to come from the
             // label.
             EXPECT_TRUE(hasPixel(picture.copy(0, 0, mark.left(), widget->height()),
                                  QColor::fromRgba(theme::brandBlue), 50))
                 << "the label in its given colour";
         }},
        {"dialog_default_shape",
         [] { return new CommonDialog("Title", new QLabel("Some content"), {new QPushButton("OK")}); },
         QSize(),
         [](QWidget* widget, const QImage& picture) {
             EXPECT_EQ(picture.pixelColor(1, 1).alpha(), 0) << "rounded corner";
             EXPECT_COLOR_NEAR(picture, QPoint(12, widget->height() / 2), CommonDialog::defaultBackground, 1);
         }},
        {"dialog_square_colored",
         [] {
             auto* dialog = new CommonDialog("Title", new QLabel("Some content"));
             // Counterpart of the row above: with radius 0 the background must reach pixel (0, 0),
             // where the default shape leaves the corner clear.
             dialog->setRadius(0);
             dialog->setBackground(QColor(0xFFFFF0E0));
             dialog->setTitleAlignment(Qt::AlignCenter);
             return dialog;
         },
         QSize(),
         [](QWidget*, const QImage& picture) { EXPECT_COLOR_NEAR(picture, QPoint(0, 0), 0xFFFFF0E0, 1); }},
        {"speed_untested", [] { return new SpeedTestResult(-1); }, QSize(),
         [](QWidget* widget, const QImage&) { EXPECT_EQ(widget->size(), QSize(0, 0)); }},
        {"speed_testing", [] { return new SpeedTestResult(-3); }, QSize(),
         [](QWidget* w, const QImage& p) { checkBadge(w, p, "Testing", 0xFF198CF8, 0xFFFFD8DE); }},
        {"speed_timeout", [] { return new SpeedTestResult(-2); }, QSize(),
         [](QWidget* w, const QImage& p) { checkBadge(w, p, "Timeout", 0xFFCF5747, 0xFFFBE5D5); }},
        {"speed_zero", [] { return new SpeedTestResult(0); }, QSize(),
         [](QWidget* w, const QImage& p) { checkBadge(w, p, "1ms", 0xFF118D15, 0xFFC4F7C5); }},
        {"speed_250", [] { return new SpeedTestResult(250); }, QSize(),
         [](QWidget* w, const QImage& p) { checkBadge(w, p, "250ms", 0xFF118D15, 0xFFC4F7C5); }},
        {"round_flag_without_icon", [] { return new NetworkRoundFlag(QString()); }, QSize(),
         [](QWidget* widget, const QImage&) {
             auto* flag = static_cast<NetworkRoundFlag*>(widget);
             // The diameter keeps its fraction, while the size hint is in whole pixels. A flag
             // without an icon still takes up its full space.
             EXPECT_DOUBLE_EQ(flag->diameter(), units().r(32));
             EXPECT_EQ(widget->sizeHint(), QSize(units().px(32), units().px(32)));
         }},
        {"toggle_on",
         [] {
             auto* toggle = new Toggle;
             toggle->setChecked(true);
             return toggle;
         },
         QSize(),
         [](QWidget*, const QImage& picture) {
             EXPECT_TRUE(hasPixel(picture, QColor::fromRgba(0xFF198CF8), 20));
         }},
        {"pill_tab_bar",
         [] {
             return new PillTabBar({QStringLiteral("All"), QStringLiteral("Favorites")});
         },
         QSize(),
         [](QWidget*, const QImage& picture) {
             EXPECT_TRUE(hasPixel(picture, QColor::fromRgba(0xFFDBE3EF), 2)) << "the box";
             // The wide tolerance is for smoothed glyphs; the flat box above is held to 2.
             EXPECT_TRUE(hasPixel(picture, QColor::fromRgba(0xFF198CF8), 60)) << "the selected label";
         }},
        {"expandable_group",
         [] { return new ExpandableGroup(QStringLiteral("Group"), new QLabel(QStringLiteral("Row"))); },
         QSize(300, 0), [](QWidget* widget, const QImage&) { EXPECT_GT(widget->height(), 0); }},
        {"search_field", [] { return new SearchField; }, QSize(300, 0),
         [](QWidget* widget, const QImage&) { EXPECT_GT(widget->height(), 0); }},
        {"list_item",
         [] {
             // Title and trailing alone are enough for an item, which may then not be lower than
             // oneLineHeight.
             ListItem::Params params;
             params.title = new QLabel(QStringLiteral("Title"));
             params.trailing = new QLabel(QStringLiteral("Value"));
             return new ListItem(std::move(params));
         },
         QSize(300, 0),
         [](QWidget* widget, const QImage&) { EXPECT_GE(widget->height(), ListItem::oneLineHeight); }},
        {"scaffold",
         [] {
             CommonScaffold::Params params;
             params.title = QStringLiteral("Requests");
             params.body = new QLabel(QStringLiteral("Body"));
             // A smoke check only: the scaffold must be built from a title and a body and give a
             // picture at all.
             return new CommonScaffold(std::move(params));
         },
         QSize(375, 300), [](QWidget*, const QImage& picture) { EXPECT_FALSE(picture.isNull()); }},
    };
}

// Runs the whole gallery once for each scale given at the end of the file; the parameter is that
// scale.
class Gallery : public testing::TestWithParam<double> {
protected:
    void SetUp() override {
        // The expected badge texts such as "Testing" are English, so the language is fixed before
        // a widget is made.
        AppLocalizations::load(LocaleValue{QStringLiteral("en"), std::nullopt, std::nullopt});
        units().setScale(GetParam());
    }
    // units() is shared by all tests of the process, so the design scale is put back for those
    // that follow.
    void TearDown() override { units().setScale(1.0); }
};

TEST_P(Gallery, RendersEveryComponent) {
    // The pictures show components at rest, not under the pointer.
    QCursor::setPos(-100, -100);
    // Unset or empty means that no picture is written; the checks run either way.
    const QString dir = qEnvironmentVariable("NUVORA_GALLERY_DIR");
    if (!dir.isEmpty())
        QDir().mkpath(dir);
    for (const Exhibit& exhibit : exhibits()) {
        SCOPED_TRACE(exhibit.name);
        // A bare host: the picture shows only what the component paints.
        QWidget host;
        // The host lives for one turn of the loop and takes the exhibit with it, so no component
        // is left to affect the next.
        auto* layout = new QVBoxLayout(&host);
        layout->setContentsMargins(0, 0, 0, 0);
        QWidget* widget = exhibit.make();
        layout->addWidget(widget);
        QSize size = widget->sizeHint();
        // Width and height are decided separately. QSize() is -1 x -1 and leaves both to the hint;
        // QSize(375, 0) fixes the width and takes the height from heightForWidth() if the widget
        // has one, otherwise from the hint.
        if (exhibit.box.width() > 0)
            size.setWidth(units().px(exhibit.box.width()));
        if (exhibit.box.height() > 0)
            size.setHeight(units().px(exhibit.box.height()));
        else if (widget->hasHeightForWidth())
            size.setHeight(widget->heightForWidth(size.width()));
        // An exhibit may have a size of 0 x 0, but the window needs at least one pixel to be
        // exposed.
        host.resize(size.expandedTo(QSize(1, 1)));
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        // The layout has stretched the widget to fill the host. The wanted size is set again so
        // that an empty badge is back at 0 x 0 instead of 1 x 1.
        widget->resize(size);
        const QImage picture = paintedAlone(widget);
        if (!dir.isEmpty())
            picture.save(QDir(dir).filePath(QStringLiteral("%1@%2.png").arg(exhibit.name).arg(GetParam())));
        // An ASSERT inside a check ends that check alone, and the loop goes on with the next
        // exhibit.
        exhibit.check(widget, picture);
    }
}

// The design canvas, and a window fitted to 746 px of height.
INSTANTIATE_TEST_SUITE_P(Scales, Gallery, testing::Values(1.0, 0.9739),
                         [](const testing::TestParamInfo<double>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the number itself cannot serve. The exact comparison
                             // holds because the value is the literal passed in above.
                             return info.param == 1.0 ? std::string("design") : std::string("fitted");
                         });

} // namespace
