/*
 * Checks where the window is placed, how it is shown and hidden, and how that starts and stops
 * frames. Placement is a plain function over displays, pointer, window size and saved values. The
 * rest runs mostly on a Window over a fake host that logs its calls as strings, joined to a Render
 * with a 400 ms pause delay on a Throttler. Hiding asks for a pause that takes effect later;
 * showing resumes at once and drops a pause still waiting.
 */
#include "common/window.h"

#include "common/debouncer.h"
#include "common/render.h"
#include "common/window_host.h"
#include "log/common_print.h"

#include "fake_window_host.h"
#include "support/task.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRect>

#include <optional>

namespace nuvora::test {
namespace {

Display display(QRect visible, QSize size, bool primary = false) {
    Display d;
    d.size = size;
    d.visiblePosition = visible.topLeft();
    d.visibleSize = visible.size();
    d.primary = primary;
    return d;
}

WindowProps saved(std::optional<double> left, std::optional<double> top, double width = 375,
                  double height = 786) {
    WindowProps props;
    props.left = left;
    props.top = top;
    props.width = width;
    props.height = height;
    return props;
}

struct PlacementCase {
    const char* name;
    QList<Display> displays;
    QPoint pointer;
    WindowProps saved;
    // Empty means the window is left where it is.
    std::optional<QPoint> expected;
};

TEST(WindowPlacementTest, FollowsTheSavedCornersAndThePointer) {
    // A primary display on the right, a second one on the left with a panel
    // across its top.
    const Display left = display(QRect(-1920, 40, 1920, 1040), QSize(1920, 1080));
    const Display right = display(QRect(0, 0, 2560, 1400), QSize(2560, 1440), true);
    const QList<Display> both{left, right};
    // Gets no visible area, so placement has to fall back to the full size with its origin at 0,0.
    Display bare;
    bare.size = QSize(1000, 900);
    bare.primary = true;
    const QSize window(800, 600);

    // Centring uses the 800x600 window: on the left display (1920 - 800) / 2 = 560 and (1040 -
    // 600) / 2 = 220 are added to the visible origin. The corner test uses the saved size instead:
    // -2100 + 375 = -1725 and -500 + 786 = 286 lie on the left display. An absent left counts as 0
    // when top is given.
    const std::vector<PlacementCase> cases{
        {"nothing saved: centred on the display under the pointer", both, QPoint(-100, 500), saved({}, {}),
         QPoint(-1920 + 560, 40 + 220)},
        {"saved 0,0 counts as nothing saved", both, QPoint(100, 100), saved(0, 0), QPoint(880, 400)},
        {"pointer on no display: the primary one", both, QPoint(9000, 9000), saved({}, {}), QPoint(880, 400)},
        {"a display without a visible area: its full size from 0,0",
         {bare},
         QPoint(5, 5),
         saved({}, {}),
         QPoint(100, 150)},
        {"no display at all: stays", {}, QPoint(0, 0), saved({}, {}), std::nullopt},
        {"top-left on a display", both, QPoint(0, 0), saved(-1000, 300), QPoint(-1000, 300)},
        {"only the bottom-right on a display", both, QPoint(0, 0), saved(-2100, -500, 375, 786),
         QPoint(-2100, -500)},
        {"both corners off every display: stays", both, QPoint(0, 0), saved(3000, 2000), std::nullopt},
        {"a display's right edge lies outside it",
         {right},
         QPoint(0, 0),
         saved(2560, 100, 10, 10),
         std::nullopt},
        {"only top given, left absent", both, QPoint(0, 0), saved({}, 200), QPoint(0, 200)},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(placeWindow(c.displays, c.pointer, window, c.saved), c.expected);
    }
}

// A window over a recording host, with a render of its own.
class WindowTest : public testing::Test {
protected:
    // Order matters: render and window refer to members declared above them, and members are
    // destroyed in reverse order.
    FakeWindowHost host;
    FakeScreenList screens;
    Throttler throttler;
    CommonPrint print;
    QStringList printed;
    RecordingSurface surface;
    Render render{Render::Settings{400ms}, Render::Dependencies{[this]() -> Throttler& { return throttler; },
                                                                [this]() -> CommonPrint& { return print; }}};
    // The callbacks read these values at each call, so a test can change them after window has
    // been built.
    bool tray = true;
    bool lockHeld = true;
    int schemesRegistered = 0;
    std::optional<int> exitCode;
    Window window{host, screens,
                  Window::Dependencies{[this]() -> Render& { return render; }, [this] { return tray; },
                                       [this] { return lockHeld; }, [this] { ++schemesRegistered; },
                                       [this](int code) { exitCode = code; }}};

