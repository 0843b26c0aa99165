// A stand-in client for the tests that need a whole client process: it starts
// the engine (or runs the start-up sequence), reports, and waits to be killed.
//   clash_test_client engine [<engine path>]  -> prints "engine <pid>" once connected
//   clash_test_client prepare                 -> prints "ready <port>" after start-up
//   clash_test_client geo                     -> seeds the geodata, prints "seeded"
//   clash_test_client main [path-first|logger-first|print-links] [<arguments>...]
//                                              -> runs the library's entry
// It runs in a network namespace of its own, where nothing listens on the
// helper's fixed port: the engine is always started directly, and no run meets
// a helper service or another run.
#include "async/future.h"
#include "clash/clash_core.h"
#include "clash/clash_message.h"
#include "clash/clash_service.h"
#include "common/app_path.h"
#include "common/link_manager.h"
#include "common/request.h"
#include "common/system.h"
#include "log/common_print.h"
#include "log/logger.h"
#include "main/main.h"
#include "state/global_state.h"
#include "support/private_network.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {

// Once the controller listens for links, each one arrives as its confirmation
// dialog: the link is printed as before, and the dialog refused.
class LinkPrinter final : public nuvora::DialogHost {
public:
    QCoro::Task<std::optional<QVariant>> show(nuvora::DialogContent content) override {
        if (content.message.size() == 3) {
            std::printf("link %s\n", content.message[1].text.trimmed().toUtf8().constData());
            std::fflush(stdout);
        }
        co_return QVariant(false);
    }
};

QCoro::Task<> prepare() {
    co_await nuvora::_prepareApp();
    std::printf("ready %u\n", unsigned(nuvora::clashService().port()));
    std::fflush(stdout);
}

QCoro::Task<> seed() {
    try {
        co_await nuvora::ClashCore::initGeo();
        std::printf("seeded\n");
    } catch (const nuvora::GeoDataError& e) {
        std::printf("home error: %s\n", e.what());
    }
    std::fflush(stdout);
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

} // namespace

int main(int argc, char** argv) {
    if (!nuvora::test::enterPrivateNetwork())
        return 3;
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (mode == QLatin1String("main")) {
        // The library's own entry. "path-first" or "logger-first" resolves that
        // too early, as a misordered start-up would.
        if (args.value(2) == QLatin1String("path-first"))
            nuvora::appPath();
        if (args.value(2) == QLatin1String("logger-first"))
            nuvora::logger();
        // "print-links": prints "link <url>" for each profile URL a deep link brings.
        if (args.value(2) == QLatin1String("print-links")) {
            nuvora::globalState().setDialogHost(new LinkPrinter);
            nuvora::linkManager().initAppLinksListen([](const QString& url) {
                std::printf("link %s\n", url.toUtf8().constData());
                std::fflush(stdout);
            });
        }
        nuvora::main(args.mid(2));
        return app.exec();
    }
    // As the entry does, before anything else.
    nuvora::setUpAppIdentityOrExit();
    if (mode == QLatin1String("engine")) {
        nuvora::ClashService::Settings settings;
        settings.corePath = args.value(2).isEmpty() ? nuvora::appPath().corePath() : args.value(2);
        auto* service =
            new nuvora::ClashService(settings, {nuvora::request(), nuvora::system(), nuvora::logger(),
                                                nuvora::commonPrint(), nuvora::clashMessage()});
        QObject::connect(service, &nuvora::ClashService::engineConnected, [service] {
            std::printf("engine %lld\n", static_cast<long long>(service->enginePid().value_or(0)));
            std::fflush(stdout);
        });
        if (!args.value(2).isEmpty()) {
            QTimer::singleShot(200, [service] {
                std::printf("engine %lld\n", static_cast<long long>(service->enginePid().value_or(0)));
                std::fflush(stdout);
            });
        }
    } else if (mode == QLatin1String("prepare")) {
        nuvora::detached(prepare());
    } else if (mode == QLatin1String("geo")) {
        nuvora::detached(seed());
    } else {
        std::fprintf(stderr, "usage: clash_test_client engine [<engine path>] | prepare | geo | main "
                             "[path-first|logger-first|print-links]\n");
        return 2;
    }
    return app.exec();
}
