#include "widgets/units.h"

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QSignalSpy>

using namespace nuvora;

namespace {

// Restores the process-wide factor so other tests start at 1.0.
class UnitsTest : public testing::Test {
protected:
    void TearDown() override { units().setCanvasBox({Units::designWidth, Units::designHeight}); }
};

} // namespace

TEST_F(UnitsTest, FactorComesFromTheFittedBoxHeightNotTheRoundedWidth) {
    // A window 746 px high fits the canvas to 365.21 px wide; its widget is 365.
    const double factor = 746.0 / 766.0;
    const QSizeF box = Units::fit(QSizeF(500, 746));
    EXPECT_DOUBLE_EQ(box.height(), 746.0);
    EXPECT_DOUBLE_EQ(box.width(), 375.0 * factor);
    units().setCanvasBox(box);
    EXPECT_DOUBLE_EQ(units().scale(), factor);
    EXPECT_NE(units().scale(), 365.0 / 375.0);
    for (const double v : {1.0, 20.0, 260.0, 766.0}) {
        EXPECT_DOUBLE_EQ(units().w(v), v * factor);
        EXPECT_DOUBLE_EQ(units().h(v), v * factor);
        EXPECT_DOUBLE_EQ(units().r(v), v * factor);
        EXPECT_DOUBLE_EQ(units().sp(v), v * factor);
    }
    EXPECT_EQ(units().px(766), 746);
    EXPECT_EQ(units().px(48), 47); // 46.75 rounds up

    // A narrow window limits by width instead.
    units().setCanvasBox(Units::fit(QSizeF(300, 900)));
    EXPECT_DOUBLE_EQ(units().scale(), 300.0 / 375.0);
}

TEST_F(UnitsTest, ChangedOnlyWhenTheFactorMoves) {
    QSignalSpy changed(&units(), &Units::changed);
    units().setCanvasBox(QSizeF(375, 766)); // the factor it has
    EXPECT_EQ(changed.count(), 0);
    units().setCanvasBox(QSizeF(300, 700));
    EXPECT_EQ(changed.count(), 1);
    units().setCanvasBox(QSizeF(290, 700)); // another width, the same height
    EXPECT_EQ(changed.count(), 1);
    units().setCanvasBox(QSizeF(0, 0)); // a window not laid out yet
    EXPECT_EQ(changed.count(), 1);
    EXPECT_DOUBLE_EQ(units().scale(), 700.0 / 766.0);
}

TEST_F(UnitsTest, FontsAreWholePixelSizesOfTheScaledFontUnits) {
    struct Case {
        double scale, sp;
        int weight, pixels;
    };
    const Case cases[] = {
        {1.0, 14, 400, 14},           {1.0, 10, 600, 10}, {746.0 / 766.0, 14, 400, 14}, // 13.63
        {746.0 / 766.0, 18, 600, 18},                                                   // 17.53
        {0.9, 18, 700, 16},                                                             // 16.2
        {1.5, 15, 500, 23},                                                             // 22.5 rounds up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", " << c.sp << " sp");
        units().setScale(c.scale);
        const QFont font = units().font(c.sp, c.weight);
        EXPECT_EQ(font.pixelSize(), c.pixels);
        EXPECT_EQ(font.pointSize(), -1); // never points: the desktop's text scaling stays out
        EXPECT_EQ(font.weight(), c.weight);
        EXPECT_EQ(QFontInfo(font).pixelSize(), c.pixels);
    }
}