    void SetUp() override {
        print.setSink([this](const QString& line) { printed << line; });
        render.setSurface(&surface);
        screens.list = {display(QRect(0, 0, 1920, 1040), QSize(1920, 1080), true)};
    }
    void TearDown() override { render.setSurface(nullptr); }
};

TEST_F(WindowTest, InitPlacesAndSizesTheWindowWithoutShowingIt) {
    host.fullScreen = true;
    window.init(saved(100, 50, 500, 900));

    // The saved position is used but the saved 500x900 is not: the window gets 375x786. Full
    // screen and maximised states are left before the resize.
    EXPECT_EQ(host.calls, (QStringList{"title bar hidden 1", "move 100,50", "full screen 0", "unmaximize",
                                       "restore", "resize 375x786", "minimum 375x786", "prevent close 1"}));
    EXPECT_FALSE(host.visible);
    EXPECT_EQ(schemesRegistered, 1);
    EXPECT_EQ(exitCode, std::nullopt);
}

TEST_F(WindowTest, InitEndsQuietlyWhenAnotherClientHoldsTheLock) {
    lockHeld = false;
    // The lock is checked before the host is touched, so the call log stays empty and exit is
    // asked for with code 0.
    window.init(saved({}, {}));

    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(host.calls.isEmpty());
    EXPECT_EQ(schemesRegistered, 0);
    EXPECT_TRUE(printed.isEmpty());
}

TEST_F(WindowTest, ShowAndHideDriveTheWindowAndTheFrames) {
    window.hide();
    EXPECT_EQ(host.calls, (QStringList{"hide", "skip taskbar 1"}));
    // The pause arrives after the delay, so it has to be waited for; show() below takes effect
    // without waiting.
    ASSERT_TRUE(spinUntil([&] { return render.isPaused(); }, 5s));

    host.calls.clear();
    window.show();
    EXPECT_FALSE(render.isPaused());
    EXPECT_EQ(host.calls, (QStringList{"show", "focus", "skip taskbar 0"}));

    window.close();
    EXPECT_EQ(exitCode, 0);
}

TEST_F(WindowTest, WithoutATrayHidingMinimises) {
    tray = false;
    window.hide();
    EXPECT_EQ(host.calls, QStringList{"minimize"});
}

// Render

TEST_F(WindowTest, PauseTakesEffectAfterTheDelayAndOnlyOnce) {
    QElapsedTimer clock;
    clock.start();
    render.pause();
    spin(50ms);
    render.pause(); // within the window: dropped
    EXPECT_FALSE(render.isPaused());
    EXPECT_TRUE(surface.framesEnabled);

    ASSERT_TRUE(spinUntil([&] { return render.isPaused(); }, 5s));
    // The bound is 10 ms under the delay, which leaves room for a timer that fires slightly early.
    EXPECT_GE(clock.elapsed(), 390);
    EXPECT_FALSE(surface.framesEnabled);
    // Had the second call been kept, its pause would fall due about 450 ms after the start, inside
    // this wait.
    spin(500ms);
    EXPECT_EQ(printed, QStringList{"[APP] pause"});
}

TEST_F(WindowTest, ResumeActsAtOnceAndASecondOneDoesNothing) {
    render.pause();
    ASSERT_TRUE(spinUntil([&] { return render.isPaused(); }, 5s));
    surface.calls.clear();

    render.resume();
    EXPECT_FALSE(render.isPaused());
    EXPECT_EQ(surface.calls, (QStringList{"frames 1", "frame"}));
    render.resume();
    EXPECT_EQ(surface.calls, (QStringList{"frames 1", "frame"}));
    EXPECT_EQ(printed, (QStringList{"[APP] pause", "[APP] resume"}));
}

TEST_F(WindowTest, HidingAndShowingWithinTheDelayNeverStopsFrames) {
    window.hide();
    spin(50ms);
    window.show();
    // Longer than the 400 ms delay, so a pause not dropped by show() would take effect here. As
    // frames never stopped, resuming leaves the surface alone and prints nothing.
    spin(600ms);
    EXPECT_FALSE(render.isPaused());
    EXPECT_TRUE(surface.calls.isEmpty());
    EXPECT_TRUE(printed.isEmpty());
}

TEST_F(WindowTest, ActiveLetsFramesFlowThenStopsThem) {
    render.pause();
    ASSERT_TRUE(spinUntil([&] { return render.isPaused(); }, 5s));

    // Resumes at once and arms the pause again, so frames flow for one delay.
    render.active();
    EXPECT_FALSE(render.isPaused());
    ASSERT_TRUE(spinUntil([&] { return render.isPaused(); }, 5s));
    EXPECT_EQ(printed, (QStringList{"[APP] pause", "[APP] resume", "[APP] pause"}));
}

TEST(RenderTest, ASurfaceSetWhilePausedIsTurnedOff) {
    Throttler throttler;
    CommonPrint print;
    Render render{Render::Settings{10ms}, Render::Dependencies{[&]() -> Throttler& { return throttler; },
                                                               [&]() -> CommonPrint& { return print; }}};
    render.pause();
    ASSERT_TRUE(spinUntil([&] { return render.isPaused(); }, 5s));
    RecordingSurface surface;
    render.setSurface(&surface);
    EXPECT_FALSE(surface.framesEnabled);
    // surface is declared after render and is destroyed first, so it is detached before render
    // could be left with a dangling pointer.
    render.setSurface(nullptr);
}

} // namespace
} // namespace nuvora::test
