/*
 * Assembles the running application around a window it is given and takes it apart again. The
 * constructor makes the controller first, then the window's view, then the managers that call the
 * controller, and hands the controller a shell leading back to these pieces before it opens the
 * first page. `Parts` holds everything they share, and the destructor drops the managers before
 * the objects they use. `start` queues the controller's start-up, and the end of the event loop
 * waits for `dispose`. Both periodic refreshes are single waits that arm their own successor.
 */
#include "application/my_app.h"

#include "async/future.h"
#include "clash/clash_core.h"
#include "common/app_lifecycle.h"
#include "common/clock.h"
#include "common/connectivity.h"
#include "common/link_manager.h"
#include "common/render.h"
#include "common/tray.h"
#include "common/url_opener.h"
#include "common/window.h"
#include "controller/app_controller.h"
#include "controller/shell.h"
#include "l10n/locale_resolver.h"
#include "manager/app_state_manager.h"
#include "manager/clash_manager.h"
#include "manager/connectivity_manager.h"
#include "manager/message_host.h"
#include "manager/proxy_manager.h"
#include "manager/tray_manager.h"
#include "manager/vpn_manager.h"
#include "manager/window_manager.h"
#include "providers/reactive.h"
#include "route/routes.h"
#include "state/detection_state.h"
#include "state/global_state.h"
#include "widgets/back_handler.h"
#include "widgets/canvas_frame.h"
#include "widgets/desktop_services.h"
#include "widgets/dialog_host.h"
#include "widgets/message_overlay.h"
#include "widgets/overlay_host.h"
#include "widgets/qt_window_host.h"
#include "widgets/router.h"
#include "widgets/router_navigator.h"
#include "widgets/system_tray_host.h"
#include "widgets/theme.h"
#include "widgets/toast.h"
#include "widgets/ui_context.h"
#include "widgets/window_header.h"

#include <QApplication>
#include <QEvent>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace nuvora {

namespace {

// The controller's window slot over the process-wide window.
class WindowShell final : public ShellWindow {
public:
    void show() override { window().show(); }
    void hide() override { window().hide(); }
};

} // namespace

struct MyApp::Parts {
    // An injected clock or opener is held by reference, so it has to outlive this object. Both are
    // picked from the parameter before it is moved into the member of the same name, which is
    // declared after them.
    Parts(ProviderContainer& ref, QWidget* window, Dependencies dependencies)
        : ref(ref)
        , window(window)
        , clock(dependencies.clock ? *dependencies.clock : systemClock())
        , opener(dependencies.urlOpener ? *dependencies.urlOpener : desktopOpener)
        , checkedOpener(opener)
        , routes(checkedOpener)
        , lifecycle(clock)
        , dependencies(std::move(dependencies)) {
        // `this->` matters here: the plain name is the parameter, whose contents have already been
        // moved away. Once this has run, `core` can be called without testing for an empty
        // function.
        if (!this->dependencies.core)
            this->dependencies.core = []() -> ClashCore& { return clashCore(); };
    }

    ProviderContainer& ref;
    QPointer<QWidget> window;
    Clock& clock;
    QtUrlOpener desktopOpener;
    UrlOpener& opener;
    // Built from `opener`, and `routes` is built from this one in turn, so the three declarations
    // have to stay in this order.
    SchemeCheckedUrlOpener checkedOpener;
    Routes routes;
    AppLifecycle lifecycle;
    InterfaceConnectivity connectivity;
    Dependencies dependencies;

    std::unique_ptr<AppController> controller;
    std::unique_ptr<QtWindowHost> host;
    QtScreenList screens;
    WindowShell windowShell;

    // The view, owned by the window's widget tree.
    QPointer<QWidget> canvas;
    QPointer<Router> router;
    QPointer<OverlayHost> overlays;
    QPointer<MessageOverlay> messageOverlay;
    std::unique_ptr<ToastHelper> toasts;
    std::unique_ptr<CommonDialogHost> dialogs;
    std::unique_ptr<RouterNavigator> navigator;
    std::unique_ptr<AppLifecycleWatcher> lifecycleWatcher;
    std::unique_ptr<WidgetRenderSurface> surface;
    MessageHost messages;

