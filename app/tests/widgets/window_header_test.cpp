/*
 * Drives the window header with synthetic mouse events and checks both the window's state and what
 * the header shows for it; two further tests take the window host and the render surface without a
 * header. A click on maximise or pin changes the window, and the header then shows the state the
 * window really has, so its icon also follows a change made through the host alone. Closing is
 * different: it goes to a callback, which here only counts. Each test waits until its window is
 * exposed before it acts.
 */
#include "widgets/window_header.h"

#include "common/debouncer.h"
#include "common/render.h"
#include "log/common_print.h"
#include "widgets/images.h"
#include "widgets/qt_window_host.h"

#include "support/task.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTest>
#include <QToolButton>
#include <QWidget>

#include <memory>
#include <vector>

namespace nuvora::test {
namespace {

class EventLog final : public WindowListener {
public:
    std::vector<WindowEvent> events;
    void onWindowEvent(WindowEvent event) override { events.push_back(event); }
};

// A real top-level window under the offscreen platform with the header
// container over a plain content widget.
class WindowHeaderTest : public testing::Test {
protected:
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    // Takes the window's raw pointer, so it is declared after it. Members are destroyed in reverse
    // order, which would end the host before the window; the reset in TearDown turns that round.
    QtWindowHost host{window.get()};
    int closes = 0;
    WindowHeaderContainer* container = nullptr;

    // The header listens to the host: the window it lives in goes first.
    void TearDown() override { window.reset(); }

