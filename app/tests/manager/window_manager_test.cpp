/*
 * Checks how a WindowManager turns window events into stored settings, paused frames, hiding and
 * exit. A fake host sends the events, and the manager acts on the container, the controller and a
 * render object with a short delay. The main window, the proxy platform and the hard-exit hook
 * write into one shared list, so the order of an exit can be compared as a whole. Saving, pausing
 * and start at login happen after a delay, so the tests wait for them and then wait on to catch a
 * repeat.
 */
#include "manager/window_manager.h"

#include "common/fake_window_host.h"
#include "common/render.h"
#include "controller/controller_fixture.h"
#include "controller/recording_shell.h"
#include "proxy/system_proxy_plugin.h"

#include <memory>

namespace nuvora::test {
namespace {

// The wrapper over a recording window, with the real controller (its own
// System, whose main window records), a render of its own and the
// window-extension channel of its own.
class WindowManagerTest : public ControllerTest {
protected:
    // Shared by several recorders, so that their entries stand in the order in which they
    // happened.
    Events events = std::make_shared<QStringList>();
    RecordingWindow mainWindow{events};
    std::shared_ptr<RecordingProxyPlatform> proxyPlatform = std::make_shared<RecordingProxyPlatform>(events);
    Request request{[] {
        Request::Settings settings;
        settings.helperBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:1")); // no helper
        return settings;
    }()};
    System system{System::Settings{}, System::Dependencies{request, log, print}};
    FakeWindowHost host;
    Throttler throttler;
    // Frames stop 200 ms after a pause is asked for, while resuming takes effect at once.
    Render render{Render::Settings{200ms}, Render::Dependencies{[this]() -> Throttler& { return throttler; },
                                                                [this]() -> CommonPrint& { return print; }}};
    ChannelRegistry channels;
    WindowExtManager windowExt{channels};
    QList<bool> autoLaunchCalls;
    std::unique_ptr<WindowManager> manager;

    void SetUp() override {
        ControllerTest::SetUp();
        // Has to come first: the hook below is set on the rebuilt controller, and the manager
        // keeps a reference to it.
        rebuildControllerWith(system);
        // Records the call in place of ending the test process.
        controller->setHardExit([this] { *events << QStringLiteral("hard exit"); });
        system.setMainWindow(&mainWindow);
        // The instance is shared by the whole process, so TearDown has to replace it again.
        ProxyPlatform::setInstance(proxyPlatform);
        WindowManager::Dependencies parts;
        parts.render = [this]() -> Render& { return render; };
        parts.print = [this]() -> CommonPrint& { return print; };
        parts.debouncer = [this]() -> Debouncer& { return debouncer; };
        parts.windowExt = [this]() -> WindowExtManager& { return windowExt; };
        parts.updateAutoLaunch = [this](bool wanted) { autoLaunchCalls << wanted; };
        manager = std::make_unique<WindowManager>(container, *controller, host, std::move(parts));
    }

    void TearDown() override {
        // The manager refers to the controller and the container, so it goes before the base
        // fixture takes them down.
        manager.reset();
        // A plain channel proxy takes the recorder's place, so later tests do not write into this
        // fixture's list.
        ProxyPlatform::setInstance(std::make_shared<MethodChannelProxy>());
        ControllerTest::TearDown();
    }