    // Outermost first, as they wrap the application.
    std::unique_ptr<WindowManager> windowManager;
    std::unique_ptr<TrayManager> trayManager;
    std::unique_ptr<ProxyManager> proxyManager;
    std::unique_ptr<AppStateManager> appStateManager;
    std::unique_ptr<ClashManager> clashManager;
    std::unique_ptr<ConnectivityManager> connectivityManager;
    std::unique_ptr<VpnManager> vpnManager;

    // Each holds the current wait of its refresh; arming again replaces it.
    std::unique_ptr<ClockTimer> groupTimer;
    std::unique_ptr<ClockTimer> profileTimer;
    // Set by the first `start` and not cleared again, so later calls do nothing.
    bool starting = false;
    bool disposing = false;
};

MyApp::MyApp(ProviderContainer& ref, QWidget* window)
    : MyApp(ref, window, Dependencies{}) {}

MyApp::MyApp(ProviderContainer& ref, QWidget* window, Dependencies dependencies)
    : _parts(std::make_unique<Parts>(ref, window, std::move(dependencies))) {
    Parts& p = *_parts;
    armGroupRefresh();
    armProfileRefresh();

    p.controller = std::make_unique<AppController>(ref);
    // The global state and the UI context get plain pointers to objects owned here; the destructor
    // has to take them back.
    globalState().setAppController(p.controller.get());
    uiContext() = UiContext{&ref, p.controller.get()};
    QApplication::setPalette(Theme::palette());

    // The window service over the runner's window, placed from the saved
    // geometry before anything is drawn.
    p.host = std::make_unique<QtWindowHost>(window);
    std::function<bool()> trayAvailable = p.dependencies.trayAvailable;
    if (!trayAvailable)
        trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    setUpWindow(*p.host, p.screens, trayAvailable);
    window->setWindowTitle(QStringLiteral("Nuvora"));
    // The start size before the placement, which centres by the current size
    // (the runner opens its window larger).
    window->setMinimumSize(Window::minimumSize);
    window->resize(Window::size);
    nuvora::window().init(globalState().config().windowProps);

    // The design canvas: pages, then the notices above them and the overlay
    // layers above those.
    auto* canvas = new QWidget;
    canvas->setObjectName(QStringLiteral("canvas"));
    auto* canvasLayout = new QVBoxLayout(canvas);
    canvasLayout->setContentsMargins(0, 0, 0, 0);
    auto* router = new Router(p.routes.factory());
    canvasLayout->addWidget(router);
    p.canvas = canvas;
    p.router = router;
    p.overlays = new OverlayHost(canvas);
    new BackHandler(canvas, router, p.overlays);
    p.messageOverlay = new MessageOverlay(canvas);
    // Notices reach the view through this signal alone. Qt drops the connection when the overlay
    // is destroyed, so `messages` may outlive it.
    QObject::connect(&p.messages, &MessageHost::messagesChanged, p.messageOverlay,
                     &MessageOverlay::setMessages);
    p.toasts = std::make_unique<ToastHelper>(p.overlays);
    p.dialogs = std::make_unique<CommonDialogHost>(p.overlays);
    p.navigator = std::make_unique<RouterNavigator>(router);
    globalState().setDialogHost(p.dialogs.get());
    globalState().setMessageManager(&p.messages);

    auto* frame = new CanvasFrame;
    frame->setCanvas(canvas);
    auto* root =
        new WindowHeaderContainer(*p.host, frame, backOrExit(*p.controller), QStringLiteral("Nuvora"));
    auto* windowLayout = new QVBoxLayout(window);
    windowLayout->setContentsMargins(0, 0, 0, 0);
    // Adding the root to this layout makes the window its parent, which is how the destructor
    // finds it among the window's direct children.
    windowLayout->addWidget(root);
    p.surface = std::make_unique<WidgetRenderSurface>(root);
    render().setSurface(p.surface.get());
    p.lifecycleWatcher = std::make_unique<AppLifecycleWatcher>(p.lifecycle, window);
    // Brings the window's locale changes to `eventFilter`. Qt removes the filter by itself when
    // this object goes.
    window->installEventFilter(this);
    // The event loop ends when the runner's window is destroyed; the shutdown
    // runs before the loop returns, so nothing is left half-saved.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        try {
            // Runs a nested event loop until the coroutine has ended; a plain call would come back
            // at its first suspension and let the process finish too early. Exceptions are caught
            // here because they may not travel through Qt's signal delivery.
            QCoro::waitFor(dispose());
        } catch (...) {
            // The controller's exit has logged the failed step.
        }
    });

    // The wrappers, outermost first.
    AppController& controller = *p.controller;
    p.windowManager = std::make_unique<WindowManager>(ref, controller, *p.host);
    TrayManager::Dependencies trayDependencies;
    // The global render and window objects are looked up when the hook runs, not captured now.
    trayDependencies.renderActive = [] { render().active(); };
    trayDependencies.showWindow = [] { nuvora::window().show(); };
    p.trayManager = std::make_unique<TrayManager>(ref, controller, tray(), std::move(trayDependencies));
    p.proxyManager = std::make_unique<ProxyManager>(ref);
    AppStateManager::Dependencies appStateDependencies;
    appStateDependencies.resumeRender = [] { render().resume(); };
    appStateDependencies.tryStartCheck = [] { detectionState().tryStartCheck(); };
    appStateDependencies.startCheck = [] { detectionState().startCheck(); };
    appStateDependencies.afterNextFrame = [](std::function<void()> fn) {
        render().afterNextFrame(std::move(fn));
    };
    p.appStateManager =
        std::make_unique<AppStateManager>(ref, controller, p.lifecycle, std::move(appStateDependencies));
    p.clashManager = std::make_unique<ClashManager>(ref, controller);
    p.connectivityManager = std::make_unique<ConnectivityManager>(
        p.connectivity, ConnectivityManager::rootReaction(ref, controller, p.dependencies.core));
    p.vpnManager = std::make_unique<VpnManager>(ref);

    // Filled only now because the tray slot comes from the TrayManager and the other slots from
    // the view made above. The controller gets plain pointers into `Parts`, so the destructor
    // hands it an empty shell before they go. `accountUser` comes from the caller and may be null.
    Shell shell;
    shell.window = &p.windowShell;
    shell.tray = &p.trayManager->shellTray();
    shell.toaster = p.toasts.get();
    shell.navigator = p.navigator.get();
    shell.opener = &p.checkedOpener;
    shell.accountUser = p.dependencies.accountUser;
    controller.setShell(shell);

    // Opened last, so the first page finds the shell, the dialog host and the message host in
    // place. The push is not awaited; a failure is logged.
    detached(router->push(QString::fromLatin1(Routes::initialRoute)));
}

