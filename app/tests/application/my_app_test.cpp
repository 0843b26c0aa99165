#include "application/my_app.h"

#include "common/app_identity.h"
#include "common/clock.h"
#include "common/debouncer.h"
#include "common/link_manager.h"
#include "controller/app_controller.h"
#include "controller/recording_shell.h"
#include "controller/shell.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_resolver.h"
#include "providers/account_providers.h"
#include "providers/reactive.h"
#include "state/global_state.h"
#include "widgets/router.h"
#include "widgets/theme.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <memory>

using namespace nuvora;

namespace {

class MyAppTest : public testing::Test {
public:
    void SetUp() override { ASSERT_EQ(setUpAppIdentity(), std::nullopt); }

    QRect canvasInWindow(const MyApp& app) const {
        QWidget* canvas = app.canvas();
        return QRect(canvas->mapTo(&window, QPoint(0, 0)), canvas->size());
    }

    ManualClock clock;
    ProviderContainer container{ProviderContainer::Dependencies{&globalState(), [] { return false; },
                                                                std::make_shared<AccountServices>()}};
    QWidget window;
};

// The window opens at 375 x 786; the canvas fills the area below the 40-px
// header as the design's largest box, centred on the page background.
TEST_F(MyAppTest, TheCanvasFitsTheAreaBelowTheHeader) {
    MyApp::Dependencies dependencies;
    dependencies.clock = &clock;
    dependencies.trayAvailable = [] { return true; };
    auto app = std::make_unique<MyApp>(container, &window, std::move(dependencies));
    EXPECT_EQ(globalState().appController(), &app->controller());
    EXPECT_NE(globalState().dialogHost(), nullptr);
    EXPECT_NE(globalState().messageManager(), nullptr);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Nuvora"));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->router()->currentName() == QStringLiteral("/launcher"); }));
    EXPECT_EQ(window.size(), QSize(375, 786));

    struct Case {
        QSize window;
        QRect canvas;
    };
    const Case cases[] = {
        {{375, 786}, {5, 40, 365, 746}},
        {{750, 806}, {188, 40, 375, 766}},
        {{375, 1040}, {0, 157, 375, 766}},
    };
    for (const Case& c : cases) {
        window.resize(c.window);
        QCoreApplication::processEvents();
        EXPECT_EQ(canvasInWindow(*app), c.canvas) << c.window.width() << "x" << c.window.height();
    }
    window.resize(375, 786);
    QCoreApplication::processEvents();
    const QImage picture = window.grab().toImage();
    EXPECT_EQ(picture.pixel(2, 400), theme::background);  // the band beside the box
    EXPECT_NE(picture.pixel(200, 20), theme::background); // the header

    app.reset();
    EXPECT_EQ(globalState().appController(), nullptr);
    EXPECT_EQ(globalState().dialogHost(), nullptr);
    EXPECT_EQ(globalState().messageManager(), nullptr);
}

// The 20-s group refresh waits for a drawn frame: none while the window is
// hidden, one once it is shown, and the wait starts again after it.
TEST_F(MyAppTest, TheGroupRefreshWaitsForADrawnFrame) {
    MyApp::Dependencies dependencies;
    dependencies.clock = &clock;
    dependencies.trayAvailable = [] { return true; };
    MyApp app(container, &window, std::move(dependencies));
    auto refreshAsked = [] { return debouncer().isPending(FunctionTag::updateGroups); };
    auto spin = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };

    clock.advance(std::chrono::seconds(MyApp::groupRefreshSeconds));
    spin(200);
    EXPECT_FALSE(refreshAsked());

    window.show();
    ASSERT_TRUE(QTest::qWaitFor(refreshAsked, 5000));
    debouncer().cancel(FunctionTag::updateGroups); // the engine is not part of this test

    clock.advance(std::chrono::seconds(MyApp::groupRefreshSeconds - 1));
    window.update();
    spin(200);
    EXPECT_FALSE(refreshAsked());
    clock.advance(std::chrono::seconds(1));
    window.update();
    ASSERT_TRUE(QTest::qWaitFor(refreshAsked, 5000));
    debouncer().cancel(FunctionTag::updateGroups);
}

// A change of the system's locale loads the preferred locale again.
TEST_F(MyAppTest, ALocaleChangeLoadsThePreferredLocaleAgain) {
    MyApp::Dependencies dependencies;
    dependencies.clock = &clock;
    dependencies.trayAvailable = [] { return true; };
    MyApp app(container, &window, std::move(dependencies));
    loadStoredLocale(QStringLiteral("ja"));
    ASSERT_TRUE(AppLocalizations::currentLocale());
    ASSERT_EQ(AppLocalizations::currentLocale()->language, QStringLiteral("ja"));
    QEvent change(QEvent::LocaleChange);
    QCoreApplication::sendEvent(&window, &change);
    ASSERT_TRUE(AppLocalizations::currentLocale());
    EXPECT_NE(AppLocalizations::currentLocale()->language, QStringLiteral("ja"));
}

// What the root object has done once it is made, before the event loop turns:
// both refreshes armed, the one controller registered with its shell filled,
// the hosts registered, the view built with the first route; the controller's
// start-up waits for the loop.
TEST_F(MyAppTest, ItIsReadyBeforeTheControllerStarts) {
    MyApp::Dependencies dependencies;
    dependencies.clock = &clock;
    dependencies.trayAvailable = [] { return true; };
    MyApp app(container, &window, std::move(dependencies));
    EXPECT_EQ(clock.activeTimers(), 2);
    EXPECT_EQ(globalState().appController(), &app.controller());
    const Shell& shell = app.controller().shell();
    EXPECT_NE(shell.window, nullptr);
    EXPECT_NE(shell.tray, nullptr);
    EXPECT_NE(shell.toaster, nullptr);
    EXPECT_NE(shell.navigator, nullptr);
    EXPECT_NE(shell.opener, nullptr);
    EXPECT_NE(globalState().dialogHost(), nullptr);
    EXPECT_NE(globalState().messageManager(), nullptr);
    ASSERT_NE(app.canvas(), nullptr);
    EXPECT_TRUE(window.isAncestorOf(app.canvas()));

    bool started = false;
    QObject::connect(&app, &MyApp::started, [&started] { started = true; });
    app.start();
    EXPECT_FALSE(started) << "the controller's start-up waits for the event loop";
}

// The shutdown stops the deep-link listener and both refreshes before the
// controller's exit starts; it runs once.
TEST_F(MyAppTest, DisposeStopsListenersAndRefreshesBeforeTheExit) {
    // The system proxy stays as it is.
    ProxyPlatform::setInstance(
        std::make_shared<test::RecordingProxyPlatform>(std::make_shared<QStringList>()));
    MyApp::Dependencies dependencies;
    dependencies.clock = &clock;
    dependencies.trayAvailable = [] { return true; };
    MyApp app(container, &window, std::move(dependencies));
    app.controller().initLink();
    ASSERT_TRUE(linkManager().isListening());

    struct Seen {
        int exits = 0;
        int timers = -1;
        bool listening = true;
    } seen;
    app.controller().setHardExit([&] {
        ++seen.exits;
        seen.timers = clock.activeTimers();
        seen.listening = linkManager().isListening();
    });
    // The end of the event loop starts it, as when the runner's window goes.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    EXPECT_EQ(seen.exits, 1);
    EXPECT_EQ(seen.timers, 0);
    EXPECT_FALSE(seen.listening);

    QCoro::waitFor(app.dispose());
    EXPECT_EQ(seen.exits, 1);
}

} // namespace
