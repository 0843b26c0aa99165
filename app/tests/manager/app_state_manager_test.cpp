/*
 * Drives the manager with a lifecycle set by hand and checks what it does in return: resuming the
 * render, retrying or starting the network check, saving the settings. The fixture replaces the
 * manager's outside calls with counters and a queue of frame work, so a test decides when a frame
 * is drawn. Saves show up as debug lines and arrive later, which is why the tests wait for them.
 * Each test makes its manager after preparing the state it should find, because construction
 * already acts on that state.
 */
#include "manager/app_state_manager.h"

#include "controller/controller_fixture.h"

#include "common/app_lifecycle.h"
#include "common/clock.h"

#include <QCoreApplication>
#include <QEvent>

#include <memory>
#include <vector>

namespace nuvora::test {
namespace {

class AppStateManagerTest : public ControllerTest {
protected:
    ManualClock clock;
    // Built from the clock, so it has to be declared after it.
    AppLifecycle lifecycle{clock};
    int resumes = 0;
    int retries = 0;
    int starts = 0;
    std::vector<std::function<void()>> nextFrame; // work waiting for the next frame

    // The functions capture the fixture, which outlives the managers the tests make. Each call to
    // the outside becomes a count or a queued piece of work.
    AppStateManager::Dependencies dependencies() {
        AppStateManager::Dependencies made;
        made.print = [this]() -> CommonPrint& { return print; };
        made.resumeRender = [this] { ++resumes; };
        made.tryStartCheck = [this] { ++retries; };
        made.startCheck = [this] { ++starts; };
        made.afterNextFrame = [this](std::function<void()> work) { nextFrame.push_back(std::move(work)); };
        return made;
    }
    // The queue is emptied before its work runs, so work that asks for another frame waits for the
    // next call and does not change the list being walked.
    void drawFrame() {
        for (const auto& work : std::exchange(nextFrame, {}))
            work();
    }
    // The debug lines since the last take, without their prefix.
    QStringList takePrinted() {
        // Taking the lines also clears them, so each step is compared with its own lines alone.
        QStringList lines;
        for (const QString& line : std::exchange(printed, {}))
            lines << QString(line).remove(QStringLiteral("[APP] "));
        return lines;
    }
};

TEST_F(AppStateManagerTest, LifecycleChangesAreLoggedAndSaveOrResume) {
    // Held by pointer because the test destroys it halfway through.
    auto manager = std::make_unique<AppStateManager>(container, *controller, lifecycle, dependencies());
    printed.clear();

    struct Step {
        AppLifecycleState state;
        QStringList printed; // the state's text, then "save preferences" for a save
        int resumes;
        int retriesBeforeFrame;
        int retriesAfterFrame;
    };
    // The counts are running totals. Going inactive queues a retry: the count is 0 before the
    // frame and 1 after it. Hidden then resumes the render, from 1 to 2, paused leaves both counts
    // alone, and the last resumed makes it 3.
    const std::vector<Step> steps = {
        {AppLifecycleState::resumed, {"resumed"}, 1, 0, 0},
        {AppLifecycleState::inactive, {"inactive", "save preferences"}, 1, 0, 1},
        {AppLifecycleState::hidden, {"hidden"}, 2, 1, 1},
        {AppLifecycleState::paused, {"paused", "save preferences"}, 2, 1, 1},
        {AppLifecycleState::resumed, {"resumed"}, 3, 1, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(toString(step.state).toStdString());
        lifecycle.setState(step.state);
        EXPECT_EQ(resumes, step.resumes);
        // Checked before the frame is drawn, to show that the retry waits for it.
        EXPECT_EQ(retries, step.retriesBeforeFrame);
        drawFrame();
        EXPECT_EQ(retries, step.retriesAfterFrame);
        // The save's line comes after the state's own, so the wait is for the number of lines; the
        // comparison below then checks their text and order.
        EXPECT_TRUE(spinUntil([&] { return printed.size() >= step.printed.size(); }, 3s));
        EXPECT_EQ(takePrinted(), step.printed);
    }
    EXPECT_TRUE(spinUntil([&] { return QFile::exists(settingsPath); }, 3s)) << "the settings were not saved";

    // Going inactive and the manager gone before the frame: the retry is dropped.
    lifecycle.setState(AppLifecycleState::inactive);
    // The queued work is still in the fixture's list and is run by drawFrame, so it must notice
    // that its manager is gone. The counts stay at 1 and 3, which also shows that later lifecycle
    // changes no longer reach the manager.
    manager.reset();
    drawFrame();
    lifecycle.setState(AppLifecycleState::resumed);
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(resumes, 3);
    spin(100ms); // the last save ends
}

TEST_F(AppStateManagerTest, APaletteChangeReadsThePlatformBrightnessAgain) {
    AppStateManager manager(container, *controller, lifecycle, dependencies());
    const auto paletteChange = [] {
        // sendEvent delivers before it returns, so the event can live on the stack.
        QEvent event(QEvent::ApplicationPaletteChange);
        QCoreApplication::sendEvent(QCoreApplication::instance(), &event);
    };
    paletteChange();
    spin(50ms);
    const Brightness platform = container.read(systemBrightnessProvider);
    // The opposite of the real value, so that the provider can only get back to the platform's
    // brightness by a new reading.
    const Brightness other = platform == Brightness::dark ? Brightness::light : Brightness::dark;
    container.hold(systemBrightnessProvider)->set(other);

    paletteChange();
    EXPECT_TRUE(spinUntil([&] { return container.read(systemBrightnessProvider) == platform; }, 3s));
}

// Settings changes are saved 600 ms after the last one.
TEST_F(AppStateManagerTest, SettingsChangesAreSavedOnceAfterTheBurst) {
    AppStateManager manager(container, *controller, lifecycle, dependencies());
    printed.clear();
    for (const bool on : {true, false, true}) {
        container.hold(networkSettingProvider)->updateState([on](const NetworkProps& props) {
            NetworkProps next = props;
            next.systemProxy = on;
            return next;
        });
        spin(100ms);
    }
    // Only about 100 ms have passed since the last change, well short of the 600 ms.
    EXPECT_TRUE(printed.isEmpty());
    EXPECT_TRUE(spinUntil([&] { return !printed.isEmpty(); }, 3s));
    // Longer than the delay: a save still pending from one of the earlier changes would have fired
    // by now and added a second line.
    spin(700ms);
    EXPECT_EQ(takePrinted(), QStringList{QStringLiteral("save preferences")});
}

// Public-IP lookups allowed: a container and a controller of their own.
TEST_F(AppStateManagerTest, TheDetectionStartsForEachNewCheckWhileShownAndAllowed) {
    // Captured by reference, so a step can withdraw the permission while the manager is running.
    bool allowed = true;
    ProviderContainer ipContainer{
        ProviderContainer::Dependencies{&state, [&allowed] { return allowed; }, account}};
    AppController ipController(ipContainer, AppController::Dependencies{
                                                [this]() -> ClashCore& { return *core; },
                                                [this]() -> Logger& { return log; },
                                                [this]() -> CommonPrint& { return print; },
                                                [this]() -> Debouncer& { return debouncer; },
                                                {},
                                                {},
                                            });
    const auto setDetectionShown = [&](bool shown) {
        auto setting = ipContainer.hold(appSettingProvider);
        AppSettingProps next = setting->value();
        // Removed before it is added, so the widget is in the list at most once however often this
        // is called.
        next.dashboardWidgets.removeAll(DashboardWidget::networkDetection);
        if (shown)
            next.dashboardWidgets.append(DashboardWidget::networkDetection);
        setting->set(next);
        QCoreApplication::processEvents();
    };
    // Shown before the manager exists, so the first start comes from its construction and not from
    // a change.
    setDetectionShown(true);
    AppStateManager manager(ipContainer, ipController, lifecycle, dependencies());
    EXPECT_EQ(starts, 1) << "not started at once";

    struct Step {
        const char* what;
        std::function<void()> act;
        int starts;
    };
    // Running totals again, beginning at 1. A new check gives 2; hiding the detection and a check
    // while hidden leave it at 2; showing it again gives 3; a check without permission adds
    // nothing.
    const std::vector<Step> steps = {
        {"a new check", [&] { ipContainer.hold(checkIpNumProvider)->add(); }, 2},
        {"detection hidden", [&] { setDetectionShown(false); }, 2},
        {"a check while hidden", [&] { ipContainer.hold(checkIpNumProvider)->add(); }, 2},
        {"detection shown again", [&] { setDetectionShown(true); }, 3},
        {"a check while not allowed",
         [&] {
             allowed = false;
             ipContainer.hold(checkIpNumProvider)->add();
         },
         3},
    };
    for (const Step& step : steps) {
        step.act();
        // Lets the notifications of the change arrive before the count is read.
        QCoreApplication::processEvents();
        EXPECT_EQ(starts, step.starts) << step.what;
    }
    spin(700ms); // the settings saves of the changes above end
}

} // namespace
} // namespace nuvora::test
