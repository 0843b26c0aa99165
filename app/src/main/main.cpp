#include "main/main.h"

#include "application/my_app.h"
#include "async/future.h"
#include "clash/clash_core.h"
#include "common/app_identity.h"
#include "common/app_path.h"
#include "common/link_handoff.h"
#include "common/link_manager.h"
#include "common/native_channels.h"
#include "common/request.h"
#include "common/single_instance_lock.h"
#include "common/system.h"
#include "common/url_scheme.h"
#include "controller/app_controller.h"
#include "controller/controller_account_hooks.h"
#include "controller/unsigned_account_user.h"
#include "l10n/locale_resolver.h"
#include "log/file_log.h"
#include "log/logger.h"
#include "network/account_settings.h"
#include "network/api.h"
#include "network/network_instance.h"
#include "providers/account_providers.h"
#include "providers/reactive.h"
#include "state/global_state.h"
#include "state/http_route_source.h"
#include "storage/kv_stores.h"
#include "storage/secret_store_choice.h"
#include "storage/storage_error.h"
#include "storage/store_values.h"

#include <QCoreApplication>
#include <QLockFile>
#include <QSysInfo>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#ifndef NUVORA_VERSION_NAME
#define NUVORA_VERSION_NAME "0.0.0"
#endif
#ifndef NUVORA_BUILD_NUMBER
#define NUVORA_BUILD_NUMBER "0"
#endif

