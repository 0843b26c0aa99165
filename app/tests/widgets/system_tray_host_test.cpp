/*
 * Exercises the tray host's context menu by triggering its actions directly and comparing the
 * check marks with the item list last given to setContextMenu(). A click runs the item's own
 * action first and then emits menuItemClicked with its id. After both, the marks must match the
 * current list again, even when the action itself has replaced that list.
 */
#include "widgets/system_tray_host.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QStringList>

namespace nuvora::test {
namespace {

TrayMenuItem item(int id, TrayItemType type, const char* label, bool checked,
                  std::function<void()> action = {}) {
    TrayMenuItem made;
    made.id = id;
    made.type = type;
    made.label = QString::fromUtf8(label);
    made.checked = checked;
    // Derived from the type, so a separator comes out disabled without the caller asking; the
    // first test expects that state in the menu.
    made.disabled = type == TrayItemType::separator;
    made.action = std::move(action);
    return made;
}

// Keeps menu order and includes separators, so the result compares index by index with the list of
// items.
QList<bool> marks(const QMenu& menu) {
    QList<bool> found;
    for (const QAction* action : menu.actions())
        found << action->isChecked();
    return found;
}

// The offscreen platform has no notification area: the host keeps the menu
// and the icon without a tray icon of Qt's.
TEST(SystemTrayHostTest, AClickRunsTheItemThenTheMarksFollowTheModelAgain) {
    SystemTrayHost host;
    EXPECT_FALSE(host.isAvailable());
    QStringList events;
    QObject::connect(&host, &TrayHost::menuItemClicked,
                     [&](int id) { events << QStringLiteral("clicked %1").arg(id); });
    host.setContextMenu({
        item(1, TrayItemType::normal, "Show", false, [&] { events << QStringLiteral("show"); }),
        item(2, TrayItemType::checkbox, "Start", false, [&] { events << QStringLiteral("start"); }),
        item(3, TrayItemType::separator, "", false),
        item(4, TrayItemType::checkbox, "Rule", true, [&] { events << QStringLiteral("rule"); }),
        item(5, TrayItemType::checkbox, "Global", false),
    });
    QMenu& menu = *host.menu();
    ASSERT_EQ(menu.actions().size(), 5);
    EXPECT_TRUE(menu.actions()[2]->isSeparator());
    EXPECT_FALSE(menu.actions()[2]->isEnabled());
    EXPECT_FALSE(menu.actions()[0]->isCheckable());
    EXPECT_TRUE(menu.actions()[1]->isCheckable());
    EXPECT_EQ(menu.actions()[3]->text(), QStringLiteral("Rule"));
    const QList<bool> model = {false, false, false, true, false};
    EXPECT_EQ(marks(menu), model);

    // Qt turns a checkable action's mark over on the click; the model decides.
    menu.actions()[1]->trigger();
    EXPECT_EQ(marks(menu), model);
    menu.actions()[3]->trigger();
    EXPECT_EQ(marks(menu), model);
    // Item 5 holds an empty std::function, and calling one throws. The click must skip it and
    // still emit the signal, hence a lone "clicked 5" in the events.
    menu.actions()[4]->trigger(); // no action of its own
    EXPECT_EQ(marks(menu), model);
    EXPECT_EQ(events, (QStringList{"start", "clicked 2", "rule", "clicked 4", "clicked 5"}));

    host.setIcon(TrayIcon{QStringLiteral("icon.ico"), 18, QStringLiteral("1")});
    // A null QIcon lists no sizes, so a non-empty list shows that the icon is kept even though no
    // tray is available.
    EXPECT_FALSE(host.icon().availableSizes().isEmpty());
}

TEST(SystemTrayHostTest, AnItemThatReplacesTheMenuWhileClickedShowsTheNewMarks) {
    SystemTrayHost host;
    QSignalSpy clicked(&host, &TrayHost::menuItemClicked);
    // Runs inside the click on item 6, so the menu is rebuilt while the action being triggered is
    // still emitting.
    const auto replace = [&host] {
        host.setContextMenu(
            {item(7, TrayItemType::checkbox, "TUN", true), item(8, TrayItemType::normal, "Exit", false)});
    };
    host.setContextMenu({item(6, TrayItemType::checkbox, "TUN", false, replace)});

    host.menu()->actions().front()->trigger();
    QCoreApplication::processEvents(); // the replaced actions are deleted late

    ASSERT_EQ(host.menu()->actions().size(), 2);
    // Marks restored from the list that held item 6 would be wrong here: the new list has two
    // entries, and its first is checked.
    EXPECT_EQ(marks(*host.menu()), (QList<bool>{true, false}));
    ASSERT_EQ(clicked.size(), 1);
    // The first argument of the first emission: the id stays that of the clicked item, although
    // the menu no longer contains it.
    EXPECT_EQ(clicked.front().front().toInt(), 6);
}

} // namespace
} // namespace nuvora::test
