#include "runner.h"

#include "app_library.h"
#include "host_window.h"
#include "window_platform.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QByteArray>
#include <QPointer>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace nuvora::runner {

namespace {

QtMessageHandler qtHandler = nullptr;
bool openingDisplay = false;

// Qt ends the process with an abort when no platform plug-in can be started
// (no display). That is an ordinary failure to open the window: after Qt's own
// message the process ends with 1.
void startUpMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (qtHandler)
        qtHandler(type, context, message);
    if (type == QtFatalMsg && openingDisplay) {
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

class NativeMessages final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        return eventType == "windows_generic_MSG" && filterNativeMessage(message);
    }
};

// How the main window first appears; the app tells through the host's callbacks.
struct WindowStart {
    QPointer<HostWindow> window;
    bool waitForView = false;
    bool silent = false;

    void show() const {
        if (window && !silent)
            window->showNormal();
    }
};

NuvoraHost hostFor(WindowStart& start) {
    NuvoraHost host{};
    host.window = static_cast<QWidget*>(start.window.data());
    host.context = &start;
    host.waitForView = [](void* context) { static_cast<WindowStart*>(context)->waitForView = true; };
    host.viewReady = [](void* context) { static_cast<const WindowStart*>(context)->show(); };
    host.launchSilently = [](void* context) { static_cast<WindowStart*>(context)->silent = true; };
    return host;
}

} // namespace

int run(int& argc, char** argv, std::vector<std::string> appArguments) {
    qtHandler = qInstallMessageHandler(startUpMessageHandler);
    // Named before anything else: every per-user folder of the app depends on it.
    QCoreApplication::setOrganizationName(QStringLiteral("Nuvora"));
    QCoreApplication::setApplicationName(QStringLiteral("Nuvora"));

    openingDisplay = true;
    QApplication application(argc, argv);
    openingDisplay = false;
    // The app hides the window to the tray; only its destruction ends the run.
    QApplication::setQuitOnLastWindowClosed(false);
    NativeMessages nativeMessages;
    application.installNativeEventFilter(&nativeMessages);

    WindowStart start;
    start.window = new HostWindow;
    QObject::connect(start.window.data(), &QObject::destroyed, &application,
                     [] { QCoreApplication::exit(0); });
    prepareNativeWindow(reinterpret_cast<void*>(start.window->winId()));

    // By its absolute path only: a file of that name in the working folder is
    // never loaded instead.
    const std::optional<AppLibrary> app =
        AppLibrary::open(QCoreApplication::applicationDirPath() + QStringLiteral("/data/app.so"));
    if (!app) {
        delete start.window.data();
        return 1;
    }
    NuvoraHost host = hostFor(start);
    app->registerNativePlugins(&host);
    if (app->runEntry(&host, std::exchange(appArguments, {})) != 0) {
        delete start.window.data();
        return 1;
    }
    if (!start.waitForView)
        start.show();

    const int code = QApplication::exec();
    delete start.window.data();
    return code;
}

} // namespace nuvora::runner