namespace nuvora {

namespace {

// Ends a start-up that cannot go on. Nothing goes to the log, whose folder may
// be what failed; ended at once, not through exit(), since static destructors
// must not run under whatever is still pending.
[[noreturn]] void endStartUp(const QString& why) {
    std::fprintf(stderr, "start-up failed: %s\n", why.toLocal8Bit().constData());
    std::fflush(nullptr);
    std::_Exit(1);
}

// The start-up step under way, named when it fails.
const char* currentStep = "not begun";

// What lives from the end of start-up to the end of the process: the account
// client, the provider container and the controller. Never destroyed, like
// the other process-wide services: work may still be pending at exit.
RunnerWindow& runnerWindow() {
    static RunnerWindow window;
    return window;
}

struct AppRoot {
    UnsignedAccountUser accountUser{logger()};
    ControllerAccountHooks hooks{system()};
    PrivacyGate privacy{kvStores().defaultStore()};
    std::unique_ptr<Network> network;
    std::unique_ptr<API> api;
    std::unique_ptr<ProviderContainer> container;
    std::unique_ptr<AppController> controller; // without a window only
    std::unique_ptr<MyApp> app;
    AppController* current = nullptr;
};

InterceptorContext accountContext(const AccountSettings& settings, AccountHooks& hooks) {
    InterceptorContext context;
    context.hooks = &hooks;
    context.defaultStore = &kvStores().defaultStore();
    context.encryptedStore = &kvStores().encryptedStore();
    context.documentsDirectory = appPath().homeDirPath();
    context.signingSalt = settings.signingSalt;
    context.responseKey = settings.responseKey;
    context.fallbackDeviceId = settings.fallbackDeviceId;
    context.device.deviceId = [] { return QString::fromLatin1(QSysInfo::machineUniqueId()); };
    context.device.osVersion = [] { return osVersionText(); };
    context.device.architecture = [] { return QSysInfo::currentCpuArchitecture(); };
    context.device.appVersion = appVersionText();
    return context;
}

QCoro::Task<> runController(AppController* controller) {
    co_await controller->init();
    controller->initLink();
}

// Whether a running instance holds the lock at `path` (rather than the lock
// file being impossible to make).
bool heldByAnotherInstance(const QString& path) {
    qint64 pid = 0;
    QString host;
    QString application;
    return QLockFile(path).getLockInfo(&pid, &host, &application);
}

} // namespace

void setUpAppIdentityOrExit() {
    if (const auto failure = setUpAppIdentity())
        endStartUp(*failure);
}

void main(const QStringList& arguments) {
    Q_UNUSED(arguments);
    setUpAppIdentityOrExit();
    detached(_startApp());
}

QCoro::Task<> _startApp() {
    try {
        co_await _prepareApp();
    } catch (const std::exception& e) {
        // Nothing is shown after a failed start-up; the failure is not silent.
        const QString why =
            QString::fromUtf8(currentStep) + QStringLiteral(": ") + QString::fromUtf8(e.what());
        logger().error(QStringLiteral("start-up failed"), why);
        logger().flush();
        endStartUp(why);
    }
    _startController();
}

AppController& _startController() {
    static AppRoot* root = nullptr;
    if (root)
        return *root->current;
    root = new AppRoot;
    Network::Settings settings;
    settings.account = buildAccountSettings();
    root->network = std::make_unique<Network>(settings, accountContext(settings.account, root->hooks));
    API::Dependencies client;
    client.network = root->network.get();
    client.hooks = &root->hooks;
    root->api = std::make_unique<API>(std::move(client));
    auto account = std::make_shared<AccountServices>();
    account->api = root->api.get();
    PrivacyGate* privacy = &root->privacy;
    root->container = std::make_unique<ProviderContainer>(ProviderContainer::Dependencies{
        &globalState(), [privacy] { return privacy->canFetchIp(); }, std::move(account)});
    // The public-IP lookups (and the check on top of them) ask the same gate.
    request().setCanFetchIp([privacy] { return privacy->canFetchIp(); });
    if (QWidget* window = runnerWindow().window) {
        // The root object owns the one controller and starts it once its view
        // is built and the event loop has turned.
        MyApp::Dependencies dependencies;
        dependencies.accountUser = &root->accountUser;
        root->app = std::make_unique<MyApp>(*root->container, window, std::move(dependencies));
        root->current = &root->app->controller();
        root->hooks.setController(root->current);
        const bool silent = globalState().config().appSetting.silentLaunch;
        if (!silent && runnerWindow().viewReady)
            QTimer::singleShot(0, window, [ready = runnerWindow().viewReady] { ready(); });
        root->app->start();
        return *root->current;
    }
    root->controller = std::make_unique<AppController>(*root->container);
    root->current = root->controller.get();
    Shell shell;
    shell.accountUser = &root->accountUser;
    root->controller->setShell(shell);
    globalState().setAppController(root->controller.get());
    root->hooks.setController(root->controller.get());
    detached(runController(root->controller.get()));
    return *root->current;
}

void setRunnerWindow(RunnerWindow window) {
    runnerWindow() = std::move(window);
}

QString appVersionText() {
    return QStringLiteral(NUVORA_VERSION_NAME "+" NUVORA_BUILD_NUMBER);
}

QCoro::Task<> _prepareApp() {
    currentStep = "service mode";
    globalState().setServiceMode(false);
    if (!isAppIdentitySet())
        endStartUp(QStringLiteral("start-up began before the application was named"));
    // Before the engine facade is first used: a second start must neither run
    // an engine of its own nor have the helper stop the first client's engine.
    currentStep = "single-instance lock";
    SingleInstanceLock& lock = singleInstanceLock();
    if (lock.path().isEmpty())
        endStartUp(QStringLiteral("the application data folder is unknown"));
    if (!lock.tryLock()) {
        if (!heldByAnotherInstance(lock.path()))
            endStartUp(QStringLiteral("cannot create the lock file ") + lock.path());
        // The links this start was opened with go to the running client.
        if (const QStringList links = linkUris(QCoreApplication::arguments()); !links.isEmpty()) {
            const QString endpoint = linkHandoffEndpoint();
            const bool taken = co_await handOverLinks(endpoint, links, std::chrono::seconds(3));
            if (!taken)
                logger().warning(QStringLiteral("the running instance did not take the links"));
        }
        logger().info(QStringLiteral("another instance is running, exiting"));
        logger().flush();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    // Right after the lock, so a later start can hand its links over.
    if (const auto failure = serveLinkHandoff())
        logger().warning(QStringLiteral("links from later starts cannot be received"), *failure);
    // The key-value stores' folder, before any store is used.
    currentStep = "key-value stores";
    try {
        kvStores().initialize();
    } catch (const StorageError& e) {
        endStartUp(QString::fromUtf8(e.what()));
    }
    // The operating system's major version, for the settings and the window set-up.
    currentStep = "system version";
    [[maybe_unused]] const int systemVersion = co_await system().version();
    currentStep = "file log";
    fileLogInit();
    // Before the engine starts, so no engine of ours runs: a crash of the last
    // run may have left the desktop's proxy pointing at our port.
    currentStep = "system proxy restore";
    co_await restoreSystemProxyAfterCrash();
    // Creates the transport: binds the loopback server and starts the engine;
    // waits only for the bound server.
    currentStep = "engine preload";
    co_await clashCore().preload();
    // The initial application state, the stored settings (the older engine
    // patch moved in) and the first locale load: the stored setting, else the
    // platform's locale. Then the platform's preferred list as the application
    // object would load it.
    currentStep = "settings and locale";
    co_await globalState().initApp(systemVersion);
    // The engine connection's socket errors become notices.
    clashService().setSocketErrorSink([](const QString& text) { globalState().showNotifier(text); });
    loadPreferredLocale();
    // The URL schemes on every start (a failure is logged); with a window its
    // set-up registers them.
    currentStep = "URL schemes";
    if (!runnerWindow().window)
        registerUrlSchemes();
    // From now on every HTTP client chooses its route per request from the global records.
    currentStep = "HTTP route";
    setHttpRouteSource(std::make_shared<GlobalStateRouteSource>(globalState()));
    // The encrypted store, its key from the secure credential store: a key
    // that cannot be had ends start-up, never replaced by a new one.
    currentStep = "encrypted store";
    try {
        co_await kvStores().initializeEncrypted(secretStore());
    } catch (const StorageError& e) {
        logger().error(QStringLiteral("the encrypted store cannot be opened"), QString::fromUtf8(e.what()));
        logger().flush();
        endStartUp(QString::fromUtf8(e.what()));
    }
    currentStep = "package information";
    const PackageInfo package = globalState().packageInfo();
    logger().info(QStringLiteral("app run false，版本: ") + package.versionName + u'+' + package.buildNumber);
    currentStep = "done";
}

} // namespace nuvora
