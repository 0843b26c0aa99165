/*
 * Checks how toasts share the overlays with clicks, with one another and with modal layers. Most
 * cases click the canvas and read the /home count, which rises only when the click reaches the
 * page below: a loading toast holds it still, success and plain toasts let it through. A
 * SafeToastFuture is the handle that ends a loading toast, and it may outlive that toast.
 */
#include "canvas_fixture.h"

#include "widgets/toast.h"

using namespace nuvora;
using namespace nuvora::test;
using namespace std::chrono_literals;

namespace {

class ToastTest : public CanvasFixture {
protected:
    QPoint centre() const { return canvas->rect().center(); }
};

TEST_F(ToastTest, LoadingBlocksClicksUntilDismissedTwiceSafely) {
    ToastHelper toasts(overlays);
    SafeToastFuture loading = toasts.showManualLoading();
    click(centre());
    click({20, 20}); // beside the box too: the whole canvas is blocked
    EXPECT_EQ(clicks["/home"], 0);
    EXPECT_TRUE(loading.isShown());

    loading.dismiss();
    SafeToastFuture copy = loading;
    copy.dismiss(); // while it fades out
    // Dismissal must release clicks at once: the toast may still be fading here, yet the click
    // already counts.
    click(centre());
    EXPECT_EQ(clicks["/home"], 1);
    // Waits until the layer is really gone, so that the next dismiss() meets a handle whose toast
    // no longer exists.
    ASSERT_TRUE(spinUntil([&] { return overlays->layers(OverlayLayer::Kind::toast).isEmpty(); }, 2s));
    settle(300ms);
    loading.dismiss(); // long gone
    EXPECT_FALSE(loading.isShown());
    SafeToastFuture().dismiss(); // never shown
}

TEST_F(ToastTest, LoadingEndsByItselfAfterItsDuration) {
    ToastHelper toasts(overlays);
    SafeToastFuture loading = toasts.showManualLoading(100ms);
    // The click follows with no further wait, so isShown() turning false must mean that clicks are
    // no longer blocked.
    ASSERT_TRUE(spinUntil([&] { return !loading.isShown(); }, 2s));
    click(centre());
    EXPECT_EQ(clicks["/home"], 1);
}

TEST_F(ToastTest, SuccessAndPlainToastsLetClicksThrough) {
    ToastHelper toasts(overlays);
    toasts.successToast("Saved");
    settle(250ms);
    EXPECT_EQ(overlays->layers(OverlayLayer::Kind::toast).size(), 1);
    click(centre());
    EXPECT_EQ(clicks["/home"], 1);

    // The box is drawn where it says: the success colour over the white button.
    const QImage shot = canvas->grab().toImage();
    const QColor middle = shot.pixelColor(centre().x(), centre().y() - 60);
    // The white button alone would give a red of 255.
    EXPECT_LT(middle.red(), 120) << "the dark box covers the centre";

    Toaster& plain = toasts;
    plain.toast("Copied");
    click(centre());
    EXPECT_EQ(clicks["/home"], 2);
}

TEST_F(ToastTest, PlainToastReplacesEveryToastShown) {
    ToastHelper toasts(overlays);
    SafeToastFuture loading = toasts.showManualLoading();
    toasts.successToast("Done");
    toasts.toast("First");
    toasts.toast("Second");
    // Checked without running the event loop: replacing a toast ends it immediately.
    EXPECT_FALSE(loading.isShown());
    const QList<OverlayLayer*> shown = overlays->layers(OverlayLayer::Kind::toast);
    ASSERT_EQ(shown.size(), 1);
    click(centre()); // the loading toast no longer blocks
    EXPECT_EQ(clicks["/home"], 1);
    loading.dismiss();
}

TEST_F(ToastTest, ToastsStayAboveDialogsAndSheets) {
    ToastHelper toasts(overlays);
    SafeToastFuture loading = toasts.showManualLoading();
    auto* later = new QPushButton("later");
    class Modal final : public OverlayLayer {
    public:
        Modal()
            : OverlayLayer(Kind::modal) {}
    };
    auto* modal = new Modal;
    later->setParent(modal);
    // Covers the whole canvas, so at() finds this button at the centre whenever no toast takes the
    // point.
    later->setGeometry(0, 0, 375, 766);
    // Shown after the toast yet stacked below it: the layer's kind decides, not the order of
    // showing.
    overlays->show(modal);
    EXPECT_NE(at(centre()), later); // still the loading toast on top
    loading.dismiss();
    EXPECT_EQ(at(centre()), later);
}

} // namespace