    WindowProps windowProps() { return container.read(windowSettingProvider); }
    // Counts whole printed lines that equal the text behind the "[APP] " prefix.
    qsizetype printedCount(const QString& text) const {
        return printed.count(QStringLiteral("[APP] ") + text);
    }
};

TEST_F(WindowManagerTest, MovesAndResizesAreStoredInTheSettings) {
    const WindowProps before = windowProps();
    // A negative coordinate is valid for a window that reaches past the screen's edge, and is
    // stored unchanged.
    host.topLeft = QPoint(120, -30);
    host.tell(WindowEvent::moved);
    WindowProps props = windowProps();
    EXPECT_EQ(props.left, 120);
    EXPECT_EQ(props.top, -30);
    EXPECT_EQ(props.width, before.width);
    EXPECT_EQ(props.height, before.height);

    host.clientSize = QSize(500, 900);
    host.tell(WindowEvent::resized);
    props = windowProps();
    EXPECT_EQ(props.width, 500);
    EXPECT_EQ(props.height, 900);
    // The resize must leave the position from the earlier move alone, just as the move left the
    // size.
    EXPECT_EQ(props.left, 120);
    EXPECT_EQ(props.top, -30);
    // The same values must be in the configuration as a whole, not just in the provider.
    EXPECT_EQ(state.config().windowProps, props);
}

TEST_F(WindowManagerTest, MinimisingSavesAndStopsFramesLaterRestoringAndFocusResumeAtOnce) {
    host.tell(WindowEvent::minimised);
    EXPECT_TRUE(debouncer.isPending(FunctionTag::savePreferences));
    EXPECT_EQ(printedCount(QStringLiteral("minimize")), 1);
    // The pause is still waiting for its delay here; only the save has been scheduled and the line
    // printed.
    EXPECT_FALSE(render.isPaused());
    ASSERT_TRUE(spinUntil([&] { return render.isPaused(); }, 5s));
    ASSERT_TRUE(spinUntil([&] { return printedCount(QStringLiteral("save preferences")) == 1; }, 5s));

    host.tell(WindowEvent::restored);
    EXPECT_FALSE(render.isPaused());
    EXPECT_EQ(printedCount(QStringLiteral("restore")), 1);

    host.tell(WindowEvent::minimised);
    ASSERT_TRUE(spinUntil([&] { return render.isPaused(); }, 5s));
    host.tell(WindowEvent::focused);
    EXPECT_FALSE(render.isPaused());
    EXPECT_EQ(printedCount(QStringLiteral("focus")), 1);
    // One for each of the two pauses, the first ended by restoring and the second by the focus.
    EXPECT_EQ(printedCount(QStringLiteral("resume")), 2);

    // Neither maximising nor losing the focus touches frames or settings.
    const WindowProps props = windowProps();
    for (const WindowEvent event : {WindowEvent::maximised, WindowEvent::unmaximised, WindowEvent::blurred})
        host.tell(event);
    // Longer than the render delay of 200 ms, so a pause begun by one of these events would have
    // taken effect.
    spin(300ms);
    EXPECT_FALSE(render.isPaused());
    EXPECT_EQ(windowProps(), props);
}

TEST_F(WindowManagerTest, CloseWithMinimiseOnExitHidesAndKeepsRunning) {
    setAppSetting([](AppSettingProps& props) { props.minimizeOnExit = true; });
    host.tell(WindowEvent::closeRequested);
    ASSERT_TRUE(spinUntil([&] { return !events->isEmpty(); }, 5s));
    // Leaves time for an exit that wrongly follows the hiding to add its own entries.
    spin(100ms);
    EXPECT_EQ(*events, QStringList{"window hide"});
    EXPECT_TRUE(controller->isMounted());
}

TEST_F(WindowManagerTest, CloseWithoutMinimiseOnExitExits) {
    startEngine();
    setAppSetting([](AppSettingProps& props) { props.minimizeOnExit = false; });
    host.tell(WindowEvent::closeRequested);
    ASSERT_TRUE(spinUntil([&] { return events->contains(QStringLiteral("window close")); }, 10s));
    // The order is part of the check: the hook runs first, then the proxy is stopped, and the
    // window closes last.
    EXPECT_EQ(*events, (QStringList{"hard exit", "stop proxy", "window close"}));
    EXPECT_FALSE(controller->isMounted());
}

TEST_F(WindowManagerTest, TerminateExitsEvenWhileTheBackBlockIsSet) {
    startEngine();
    controller->backBlock();
    host.tell(WindowEvent::closeRequested);
    // With the back block set, the close request must leave no trace, and the time allows for a
    // late one.
    spin(200ms);
    EXPECT_TRUE(events->isEmpty());

    // Plays the native side of the window extension, whose request to terminate must get through
    // although the block is still set.
    runTask(
        channels.callClient(QStringLiteral("window_ext"), MethodCall{QStringLiteral("shouldTerminate"), {}}));
    ASSERT_TRUE(spinUntil([&] { return events->contains(QStringLiteral("window close")); }, 10s));
    EXPECT_FALSE(controller->isMounted());
}

TEST_F(WindowManagerTest, StartAtLoginFollowsTheSettingOnceWithTheLastValue) {
    spin(800ms);
    EXPECT_TRUE(autoLaunchCalls.isEmpty()); // nothing at registration

    // The opposite of the current value, so the first change is a real one and the second returns
    // to the start. If the setting was off, it goes on and then off, and the single call must
    // carry off.
    const bool first = !container.read(appSettingProvider).autoLaunch;
    setAppSetting([&](AppSettingProps& props) { props.autoLaunch = first; });
    // The second change has to arrive before the call for the first one is made, so this pause
    // must stay shorter than the manager's wait.
    spin(100ms);
    setAppSetting([&](AppSettingProps& props) { props.autoLaunch = !first; });
    ASSERT_TRUE(spinUntil([&] { return !autoLaunchCalls.isEmpty(); }, 5s));
    // A second call, for the value in between or for a repeat, would have come by now.
    spin(800ms);
    EXPECT_EQ(autoLaunchCalls, QList<bool>{!first});
}

TEST_F(WindowManagerTest, StopsListeningWhenGone) {
    manager.reset();
    host.tell(WindowEvent::minimised);
    EXPECT_EQ(printedCount(QStringLiteral("minimize")), 0);
    // The host outlives the manager, so a listener left behind would be called after its owner is
    // gone.
    EXPECT_TRUE(host.listeners.empty());
}

} // namespace
} // namespace nuvora::test
