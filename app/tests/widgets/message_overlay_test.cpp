/*
 * Checks where MessageOverlay puts its boxes, that they are painted without catching clicks, and
 * where the overlay lies among the canvas's children. Position in front of or behind a sibling is
 * read from the child list, which Qt reorders when a widget is raised or lowered.
 */
#include "widgets/message_overlay.h"

#include "canvas_fixture.h"

#include "widgets/units.h"

#include <QImage>

namespace nuvora::test {
namespace {

CommonMessage message(const char* text) {
    return CommonMessage{QString::fromLatin1(text), QString::fromLatin1(text), std::chrono::seconds(3)};
}

class MessageOverlayTest : public CanvasFixture {
protected:
    // A larger index is nearer the front; -1 means the object is not a direct child of the canvas.
    qsizetype stackIndex(const QObject* child) const { return canvas->children().indexOf(child); }
};

TEST_F(MessageOverlayTest, MessagesStackDownFromTheTopNewestLast) {
    auto* overlay = new MessageOverlay(canvas.get());
    overlay->setMessages({message("first"), message("a second, longer message")});
    const QList<QRectF> boxes = overlay->boxes();
    ASSERT_EQ(boxes.size(), 2);
    const Units& u = units();
    EXPECT_DOUBLE_EQ(boxes[0].top(), u.h(16));
    EXPECT_DOUBLE_EQ(boxes[1].top(), boxes[0].bottom() + u.h(8));
    EXPECT_GT(boxes[1].width(), boxes[0].width());
    for (const QRectF& box : boxes)
        EXPECT_NEAR(box.center().x(), canvas->width() / 2.0, 1.0);

    // Drawn over the page in the plain toast's dark box; clicks still reach the page.
    const QImage shot = canvas->grab().toImage();
    const QPoint inside = boxes[0].toRect().topLeft() + QPoint(4, int(boxes[0].height() / 2));
    // The grabbed image is in device pixels, so the point in widget coordinates is scaled by the
    // pixel ratio first.
    EXPECT_LT(qGray(shot.pixel(inside * shot.devicePixelRatio())), 80);
    EXPECT_EQ(at(inside), canvas->findChild<QWidget*>(QStringLiteral("/home")));

    overlay->setMessages({});
    EXPECT_TRUE(overlay->boxes().isEmpty());
}

TEST_F(MessageOverlayTest, ItLiesAbovePagesAndBelowEveryOverlayLayer) {
    auto* before = new OverlayLayer(OverlayLayer::Kind::modal);
    overlays->show(before);
    auto* overlay = new MessageOverlay(canvas.get());
    EXPECT_GT(stackIndex(overlay), stackIndex(router));
    EXPECT_LT(stackIndex(overlay), stackIndex(before));

    // One layer is shown before the overlay exists and one after it, so both orders of creation
    // are covered.
    auto* after = new OverlayLayer(OverlayLayer::Kind::modal);
    overlays->show(after);
    auto* late = new QWidget(canvas.get()); // something added to the canvas later
    late->show();
    // A new child joins the list at the front; this turn of the event loop comes before the
    // overlay is expected ahead of it again.
    QCoreApplication::processEvents();
    EXPECT_GT(stackIndex(overlay), stackIndex(late));
    EXPECT_LT(stackIndex(overlay), stackIndex(before));
    EXPECT_LT(stackIndex(overlay), stackIndex(after));
    EXPECT_EQ(overlay->geometry(), canvas->rect());
    canvas->resize(400, 800);
    EXPECT_EQ(overlay->geometry(), canvas->rect());
}

} // namespace
} // namespace nuvora::test
