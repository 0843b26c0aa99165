#include "widgets/desktop_services.h"

#include "support/task.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

using namespace nuvora;
using namespace std::chrono_literals;

namespace {

// Activates `window` and waits until Qt reports it active (watchdog 5 s).
bool activate(QWidget& window) {
    window.activateWindow();
    return QTest::qWaitForWindowActive(&window, 5000);
}

QFileDialog* openFileDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) {
            return dialog;
        }
    }
    return nullptr;
}

} // namespace

// The real watcher over real windows: switching between two of our windows
// (a focus flicker) is silent; minimising, a second and more away, and
// restoring tells resumed once.
TEST(AppLifecycleWatcherTest, ResumedOnceAfterMinimiseNotOnAFocusFlicker) {
    ManualClock clock;
    AppLifecycle lifecycle(clock);
    QWidget main;
    main.resize(200, 200);
    AppLifecycleWatcher watcher(lifecycle, &main);
    int resumed = 0;
    QObject::connect(&lifecycle, &AppLifecycle::resumed, [&] { ++resumed; });
    QList<AppLifecycleState> states;
    QObject::connect(&lifecycle, &AppLifecycle::stateChanged, [&](AppLifecycleState s) { states << s; });
    EXPECT_EQ(lifecycle.state(), AppLifecycleState::detached);

    main.show();
    ASSERT_TRUE(activate(main));
    EXPECT_EQ(lifecycle.state(), AppLifecycleState::resumed);
    EXPECT_EQ(resumed, 0); // the start is no return

    QWidget other;
    other.resize(100, 100);
    other.show();
    ASSERT_TRUE(activate(other)); // still our application: at most a brief inactive
    ASSERT_TRUE(activate(main));
    EXPECT_EQ(resumed, 0);

    main.showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return lifecycle.state() == AppLifecycleState::hidden; }, 5000));
    clock.advance(1500ms);
    main.showNormal();
    ASSERT_TRUE(activate(main));
    ASSERT_TRUE(QTest::qWaitFor([&] { return lifecycle.state() == AppLifecycleState::resumed; }, 5000));
    QTest::qWait(20); // late window events must not repeat it
    EXPECT_EQ(resumed, 1);
    EXPECT_TRUE(states.contains(AppLifecycleState::hidden));
}

TEST(DesktopServicesTest, ClipboardIsTheApplicationClipboard) {
    QtClipboard clipboard;
    clipboard.setText(QStringLiteral("ID 12345"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("ID 12345"));
    QGuiApplication::clipboard()->setText(QStringLiteral("from elsewhere"));
    EXPECT_EQ(clipboard.text(), QStringLiteral("from elsewhere"));
}

// The chooser is awaited, not exec()'d: the event loop keeps running, the
// user's choice comes back as the path, a cancel as nothing.
TEST(DesktopServicesTest, FilePickerAnswersTheChoiceOrNothing) {
    QWidget window;
    window.show();
    QtFilePicker picker(&window);
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    ASSERT_TRUE(QDir().mkpath(documents));
    const QString target = QDir(documents).filePath(QStringLiteral("promotion_qr_code.png"));

    QString suggested;
    QTimer::singleShot(50ms, [&] {
        QFileDialog* dialog = openFileDialog();
        if (!dialog) {
            return;
        }
        suggested = dialog->selectedFiles().value(0);
        QMetaObject::invokeMethod(dialog, "accept"); // protected in QFileDialog
    });
    const auto saved = test::runTask(
        picker.pickSaveFile(QStringLiteral("Save"), QStringLiteral("promotion_qr_code.png"), {"PNG (*.png)"}),
        10s);
    EXPECT_EQ(QFileInfo(suggested), QFileInfo(target));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(QFileInfo(*saved), QFileInfo(target));

    QTimer::singleShot(50ms, [&] {
        if (QFileDialog* dialog = openFileDialog()) {
            dialog->reject();
        }
    });
    EXPECT_EQ(test::runTask(picker.pickImage(QStringLiteral("Avatar")), 10s), std::nullopt);

    // A chooser whose window goes away answers nothing instead of hanging.
    auto* owner = new QWidget;
    owner->show();
    QtFilePicker orphan(owner);
    QTimer::singleShot(50ms, [owner] { delete owner; });
    EXPECT_EQ(test::runTask(orphan.pickImage(QStringLiteral("Avatar")), 10s), std::nullopt);
}