// The order is the point here: timers, managers, global pointers, the controller's shell, and then
// the widgets. The controller and the services are still alive while the widgets are deleted, and
// go with `_parts` after this body.
MyApp::~MyApp() {
    Parts& p = *_parts;
    p.groupTimer.reset();
    p.profileTimer.reset();
    // The wrappers stop listening before what they call goes.
    p.vpnManager.reset();
    p.connectivityManager.reset();
    p.clashManager.reset();
    p.appStateManager.reset();
    p.proxyManager.reset();
    p.trayManager.reset();
    p.windowManager.reset();
    // This slot and the dialog, UI context and controller slots below are cleared only while they
    // still point at this object's parts, so a successor that has registered its own keeps them.
    if (globalState().messageManager() == &p.messages)
        globalState().setMessageManager(nullptr);
    if (globalState().dialogHost() == p.dialogs.get())
        globalState().setDialogHost(nullptr);
    render().setSurface(nullptr);
    if (uiContext().controller == p.controller.get())
        uiContext() = UiContext{};
    if (globalState().appController() == p.controller.get())
        globalState().setAppController(nullptr);
    p.controller->setShell(Shell{});
    p.lifecycleWatcher.reset();
    // The view goes with the window, before the services it uses.
    delete p.window->layout();
    // Deleting a layout leaves its widgets alive, so they are deleted here. Direct children are
    // enough, as each takes its own descendants along. This covers every child widget of the
    // window, including one added by other code.
    qDeleteAll(p.window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

AppController& MyApp::controller() const {
    return *_parts->controller;
}

// Answers null once the widget has been destroyed, because the view is held through QPointer; the
// same goes for `canvas`.
Router* MyApp::router() const {
    return _parts->router;
}

QWidget* MyApp::canvas() const {
    return _parts->canvas;
}

void MyApp::start() {
    if (_parts->starting)
        return;
    _parts->starting = true;
    // A zero delay runs this on a later turn of the event loop, so the caller can still connect to
    // `started`. With `this` as context, the call is dropped if the object goes first.
    QTimer::singleShot(0, this, [this] {
        // Captures nothing and takes its values as parameters on purpose: parameters are copied
        // into the coroutine's frame, while captures would die with the lambda at the first
        // suspension.
        auto run = [](QPointer<MyApp> self, AppController* controller) -> QCoro::Task<> {
            co_await controller->init();
            // The object may have been destroyed during the wait, and the controller with it, so
            // this test comes before either is touched again. If `init` throws, the link listener
            // is not started and `started` is not emitted.
            if (!self)
                co_return;
            controller->initLink();
            emit self->started();
        };
        detached(run(QPointer<MyApp>(this), _parts->controller.get()));
    });
}

// A second call returns at once, even while the first is still waiting on a step.
QCoro::Task<> MyApp::dispose() {
    Parts& p = *_parts;
    if (p.disposing)
        co_return;
    p.disposing = true;
    // What could bring in new work is stopped before the first wait, since the event loop keeps
    // turning during the steps below.
    linkManager().destroy();
    p.groupTimer.reset();
    p.profileTimer.reset();
    // The steps are awaited one after another, so the preferences are saved only once the engine
    // has gone. A step that throws ends the sequence there.
    co_await p.dependencies.core().destroy();
    AppController* controller = p.controller.get();
    co_await controller->savePreferences();
    co_await controller->handleExit();
}

bool MyApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _parts->window && event->type() == QEvent::LocaleChange)
        loadPreferredLocale();
    // The base answers false, so the window still receives the event itself.
    return QObject::eventFilter(watched, event);
}

