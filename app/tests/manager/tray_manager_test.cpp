/*
 * Checks the tray from both ends: state changes must rebuild the menu, and clicks must reach the
 * controller. A fake host stores each menu it is handed and can run an entry of any of them, while
 * the window and the render callback only record. The controller reaches the manager's tray
 * through the shell set in the fixture, so updateTray must run once before there is a menu to
 * click. Changes to the state show up in the menu after the queued events have been processed.
 */
#include "manager/tray_manager.h"

#include "controller/controller_fixture.h"

#include "l10n/app_localizations.h"

#include <QCoreApplication>

#include <memory>

namespace nuvora::test {
namespace {

// A tray host that runs menu items as the native one does when clicked.
class FakeTrayHost final : public TrayHost {
public:
    bool isAvailable() const override { return true; }
    void setIcon(const TrayIcon&) override {}
    void setToolTip(const QString&) override {}
    // Earlier menus are kept, so a test can count rebuilds and still click an entry of an old
    // menu.
    void setContextMenu(const QList<TrayMenuItem>& items) override { menus << items; }
    void popUpContextMenu() override { ++popUps; }

    // Clicks the entry labelled `label` of the menu `menu` (default: the last handed over).
    void click(const QString& label, qsizetype menu = -1) {
        const QList<TrayMenuItem>& items = menu < 0 ? menus.back() : menus[menu];
        for (const TrayMenuItem& item : items)
            if (item.label == label) {
                if (item.action)
                    item.action();
                // Sent after the entry's own action. The render callback is expected to see the
                // state which that action left behind.
                emit menuItemClicked(item.id);
                return;
            }
        ADD_FAILURE() << "no entry " << label.toStdString();
    }
    QStringList labels() const {
        QStringList found;
        // A checked entry gets " *" after its label, and an entry without a label gives an empty
        // string, as between "Start" and "Rule *".
        for (const TrayMenuItem& item : menus.back())
            found << item.label + (item.checked ? QStringLiteral(" *") : QString());
        return found;
    }

    QList<QList<TrayMenuItem>> menus;
    int popUps = 0;
};

class CountingWindow final : public ShellWindow {
public:
    void show() override { ++shown; }
    void hide() override {}
    int shown = 0;
};

class TrayManagerTest : public ControllerTest {
protected:
    FakeTrayHost host;
    Tray tray{host};
    CountingWindow window;
    QStringList rendered; // the mode at each Render.active
    std::unique_ptr<TrayManager> manager;

    void SetUp() override {
        ControllerTest::SetUp();
        // The expected labels are English, so the language is fixed here.
        AppLocalizations::load(LocaleValue{QStringLiteral("en"), std::nullopt, std::nullopt});
        // Recording the mode instead of a mere count shows whether the clicked action had already
        // run when the callback came.
        manager = std::make_unique<TrayManager>(
            container, *controller, tray,
            TrayManager::Dependencies{
                [this] { rendered << enumText(container.read(patchClashConfigProvider).mode); }, {}});
        Shell shell;
        shell.window = &window;
        shell.tray = &manager->shellTray();
        controller->setShell(shell);
    }
    void TearDown() override {
        // The shell points at the window and at the manager's tray, so the controller has to let
        // go of it before the manager is destroyed.
        controller->setShell({});
        manager.reset();
        ControllerTest::TearDown();
    }
    // The queued flush of the derived values, then the tray update it starts.
    static void settle() {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
};

TEST_F(TrayManagerTest, AMenuClickRunsItsActionThenRenderActiveAndTheTrayFollows) {
    runTask(controller->updateTray());
    ASSERT_EQ(host.labels(), (QStringList{"Show", "Start", "", "Rule *", "Global", "Direct", "", "Exit"}));

    host.click(QStringLiteral("Global"));
    EXPECT_EQ(rendered, QStringList{QStringLiteral("Mode.global")}) << "Render.active before the action";
    settle();
    // One menu from the explicit update and one from the mode change.
    ASSERT_EQ(host.menus.size(), 2) << "a tray state change did not rebuild the tray";
    EXPECT_EQ(host.labels(), (QStringList{"Show", "Start", "", "Rule", "Global *", "Direct", "", "Exit"}));

    host.click(QStringLiteral("Show"));
    EXPECT_EQ(window.shown, 1);
    // "Show" leaves the mode alone, yet its click calls the render callback too.
    EXPECT_EQ(rendered.size(), 2);

    // The icon's buttons: left shows the window, right opens the menu.
    emit host.leftMouseDown();
    emit host.rightMouseDown();
    EXPECT_EQ(window.shown, 2);
    EXPECT_EQ(host.popUps, 1);

    // The system-proxy setting is part of the tray state even while stopped.
    controller->updateSystemProxy();
    settle();
    EXPECT_EQ(host.menus.size(), 3);
}

TEST_F(TrayManagerTest, AGoneManagerLeavesTheLastMenuInert) {
    runTask(controller->updateTray());
    controller->setShell({});
    manager.reset();

    // Menu 0 is the host's own copy and its actions outlive the manager, so running them must
    // neither change the mode nor touch the window.
    host.click(QStringLiteral("Direct"), 0);
    host.click(QStringLiteral("Show"), 0);
    emit host.leftMouseDown();
    emit host.rightMouseDown();
    // Gives a rebuild that was wrongly queued the chance to run before the menus are counted.
    settle();
    EXPECT_EQ(container.read(patchClashConfigProvider).mode, Mode::rule);
    EXPECT_EQ(window.shown, 0);
    EXPECT_EQ(host.popUps, 0);
    EXPECT_TRUE(rendered.isEmpty());
    EXPECT_EQ(host.menus.size(), 1);
}

} // namespace
} // namespace nuvora::test
