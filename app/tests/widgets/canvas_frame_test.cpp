/*
 * Checks how the frame fits a 375 x 766 design canvas into an area of another shape: scaled to
 * fit, centred, and rounded to whole pixels for the widget while the units keep the exact scale.
 */
#include "widgets/canvas_frame.h"
#include "widgets/theme.h"
#include "widgets/units.h"

#include <gtest/gtest.h>

#include <QTest>

using namespace nuvora;

namespace {

class CanvasFrameTest : public testing::Test {
public:
    // The units outlive each test, so the box a frame set is put back for the tests that follow.
    void TearDown() override { units().setCanvasBox({Units::designWidth, Units::designHeight}); }
};

// The area below the 40-px header of windows of 375 x 786, 750 x 806 and
// 375 x 1040.
TEST_F(CanvasFrameTest, TheBoxFillsOneSideAndIsCentredOnTheOther) {
    struct Case {
        QSizeF area;
        QRectF box;
    };
    // First case: 746 / 766 limits the scale, 375 x 0.9739 gives 365.209, and half the 9.791 left
    // over is the 4.895 offset.
    const Case cases[] = {
        {{375, 746}, {4.895, 0, 365.209, 746}},
        {{750, 766}, {187.5, 0, 375, 766}},
        {{375, 1000}, {0, 117, 375, 766}},
        {{0, 0}, {}},
    };
    for (const Case& c : cases) {
        const QRectF box = CanvasFrame::canvasBox(c.area);
        EXPECT_NEAR(box.x(), c.box.x(), 0.01) << c.area.width() << "x" << c.area.height();
        EXPECT_NEAR(box.y(), c.box.y(), 0.01);
        EXPECT_NEAR(box.width(), c.box.width(), 0.01);
        EXPECT_NEAR(box.height(), c.box.height(), 0.01);
    }
}

TEST_F(CanvasFrameTest, TheCanvasTakesTheRoundedBoxAndTheUnitsTheExactOne) {
    CanvasFrame frame;
    auto* canvas = new QWidget;
    frame.setCanvas(canvas);
    frame.resize(375, 746);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    EXPECT_EQ(canvas->geometry(), QRect(5, 0, 365, 746));
    EXPECT_DOUBLE_EQ(units().scale(), 746.0 / 766.0);
    EXPECT_EQ(frame.grab().toImage().pixel(2, 400), theme::background);

    frame.resize(750, 766);
    EXPECT_EQ(canvas->geometry(), QRect(188, 0, 375, 766));
    EXPECT_DOUBLE_EQ(units().scale(), 1.0);
}

} // namespace
