#include "main/main.h"

#include "clash/clash_core.h"
#include "common/single_instance_lock.h"
#include "log/file_log.h"
#include "log/logger.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#ifndef NUVORA_VERSION_NAME
#define NUVORA_VERSION_NAME "0.0.0"
#endif
#ifndef NUVORA_BUILD_NUMBER
#define NUVORA_BUILD_NUMBER "0"
#endif

namespace nuvora {

void main(const QStringList& arguments) {
    Q_UNUSED(arguments);
    _startApp();
}

QCoro::Task<> _startApp() {
    try {
        co_await _prepareApp();
    } catch (const std::exception& e) {
        // Nothing is shown after a failed start-up; the failure is not silent.
        logger().error(QStringLiteral("start-up failed"), QString::fromUtf8(e.what()));
        qCritical("start-up failed: %s", e.what());
        co_return;
    }
    // The root application object is shown here once it exists.
}

QString appVersionText() {
    return QStringLiteral(NUVORA_VERSION_NAME "+" NUVORA_BUILD_NUMBER);
}

QCoro::Task<> _prepareApp() {
    // Before the engine facade is first used: a second start must neither run
    // an engine of its own nor have the helper stop the first client's engine.
    if (!singleInstanceLock().tryLock()) {
        logger().info(QStringLiteral("another instance is running, exiting"));
        // Ended at once, not through exit(): static destructors must not run
        // under whatever is still pending.
        logger().flush();
        std::fflush(nullptr);
        std::_Exit(0);
    }
    fileLogInit();
    // Creates the transport: binds the loopback server and starts the engine;
    // waits only for the bound server.
    co_await clashCore().preload();
    logger().info(QStringLiteral("app run false，版本: ") + appVersionText());
}

} // namespace nuvora
