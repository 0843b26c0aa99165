/*
 * Drives bottom sheets and the side drawer with simulated mouse and key input on the fixture's
 * canvas and checks what the awaited answer holds. A case starts show() or open(), usually lets
 * the slide-in settle, acts on the content widget, then moves the task into runTask(). A dismissal
 * answers nullopt; close() with a value answers that value. The /home count staying 0 shows that
 * the closing click did not also reach the page underneath.
 */
#include "canvas_fixture.h"

#include "widgets/bottom_sheet.h"
#include "widgets/side_drawer.h"

#include <QLabel>
#include <QPointer>

#include <optional>

using namespace nuvora;
using namespace nuvora::test;
using namespace std::chrono_literals;

namespace {

class SheetTest : public CanvasFixture {
protected:
    QLabel* content(int height) {
        auto* label = new QLabel("sheet");
        label->setMinimumHeight(height);
        label->setAlignment(Qt::AlignCenter);
        return label;
    }
};

TEST_F(SheetTest, ClosedByAClickOutsideOrWithAValue) {
    QLabel* body = content(300);
    QCoro::Task<std::optional<QVariant>> answer = BottomSheet::show(overlays, body);
    settle(350ms);
    // The mapped point is one past the last row, so it equals the canvas height of 766. At a
    // height of 300 the content starts at y 466, which puts the later click at (100, 100) well
    // above it.
    EXPECT_EQ(body->mapTo(canvas.get(), QPoint(0, body->height())).y(), 766); // resting on the bottom edge
    click(body->mapTo(canvas.get(), body->rect().center()));
    settle(50ms);
    EXPECT_TRUE(body->isVisible()); // a click on the sheet keeps it
    click({100, 100});
    EXPECT_EQ(runTask(std::move(answer), 5s), std::nullopt);
    EXPECT_EQ(clicks["/home"], 0);

    QLabel* second = content(200);
    QCoro::Task<std::optional<QVariant>> chosen = BottomSheet::show(overlays, second);
    // No settle first: close() straight after show() must still succeed and deliver its value.
    EXPECT_TRUE(BottomSheet::close(second, "pick"));
    EXPECT_EQ(runTask(std::move(chosen), 5s), std::optional<QVariant>("pick"));
}

TEST_F(SheetTest, DraggingDownPastHalfCloses) {
    struct Case {
        int dy;
        bool closes;
    };
    // Half of the 300 px content is 150: 60 stays short of it, 220 goes past.
    for (const Case c : {Case{60, false}, Case{220, true}}) {
        SCOPED_TRACE(c.dy);
        // The framework has already run SetUp() once and runs TearDown() again after the loop, so
        // both must bear repetition.
        SetUp();
        // Closing may destroy the content; the QPointer turns null then, which the check after the
        // short drag relies on.
        QPointer<QLabel> body = content(300);
        QCoro::Task<std::optional<QVariant>> answer = BottomSheet::show(overlays, body);
        settle(350ms);
        const int restingTop = body->mapTo(canvas.get(), QPoint()).y();
        // Slowly, so only the distance decides. Points are fixed on the canvas
        // (the sheet moves under the pointer) and sent to the widget pressed.
        const QPoint start = body->mapTo(canvas.get(), QPoint(50, 50));
        // Mapped anew on each call because the sheet moves: once it has followed by 12 px, the
        // canvas offset 24 is local y 62, not 74.
        auto local = [&](int dy) { return body->mapFrom(canvas.get(), start + QPoint(0, dy)); };
        QTest::mousePress(body, Qt::LeftButton, {}, local(0));
        for (int i = 1; i <= 5; ++i) {
            QTest::qWait(60);
            QTest::mouseMove(body, local(c.dy * i / 5));
        }
        EXPECT_EQ(body->mapTo(canvas.get(), QPoint()).y(), restingTop + c.dy); // follows the pointer
        QTest::qWait(60);
        QTest::mouseRelease(body, Qt::LeftButton, {}, local(c.dy));
        if (c.closes) {
            EXPECT_EQ(runTask(std::move(answer), 5s), std::nullopt);
        } else {
            settle(350ms);
            ASSERT_TRUE(body);
            EXPECT_EQ(body->mapTo(canvas.get(), QPoint()).y(), restingTop); // back at rest
            BottomSheet::close(body, 1);
            EXPECT_EQ(runTask(std::move(answer), 5s), std::optional<QVariant>(1));
        }
        TearDown();
    }
}

TEST_F(SheetTest, FixedSheetIgnoresClicksOutside) {
    QLabel* body = content(200);
    BottomSheetOptions options;
    options.dismissible = false;
    QCoro::Task<std::optional<QVariant>> answer = BottomSheet::show(overlays, body, options);
    settle(350ms);
    click({100, 100});
    settle(50ms);
    EXPECT_TRUE(body->isVisible());
    pressEscape(); // a back attempt still closes it
    EXPECT_EQ(runTask(std::move(answer), 5s), std::nullopt);
}

TEST_F(SheetTest, DrawerSlidesInFromTheLeftAndClosesBeside) {
    QLabel* body = content(100);
    QCoro::Task<std::optional<QVariant>> answer = SideDrawer::open(overlays, body);
    settle(350ms);
    const QRect shown(body->mapTo(canvas.get(), QPoint()), body->size());
    EXPECT_EQ(shown.left(), 0);
    EXPECT_EQ(shown.height(), 766);
    EXPECT_EQ(shown.width(), 304);
    // x 350 is beyond the drawer's width of 304, so this click lands beside it.
    click({350, 400});
    EXPECT_EQ(runTask(std::move(answer), 5s), std::nullopt);
    EXPECT_EQ(clicks["/home"], 0);
}

} // namespace
