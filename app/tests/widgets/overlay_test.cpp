/*
 * Opens drawers, sheets and dialogs over the canvas and closes them with Escape, the mouse's back
 * button, a call from code or the end of the canvas. Opening one returns a task that ends when its
 * layer is answered; a test keeps the task, acts, then runs it to read the result. An empty
 * optional means the layer closed without a value. The last test covers afterNextPaint, which ties
 * a callback to a widget's next paint.
 */
#include "canvas_fixture.h"

#include "widgets/after_next_paint.h"
#include "widgets/bottom_sheet.h"
#include "widgets/dialog_host.h"
#include "widgets/side_drawer.h"

#include <QLabel>

#include <optional>

using namespace nuvora;
using namespace nuvora::test;
using namespace std::chrono_literals;

namespace {

class OverlayTest : public CanvasFixture {};

QLabel* box(const QString& text) {
    auto* label = new QLabel(text);
    label->setFixedSize(200, 120);
    return label;
}

TEST_F(OverlayTest, BackClosesTheTopMostLayerFirst) {
    detached(router->push("/second"));
    settle(350ms);
    CommonDialogHost dialogs(overlays);
    // A QCoro task starts running when it is called, so the layers are opened here, drawer lowest
    // and dialog on top, before any result is awaited.
    QCoro::Task<std::optional<QVariant>> drawer = SideDrawer::open(overlays, box("drawer"));
    QCoro::Task<std::optional<QVariant>> sheet = BottomSheet::show(overlays, box("sheet"));
    QCoro::Task<std::optional<QVariant>> dialog = dialogs.showWidget(box("dialog"), true);
    for (OverlayLayer* layer : overlays->layers(OverlayLayer::Kind::modal)) {
        EXPECT_FALSE(layer->isWindow()); // layers over the canvas, never windows
        EXPECT_EQ(layer->parentWidget(), canvas.get());
    }
    settle(300ms);

    pressEscape();
    EXPECT_EQ(runTask(std::move(dialog), 5s), std::nullopt);
    // One Escape closes one layer; the drawer and the sheet are still open.
    EXPECT_EQ(overlays->layers(OverlayLayer::Kind::modal).size(), 2);
    pressEscape();
    EXPECT_EQ(runTask(std::move(sheet), 5s), std::nullopt);
    QTest::mousePress(keyTarget(), Qt::BackButton, {}, {1, 1});
    EXPECT_EQ(runTask(std::move(drawer), 5s), std::nullopt);
    EXPECT_EQ(router->depth(), 2); // the layers took every attempt so far

    pressEscape();
    EXPECT_EQ(router->depth(), 1);
    pressEscape(); // first page: nothing
    settle(100ms);
    EXPECT_EQ(router->depth(), 1);
}

TEST_F(OverlayTest, DialogThatCannotBeDismissedKeepsBackFromThePage) {
    detached(router->push("/second"));
    settle(350ms);
    CommonDialogHost dialogs(overlays);
    auto* content = box("must answer");
    QCoro::Task<std::optional<QVariant>> dialog = dialogs.showWidget(content, false);
    settle(300ms);
    pressEscape();
    settle(100ms);
    // Escape neither closes the dialog nor falls through to the router, so the page depth below
    // stays at 2.
    EXPECT_EQ(overlays->layers(OverlayLayer::Kind::modal).size(), 1);
    EXPECT_EQ(router->depth(), 2);
    // The dialog is found from its content widget, and the value given here becomes the result of
    // the waiting task.
    EXPECT_TRUE(CommonDialogHost::close(content, "answered"));
    EXPECT_EQ(runTask(std::move(dialog), 5s), std::optional<QVariant>("answered"));
    EXPECT_FALSE(CommonDialogHost::close(content, "again")); // closing twice does nothing
}

TEST_F(OverlayTest, LayersFollowTheCanvasSize) {
    CommonDialogHost dialogs(overlays);
    QCoro::Task<std::optional<QVariant>> dialog = dialogs.showWidget(box("sized"), true);
    canvas->resize(365, 746);
    settle(50ms);
    EXPECT_EQ(overlays->topModal()->geometry(), canvas->rect());
    canvas.reset(); // the canvas going answers every layer
    EXPECT_EQ(runTask(std::move(dialog), 5s), std::nullopt);
}

TEST_F(OverlayTest, AfterNextPaintRunsOnceAfterAPaint) {
    auto* label = new QLabel("painted", canvas.get());
    label->show();
    settle(50ms);
    int runs = 0;
    afterNextPaint(label, [&] { ++runs; });
    // The label has been painted before, yet the callback still waits for a new paint.
    EXPECT_EQ(runs, 0); // never at once
    ASSERT_TRUE(spinUntil([&] { return runs == 1; }, 2s));
    // A further paint must not run the callback again.
    label->repaint();
    settle(50ms);
    EXPECT_EQ(runs, 1);

    auto* gone = new QLabel("hidden", canvas.get());
    gone->hide();
    afterNextPaint(gone, [&] { ++runs; });
    delete gone; // went before any paint: never runs
    settle(50ms);
    EXPECT_EQ(runs, 1);
}

} // namespace
