/*
 * Implements the desktop services on top of Qt and keeps one process-wide set of them. A screen
 * reaches that set through desktopServices(), whose pointers lead to members of a single Defaults
 * object built on first use. File choices are coroutines: a picker configures a dialog, and
 * runDialog turns its signals into an awaited answer. The lifecycle is pushed instead:
 * AppLifecycleWatcher recomputes its state on application and window events and writes it into the
 * shared AppLifecycle. watchMainWindow ties both the watcher and the file picker to the shell's
 * window.
 */
#include "widgets/desktop_services.h"

#include "async/future.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QStandardPaths>

namespace nuvora {

// A scheme is required on top of validity, because a relative reference such as "notes.txt" is a
// valid QUrl that names no handler.
bool QtUrlOpener::canOpen(const QUrl& url) const {
    return url.isValid() && !url.scheme().isEmpty();
}

bool QtUrlOpener::open(const QUrl& url, UrlOpenMode) {
    return QDesktopServices::openUrl(url);
}

QString QtClipboard::text() const {
    return QGuiApplication::clipboard()->text();
}

void QtClipboard::setText(const QString& text) {
    QGuiApplication::clipboard()->setText(text);
}

namespace {

// GCC 12 with the sanitizers takes the payload of a disengaged optional<QString>
// moved into the completer for uninitialised; it is never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Opens the dialog and answers its choice; a dialog destroyed with its parent
// answers nothing.
QCoro::Task<std::optional<QString>> runDialog(QFileDialog* dialog) {
    // The handlers below hold copies of this completer, and the future taken from it at the end is
    // what the coroutine waits on.
    Completer<std::optional<QString>> choice;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // An accepted dialog with an empty selection counts as a cancel, so a caller gets either a
    // path or nothing.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, choice](int result) mutable {
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty()) {
            choice.complete(files.constFirst());
        } else {
            choice.complete(std::nullopt);
        }
    });
    // Covers a dialog that dies without finishing, which would otherwise leave the caller waiting.
    // WA_DeleteOnClose means this also runs after a normal finish, so the code relies on the first
    // answer standing. Only the completer is captured, since the file dialog part is already gone
    // when destroyed is emitted.
    QObject::connect(dialog, &QObject::destroyed, [choice]() mutable { choice.complete(std::nullopt); });
    // open() returns at once and the choice arrives later through the event loop, so the UI keeps
    // running meanwhile.
    dialog->open();
    auto chosen = choice.future();
    co_return co_await std::move(chosen);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace

QCoro::Task<std::optional<QString>> QtFilePicker::pickOpenFile(QString title, QStringList nameFilters) {
    auto* dialog = new QFileDialog(_parent, title);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilters(nameFilters);
    return runDialog(dialog);
}

QCoro::Task<std::optional<QString>> QtFilePicker::pickSaveFile(QString title, QString suggestedName,
                                                               QStringList nameFilters) {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    auto* dialog = new QFileDialog(_parent, title, documents);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilters(nameFilters);
    // The name is preselected inside the documents folder given to the constructor; the user can
    // still change both.
    dialog->selectFile(suggestedName);
    return runDialog(dialog);
}

AppLifecycleWatcher::AppLifecycleWatcher(AppLifecycle& lifecycle, QWidget* window, QObject* parent)
    : QObject(parent)
    , _lifecycle(lifecycle)
    , _window(window) {
    // qApp outlives the watcher, but having this as receiver ends the connection when
    // watchMainWindow replaces the watcher.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &AppLifecycleWatcher::update);
    if (window) {
        window->installEventFilter(this);
    }
    update();
}

// The window is asked first and overrides the application: a minimised window gives hidden even
// while Qt reports the application active. With no window, or one already destroyed, the
// application state alone decides.
AppLifecycleState AppLifecycleWatcher::current() const {
    if (_window && (!_window->isVisible() || _window->isMinimized())) {
        return AppLifecycleState::hidden;
    }
    switch (QGuiApplication::applicationState()) {
    case Qt::ApplicationActive:
        return AppLifecycleState::resumed;
    case Qt::ApplicationInactive:
        return AppLifecycleState::inactive;
    case Qt::ApplicationHidden:
        return AppLifecycleState::hidden;
    case Qt::ApplicationSuspended:
        return AppLifecycleState::paused;
    }
    return AppLifecycleState::inactive;
}

// Only observes. The base class returns false, so the window still receives the events that
// trigger an update.
bool AppLifecycleWatcher::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::WindowStateChange:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
        update();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void AppLifecycleWatcher::update() {
    // Before the first window is shown the application has not started yet.
    if (_lifecycle.state() == AppLifecycleState::detached && _window && !_window->isVisible()) {
        return;
    }
    _lifecycle.setState(current());
}

namespace {

// services stores the addresses of its sibling members and opener refers to qtOpener, so an
// instance must stay where it was built and must not be copied. Screens get opener, the
// scheme-checked wrapper, and not qtOpener itself.
struct Defaults {
    QtUrlOpener qtOpener;
    SchemeCheckedUrlOpener opener{qtOpener};
    QtClipboard clipboard;
    QtFilePicker filePicker;
    AppLifecycle lifecycle;
    InterfaceConnectivity connectivity;
    AppLifecycleWatcher* watcher = nullptr;
    DesktopServices services{&opener, &clipboard, &filePicker, &lifecycle, &connectivity, &systemClock()};
};

Defaults& defaults() {
    static Defaults* const d = new Defaults; // never destroyed: screens may outlive main's locals
    return *d;
}

} // namespace

const DesktopServices& desktopServices() {
    return defaults().services;
}

void watchMainWindow(QWidget* window) {
    auto& d = defaults();
    // The previous watcher goes first, so two of them never feed the same lifecycle; on the first
    // call the pointer is null and delete does nothing.
    delete d.watcher;
    d.watcher = new AppLifecycleWatcher(d.lifecycle, window, &d.lifecycle);
    d.filePicker.setParentWindow(window);
}

} // namespace nuvora
