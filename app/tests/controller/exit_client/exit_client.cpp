// A whole client process for the exit tests: the real controller over the
// real engine, a settings file and a helper that accepts and never answers.
//   controller_exit_client <settings file> [block]
// Prints "engine <pid>" once the engine is connected, then reads one line from
// its standard input and begins the exit, printing "exiting <steady-clock ns>"
// first. "block" then keeps the event loop busy for ten seconds, so nothing of
// the exit after its first wait can run. The main window's close (the end of
// the normal exit) prints "closed".
#include "clash/clash_core.h"
#include "clash/clash_message.h"
#include "clash/clash_service.h"
#include "common/debouncer.h"
#include "common/request.h"
#include "common/system.h"
#include "controller/app_controller.h"
#include "log/common_print.h"
#include "log/logger.h"
#include "providers/settings_providers.h"
#include "proxy/system_proxy_plugin.h"
#include "state/global_state.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"
#include "support/private_network.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTcpServer>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <unistd.h>

namespace {

using namespace nuvora;

class PrintingWindow final : public MainWindowControl {
public:
    void close() override {
        std::printf("closed\n");
        std::fflush(stdout);
    }
    void hide() override {}
};

class QuietProxy final : public ProxyPlatform {
public:
    QuietProxy()
        : ProxyPlatform(verificationToken()) {}
    QCoro::Task<std::optional<bool>> startProxy(int, QStringList) override { co_return true; }
    QCoro::Task<std::optional<bool>> stopProxy() override { co_return true; }
};

} // namespace

int main(int argc, char** argv) {
    if (!nuvora::test::enterPrivateNetwork())
        return 3;
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString settingsPath = args.value(1);
    const bool block = args.value(2) == QLatin1String("block");

    // The helper: takes every connection and never answers.
    QTcpServer helper;
    if (!helper.listen(QHostAddress::LocalHost, 47890))
        return 4;

    const QString folder = QFileInfo(settingsPath).absolutePath();
    FileLogOutput::Options logOptions;
    logOptions.logsDirectory = folder + QStringLiteral("/logs");
    Logger log(logOptions);
    CommonPrint print;
    ClashMessage messages;
    Request request{Request::Settings{}};
    System system(System::Settings{}, System::Dependencies{request, log, print});
    PrintingWindow window;
    system.setMainWindow(&window);
    ClashService::Settings engine;
    engine.corePath = QStringLiteral(NUVORA_TEST_ENGINE_PATH);
    ClashService service(engine, ClashService::Dependencies{request, system, log, print, messages});
    ClashCore core(service);
    FileSecretStore secrets(folder + QStringLiteral("/secrets"));
    PreferencesStore preferences(settingsPath, secrets);
    GlobalState state(GlobalState::Dependencies{[&]() -> ClashCore& { return core; },
                                                [&]() -> PreferencesStore& { return preferences; },
                                                [&]() -> CommonPrint& { return print; },
                                                {}});
    ProviderContainer container(ProviderContainer::Dependencies{&state, {}, {}});
    Debouncer debouncer;
    AppController::Dependencies dependencies;
    dependencies.core = [&]() -> ClashCore& { return core; };
    dependencies.log = [&]() -> Logger& { return log; };
    dependencies.print = [&]() -> CommonPrint& { return print; };
    dependencies.debouncer = [&]() -> Debouncer& { return debouncer; };
    dependencies.system = [&]() -> System& { return system; };
    dependencies.service = [&]() -> ClashService& { return service; };
    AppController controller(container, std::move(dependencies));
    ProxyPlatform::setInstance(std::make_shared<QuietProxy>());

    // Settings large enough that writing them takes a while.
    auto profiles = container.hold(profilesProvider);
    for (int i = 0; i < 2000; ++i) {
        Profile profile;
        profile.id = QStringLiteral("profile-%1").arg(i);
        profile.label = QStringLiteral("profile %1").arg(i);
        profile.url = QStringLiteral("https://sub.example/%1").arg(i);
        profiles->setProfile(profile);
    }

    QObject::connect(&service, &ClashService::engineConnected, [&] {
        std::printf("engine %lld\n", static_cast<long long>(service.enginePid().value_or(0)));
        std::fflush(stdout);
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        input.setEnabled(false);
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::printf("exiting %lld\n", static_cast<long long>(
                                          std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        std::fflush(stdout);
        detached(controller.handleExit());
        if (block)
            std::this_thread::sleep_for(std::chrono::seconds(10));
    });
    return app.exec();
}
