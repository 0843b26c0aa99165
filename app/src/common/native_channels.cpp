/*
 * Connects the channel registry to the desktop: proxy calls from the client go to a SystemProxy,
 * and window events go back to the client. A proxy call is checked on the calling thread, run on a
 * one-thread pool, and its result is posted to the application's thread, where the waiting
 * coroutine answers or throws. Separately, a recovery step run at start uses the same options to
 * find the proxy settings saved by an earlier run. Both paths depend on the saved-settings path
 * and desktop name being the same in each run.
 */
#include "common/native_channels.h"

#include "async/future.h"
#include "async/worker.h"
#include "common/app_path.h"
#include "common/system_proxy.h"
#include "common/window_ext_native.h"
#include "log/logger.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QThreadPool>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>

namespace nuvora {

namespace {

using namespace std::chrono_literals;

// Each desktop tool call has its own limit; this bounds the whole call.
constexpr auto proxyCallLimit = 60s;

// Windows paths are wide text; elsewhere encodeName gives the bytes that Qt itself uses for file
// names, so both sides name the same file.
std::filesystem::path toPath(const QString& path) {
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

SystemProxyOptions systemProxyOptions(const NativeChannelOptions& options) {
    return {options.savedProxySettingsPath.isEmpty() ? std::filesystem::path()
                                                     : toPath(options.savedProxySettingsPath),
            options.desktop.toStdString()};
}

// Runs `work` on `pool` and answers its result on the UI thread.
template <typename T>
QCoro::Task<T> runOn(QThreadPool& pool, std::function<T()> work) {
    // The completer is copied into the pool's work and from there into the posted call, so all
    // copies must complete the one future awaited below.
    Completer<T> slot;
    pool.start([slot, work = std::move(work)]() mutable {
        T value = work();
        // The application object is the context, so the completion runs in its thread and not on
        // the pool.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [slot, value = std::move(value)]() mutable { slot.complete(value); }, Qt::QueuedConnection);
    });
    // The limit counts from here, so time spent queued behind an earlier call is included. It ends
    // the wait, not the work: a running call still occupies its pool thread.
    return withTimeout<T>(slot.future(), proxyCallLimit, {});
}

// The native half of "proxy".
class ProxyHalf final {
public:
    explicit ProxyHalf(SystemProxyOptions options)
        : _proxy(makeSystemProxy(std::move(options))) {
        // One thread: the calls are applied in the order they came.
        _pool.setMaxThreadCount(1);
    }
    ProxyHalf(const ProxyHalf&) = delete;
    ProxyHalf& operator=(const ProxyHalf&) = delete;
    // Blocks until running and queued calls are through, so no proxy change is still under way
    // once the half is gone.
    ~ProxyHalf() { _pool.waitForDone(); }

    // Arguments are checked before any work is queued, so a malformed call leaves the proxy
    // untouched. Being a coroutine, it hands each throw to whoever awaits the task.
    QCoro::Task<Json> handle(MethodCall call) {
        std::function<NativeStatus()> work;
        if (call.method == QLatin1StringView("StartProxy")) {
            const Json& arguments = call.arguments;
            // The order matters: the value must be an object before its keys are looked up, and a
            // key must be present before it is read.
            const bool valid = arguments.is_object() && arguments.contains("port") &&
                               arguments["port"].is_number_integer() && arguments.contains("bypassDomain") &&
                               arguments["bypassDomain"].is_array();
            // Read as 64 bits so that the range check sees the real number: 65616 is refused,
            // whereas cut to 16 bits it would pass as port 80.
            const std::int64_t port = valid ? arguments["port"].get<std::int64_t>() : 0;
            std::vector<std::string> bypass;
            // Malformed arguments give an empty list here and fall through to the general error
            // below. With valid shapes, a pattern that is no text is reported before a port out of
            // range.
            for (const Json& pattern : valid ? arguments["bypassDomain"] : Json::array()) {
                if (!pattern.is_string())
                    throw ChannelError(ChannelError::Kind::failed, "proxy", call.method,
                                       "bypassDomain holds a value that is no text");
                bypass.push_back(pattern.get<std::string>());
            }
            if (!valid || port < 1 || port > 65535)
                throw ChannelError(ChannelError::Kind::failed, "proxy", call.method,
                                   "expects {port: 1-65535, bypassDomain: [texts]}");
            // The work owns its patterns and a share of the proxy, as it runs later on another
            // thread when this call's arguments may be gone.
            work = [proxy = _proxy, port, bypass = std::move(bypass)] {
                return proxy->start(std::uint16_t(port), bypass);
            };
        } else if (call.method == QLatin1StringView("StopProxy")) {
            work = [proxy = _proxy] { return proxy->stop(); };
        } else {
            throw ChannelError(ChannelError::Kind::notImplemented, "proxy", call.method);
        }
        const NativeStatus status = co_await runOn<NativeStatus>(_pool, std::move(work));
        // The reason is logged here and also thrown, so the log has it even if the caller ignores
        // the error.
        if (!status.ok()) {
            const QString why = QString::fromStdString(status.error);
            logger().warning(QStringLiteral("[SystemProxy] ") + call.method + QStringLiteral(" failed"), why);
            throw ChannelError(ChannelError::Kind::failed, "proxy", call.method, why);
        }
        co_return Json(true);
    }

private:
    std::shared_ptr<SystemProxy> _proxy;
    QThreadPool _pool;
};

} // namespace

NativeChannelOptions defaultNativeChannelOptions() {
    // Without a home folder the path stays empty, which makes restoreSystemProxyAfterCrash return
    // at once.
    const QString home = appPath().homeDirPath();
    return {home.isEmpty() ? QString() : home + QStringLiteral("/system_proxy_saved"),
            qEnvironmentVariable("XDG_CURRENT_DESKTOP")};
}

void registerNativeChannels(ChannelRegistry& registry, NativeChannelOptions options) {
    auto proxy = std::make_shared<ProxyHalf>(systemProxyOptions(options));
    // The handler holds a plain pointer; the keep() below gives the registry the ownership that
    // keeps it valid. The pointer has to be taken before `proxy` is moved away.
    registry.setNativeHandler(QStringLiteral("proxy"), [half = proxy.get()](MethodCall call) {
        return half->handle(std::move(call));
    });
    registry.keep(std::move(proxy));

    // Native to client: sent without waiting for the client's work.
    std::shared_ptr<WindowExtNative> windowExt = startWindowExtNative([&registry](const std::string& method) {
        MethodCall call{QString::fromStdString(method), nullptr};
        detached(registry.callClient(QStringLiteral("window_ext"), std::move(call)));
    });
    registry.keep(std::move(windowExt));
}

// The options are taken by value because a coroutine's reference parameters could dangle once it
// suspends.
QCoro::Task<> restoreSystemProxyAfterCrash(NativeChannelOptions options) {
    // Nothing saved is the usual case: no thread for it.
    if (options.savedProxySettingsPath.isEmpty() || !QFile::exists(options.savedProxySettingsPath))
        co_return;
    std::shared_ptr<SystemProxy> proxy = makeSystemProxy(systemProxyOptions(options));
    using Outcome = SystemProxy::RecoveryOutcome;
    std::function<Outcome()> work = [proxy] { return proxy->recoverAfterCrash(); };
    Outcome outcome;
    try {
        // Awaited off the calling thread, with the same limit as a proxy call. An exception ends
        // the recovery with a warning instead of reaching start-up.
        outcome = co_await runInWorker<Outcome>(std::move(work), proxyCallLimit);
    } catch (const std::exception& e) {
        logger().warning(QStringLiteral("[SystemProxy] recovery did not finish"),
                         QString::fromUtf8(e.what()));
        co_return;
    }
    // Only a failure is a warning; keeping a proxy that the user has changed since is an expected
    // result.
    switch (outcome.what) {
    case SystemProxy::Recovery::nothingSaved:
        break;
    case SystemProxy::Recovery::restored:
        logger().info(
            QStringLiteral("[SystemProxy] the last run left our proxy set; the user's settings are back"));
        break;
    case SystemProxy::Recovery::keptUserChange:
        logger().info(
            QStringLiteral("[SystemProxy] the proxy was changed since the last run; kept as it is"));
        break;
    case SystemProxy::Recovery::failed:
        logger().warning(QStringLiteral("[SystemProxy] cannot restore the user's proxy settings"),
                         QString::fromStdString(outcome.error));
        break;
    }
}

} // namespace nuvora