    void SetUp() override {
        auto* content = new QWidget;
        content->setObjectName(QStringLiteral("content"));
        container = new WindowHeaderContainer(
            host, content, [this] { ++closes; }, QStringLiteral("Nuvora"), window.get());
        window->resize(375, 786);
        // The plain window has no layout to size its child, so the container gets the window's 375
        // x 786 by hand; the geometry checks count on these numbers.
        container->resize(window->size());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    WindowHeader* header() const { return container->header(); }
    QToolButton* button(const char* name) const {
        return header()->findChild<QToolButton*>(QString::fromLatin1(name));
    }
    // The button carries its icon's name in a property, so tests compare names instead of pixels.
    // The name passed must be that of an existing button.
    QString image(const char* name) const { return button(name)->property("image").toString(); }
};

TEST_F(WindowHeaderTest, TheContentFillsTheSpaceBelowTheHeader) {
    EXPECT_EQ(header()->geometry(), QRect(0, 0, 375, kHeaderHeight));
    EXPECT_EQ(container->content()->geometry(), QRect(0, kHeaderHeight, 375, 786 - kHeaderHeight));
    // The resize edge lies over both, 4 px wide.
    const QWidget* edge = container->childAt(QPoint(1, 400));
    ASSERT_NE(edge, nullptr);
    EXPECT_EQ(edge->objectName(), QStringLiteral("resizeEdge"));
    EXPECT_EQ(edge->width(), WindowHeaderContainer::resizeEdge);
    // childAt returns the topmost visible child at a point. The edge covers columns 0 to 3, so x =
    // 1 hits it, while x = 6 is past it and reaches the content.
    EXPECT_EQ(container->childAt(QPoint(6, 400)), container->content());
}

TEST_F(WindowHeaderTest, DoubleClickingTheBarTwiceRestoresAndTheIconFollows) {
    const QPoint bar(120, 20);
    EXPECT_EQ(image("maximize"), QString::fromLatin1(image::tkMaximize));

    QTest::mouseDClick(header(), Qt::LeftButton, {}, bar);
    EXPECT_TRUE(window->isMaximized());
    EXPECT_TRUE(header()->isMaximized());
    EXPECT_EQ(image("maximize"), QString::fromLatin1(image::tkRestore));
    EXPECT_EQ(container->childAt(QPoint(1, 400)), container->content()); // no resize edge

    QTest::mouseDClick(header(), Qt::LeftButton, {}, bar);
    EXPECT_FALSE(window->isMaximized());
    EXPECT_FALSE(header()->isMaximized());
    EXPECT_EQ(image("maximize"), QString::fromLatin1(image::tkMaximize));
    EXPECT_EQ(container->childAt(QPoint(1, 400))->objectName(), QStringLiteral("resizeEdge"));

    // The button does the same; a maximise from elsewhere is shown too.
    QTest::mouseClick(button("maximize"), Qt::LeftButton);
    EXPECT_TRUE(window->isMaximized());
    // This call goes past the header's button, so the header can only be right afterwards if it
    // learns of the change from the window's side.
    host.unmaximize();
    EXPECT_FALSE(header()->isMaximized());
    EXPECT_EQ(image("maximize"), QString::fromLatin1(image::tkMaximize));
}

TEST_F(WindowHeaderTest, PinTogglesStayingOnTopAndReadsItBack) {
    EXPECT_FALSE(header()->isPinned());
    QTest::mouseClick(button("pin"), Qt::LeftButton);
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(header()->isPinned());
    EXPECT_EQ(image("pin"), QString::fromLatin1(image::tkPin));
    EXPECT_TRUE(window->isVisible()); // re-shown after the flag change

    QTest::mouseClick(button("pin"), Qt::LeftButton);
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(header()->isPinned());
    EXPECT_EQ(image("pin"), QString::fromLatin1(image::tkPinOutline));
}

TEST_F(WindowHeaderTest, MinimiseAndCloseButtons) {
    QTest::mouseClick(button("close"), Qt::LeftButton);
    // The callback counts and closes nothing, so the window is still there for the minimise click
    // that follows.
    EXPECT_EQ(closes, 1);
    QTest::mouseClick(button("minimize"), Qt::LeftButton);
    EXPECT_TRUE(window->isMinimized());
}

TEST_F(WindowHeaderTest, DraggingTheBarMovesTheWindowWhenTheSystemCannot) {
    const QPoint start = window->pos();
    QTest::mousePress(header(), Qt::LeftButton, {}, QPoint(100, 20));
    // Built by hand so that the move carries the held left button, as a drag does; the button
    // argument is NoButton because a move has no button of its own. The expected shift is the
    // distance from the press: 160 - 100 = 60 and 45 - 20 = 25.
    QMouseEvent move(QEvent::MouseMove, QPointF(160, 45), header()->mapToGlobal(QPointF(160, 45)),
                     Qt::NoButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(header(), &move);
    QTest::mouseRelease(header(), Qt::LeftButton, {}, QPoint(160, 45));
    EXPECT_EQ(window->pos(), start + QPoint(60, 25));
}

TEST(QtWindowHostTest, ReportsStateChangesAndHoldsAPreventedClose) {
    QWidget window;
    QtWindowHost host(&window);
    EventLog log;
    host.addListener(&log);
    window.resize(375, 786);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Drops whatever showing the window reported, so the list compared below holds only the events
    // of the four calls.
    log.events.clear();

    host.maximize();
    host.unmaximize();
    host.minimize();
    host.restore();
    EXPECT_EQ(log.events, (std::vector<WindowEvent>{WindowEvent::maximised, WindowEvent::unmaximised,
                                                    WindowEvent::minimised, WindowEvent::restored}));

    log.events.clear();
    host.setPreventClose(true);
    // QWidget::close returns false when the close event is ignored, so this shows that the host
    // held the window open, and the log shows that it still told its listeners.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(log.events, std::vector<WindowEvent>{WindowEvent::closeRequested});

    host.setPreventClose(false);
    EXPECT_TRUE(window.close());
    host.removeListener(&log);
}

TEST(WidgetRenderSurfaceTest, AfterNextFrameWaitsWhilePaused) {
    QWidget root;
    root.resize(200, 200);
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    WidgetRenderSurface surface(&root);
    Throttler throttler;
    CommonPrint print;
    Render render{Render::Settings{10ms}, Render::Dependencies{[&]() -> Throttler& { return throttler; },
                                                               [&]() -> CommonPrint& { return print; }}};
    render.setSurface(&surface);
    render.pause();
    // The pause need not be in force when pause() returns, so the event loop runs until it is.
    // Only then does a callback that stays unrun for 200 ms prove anything.
    ASSERT_TRUE(spinUntil([&] { return render.isPaused(); }, 5s));
    EXPECT_FALSE(root.updatesEnabled());

    bool ran = false;
    render.afterNextFrame([&] { ran = true; });
    spin(200ms);
    EXPECT_FALSE(ran);

    render.resume();
    EXPECT_TRUE(root.updatesEnabled());
    EXPECT_TRUE(spinUntil([&] { return ran; }, 5s));
    // Detaches the surface while it and the root widget are both still alive.
    render.setSurface(nullptr);
}

} // namespace
} // namespace nuvora::test
