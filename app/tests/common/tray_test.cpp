/*
 * Checks what Tray hands to its host when its state is updated. A recording host keeps the icons,
 * tool tips and menus it gets, so a test can read labels, run entries and compare one update with
 * the next. The actions write a word each into a list owned by the test, which shows which
 * callback an entry is tied to. Labels depend on the locale loaded at the moment of the update, so
 * the locale has to be loaded first.
 */
#include "common/tray.h"

#include "enum/enum_traits.h"
#include "l10n/app_localizations.h"

#include "support/task.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QStringList>

#include <vector>

namespace nuvora::test {
namespace {

// Keeps what the tray hands over.
class RecordingTrayHost final : public TrayHost {
public:
    bool isAvailable() const override { return true; }
    // Appends rather than replaces, so the list sizes tell how often the tray called and older
    // values stay readable.
    void setIcon(const TrayIcon& icon) override { icons << icon; }
    void setToolTip(const QString& text) override { toolTips << text; }
    void setContextMenu(const QList<TrayMenuItem>& items) override { menus << items; }
    void popUpContextMenu() override {}

    QList<TrayIcon> icons;
    QStringList toolTips;
    QList<QList<TrayMenuItem>> menus;
};

// Each action says what it is when run.
TrayActions recordingActions(QStringList& ran) {
    // The callbacks keep a reference to ran, so the list must outlive each tray or menu entry that
    // holds them.
    TrayActions actions;
    actions.show = [&ran] { ran << QStringLiteral("show"); };
    actions.toggleStart = [&ran] { ran << QStringLiteral("start"); };
    actions.changeMode = [&ran](Mode mode) { ran << QStringLiteral("mode ") + enumText(mode); };
    actions.toggleTun = [&ran] { ran << QStringLiteral("tun"); };
    actions.toggleSystemProxy = [&ran] { ran << QStringLiteral("systemProxy"); };
    actions.exit = [&ran] { ran << QStringLiteral("exit"); };
    return actions;
}

LocaleValue locale(const char* language) {
    return LocaleValue{QString::fromLatin1(language), std::nullopt, std::nullopt};
}

class TrayTest : public testing::Test {
protected:
    // The loaded locale outlives the test that loaded it; without the reset, tests that run later
    // could see the last language used here.
    void TearDown() override { AppLocalizations::load(locale("en")); }
};

TEST_F(TrayTest, TheMenuFollowsTheStateInTheCurrentLocale) {
    struct Case {
        const char* what;
        const char* language;
        TrayState state;
        // A separator is "-", a checked entry ends in " *".
        QStringList entries;
        QStringList actions; // what each entry runs, separators skipped
    };
    const auto state = [](bool running, Mode mode, bool tun, bool systemProxy) {
        TrayState s;
        s.isStart = running;
        s.mode = mode;
        s.tunEnable = tun;
        s.systemProxy = systemProxy;
        return s;
    };
    // The two lists differ by tun and systemProxy, which are offered while running. Each mode
    // entry passes its own Mode to the same callback.
    const QStringList stoppedActions = {
        "show", "start", "mode Mode.rule", "mode Mode.global", "mode Mode.direct", "exit"};
    const QStringList runningActions = {
        "show",        "start", "mode Mode.rule", "mode Mode.global", "mode Mode.direct", "tun",
        "systemProxy", "exit"};
    // The first case sets both flags in the state, yet neither entry appears while stopped. In the
    // other two the flags decide the check marks and not whether the entries exist.
    const std::vector<Case> cases = {
        {"stopped, with TUN and system proxy on",
         "en",
         state(false, Mode::rule, true, true),
         {"Show", "Start", "-", "Rule *", "Global", "Direct", "-", "Exit"},
         stoppedActions},
        {"running with TUN off and system proxy on",
         "en",
         state(true, Mode::global, false, true),
         {"Show", "Stop", "-", "Rule", "Global *", "Direct", "-", "TUN", "System proxy *", "-", "Exit"},
         runningActions},
        {"running in Japanese",
         "ja",
         state(true, Mode::direct, true, false),
         {"表示", "停止", "-", "ルール", "グローバル", "ダイレクト *", "-", "TUN *", "システムプロキシ", "-",
          "終了"},
         runningActions},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppLocalizations::load(locale(c.language));
        RecordingTrayHost host;
        QStringList ran;
        Tray tray(host, recordingActions(ran));
        runTask(tray.update(c.state));

        ASSERT_EQ(host.menus.size(), 1);
        const QList<TrayMenuItem>& menu = host.menus.front();
        QStringList entries;
        QSet<int> ids;
        for (const TrayMenuItem& item : menu) {
            ids.insert(item.id);
            // One comparison covers both directions: separators must be disabled and the other
            // entries must not be.
            EXPECT_EQ(item.disabled, item.type == TrayItemType::separator) << item.label.toStdString();
            if (item.type == TrayItemType::separator) {
                entries << QStringLiteral("-");
                continue;
            }
            entries << item.label + (item.checked ? QStringLiteral(" *") : QString());
            ASSERT_TRUE(item.action) << item.label.toStdString();
            item.action();
        }
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(ran, c.actions);
        // A set drops duplicates, so equal sizes mean that no id occurs twice, separators
        // included.
        EXPECT_EQ(ids.size(), menu.size()) << "ids repeat";
        // Start/stop toggles the run, it never shows a mark; show and exit are commands.
        EXPECT_EQ(menu[1].type, TrayItemType::checkbox);
        EXPECT_EQ(menu.front().type, TrayItemType::normal);
        EXPECT_EQ(menu.back().type, TrayItemType::normal);

        EXPECT_EQ(host.toolTips, QStringList{QStringLiteral("Nuvora")});
        ASSERT_EQ(host.icons.size(), 1);
        EXPECT_EQ(host.icons.front().name, QStringLiteral("icon.ico"));
        EXPECT_EQ(host.icons.front().size, 18);
    }
}

TEST_F(TrayTest, EachUpdateRebuildsTheMenuWithNewIdsAndTheLocaleOfThatMoment) {
    RecordingTrayHost host;
    QStringList ran;
    Tray tray(host, recordingActions(ran));
    TrayState state;
    runTask(tray.update(state));
    AppLocalizations::load(locale("ru"));
    // The first menu holds finished text, so loading another locale does not reach into it.
    EXPECT_EQ(host.menus.back().front().label, QStringLiteral("Show")) << "a menu handed over changed";
    runTask(tray.update(state));

    ASSERT_EQ(host.menus.size(), 2);
    EXPECT_EQ(host.menus.back().front().label, QStringLiteral("Показать"));
    // The state is the same in both updates, so the menus have the same length and can be compared
    // index by index.
    for (qsizetype i = 0; i < host.menus.front().size(); ++i)
        EXPECT_NE(host.menus.front()[i].id, host.menus.back()[i].id);
    EXPECT_NE(host.icons.front().id, host.icons.back().id);

    // Entries built before the actions change keep the ones they were built with.
    QStringList later;
    tray.setActions(recordingActions(later));
    // This is Show from the first menu, built while ran was the target.
    host.menus.front().front().action();
    EXPECT_EQ(ran, QStringList{QStringLiteral("show")});
    EXPECT_TRUE(later.isEmpty());
}

} // namespace
} // namespace nuvora::test