// The 20 seconds count from the last refresh, not from a fixed beat: if the wait ends at 20 s and
// the next frame is drawn at 25 s, the groups update at 25 s and the following wait ends at 45 s.
void MyApp::armGroupRefresh() {
    // Waits for a drawn frame, so the refresh pauses while nothing is shown.
    _parts->groupTimer = _parts->clock.startTimer(std::chrono::seconds(groupRefreshSeconds), false, [this] {
        // The frame callback is held by the renderer and may run after this object has gone, so it
        // carries a guarded pointer instead of `this`.
        QPointer<MyApp> self(this);
        render().afterNextFrame([self] {
            if (!self)
                return;
            self->_parts->controller->updateGroupsDebounce();
            self->armGroupRefresh();
        });
    });
}

// Waiting for the update before arming again keeps two runs from overlapping: one that takes 90
// seconds puts the next start 1290 seconds after its own.
void MyApp::armProfileRefresh() {
    // The next wait starts once the update has ended, failed or not.
    _parts->profileTimer =
        _parts->clock.startTimer(std::chrono::seconds(profileRefreshSeconds), false, [this] {
            // Parameters instead of captures, for the same reason as in `start`: the frame
            // outlives this lambda.
            auto run = [](QPointer<MyApp> self, AppController* controller) -> QCoro::Task<> {
                co_await controller->autoUpdateProfiles();
                if (self)
                    self->armProfileRefresh();
            };
            detached(run(QPointer<MyApp>(this), _parts->controller.get()));
        });
}

} // namespace nuvora
