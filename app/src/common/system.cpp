/*
 * Decides whether the helper service is installed and usable, installs it when it is not, and
 * passes close and hide requests to the main window. The service state comes from two steps: the
 * system's service manager says whether it runs, then a ping says whether it is the helper this
 * client expects. Registration goes through the same check, installs, and pings again until a
 * limit passes. The service query and the install are platform code; on Windows they run in a
 * worker.
 */
#include "common/system.h"

#include "common/request.h"
#include "log/common_print.h"
#include "log/logger.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>

#include <QCoro/QCoroTimer>

#ifdef Q_OS_WIN
#include "async/worker.h"
#include "common/app_path.h"
#include "common/system_windows.h"
#endif

namespace nuvora {

using namespace std::chrono_literals;

System::System(Settings settings, Dependencies dependencies)
    : _settings(std::move(settings))
    , _request(dependencies.request)
    , _logger(dependencies.logger)
    , _print(dependencies.print) {}

QCoro::Task<int> System::version() {
    co_return osMajorVersion();
}

QCoro::Task<QString> System::versionString() {
    const int major = co_await version();
    co_return QString::number(major);
}

QCoro::Task<bool> System::checkIsAdmin() {
    // Being admin means here that the helper runs and its ping matches, not that this process has
    // raised rights.
    const WindowsHelperServiceStatus status = co_await checkService();
    co_return status == WindowsHelperServiceStatus::running;
}

QCoro::Task<AuthorizeCode> System::authorizeCore() {
    // Each wait is a statement of its own: GCC 12 mishandles a co_await inside a condition.
    const bool admin = co_await checkIsAdmin();
    if (admin)
        co_return AuthorizeCode::none;
    const bool registered = co_await registerService();
    co_return registered ? AuthorizeCode::success : AuthorizeCode::error;
}

QCoro::Task<WindowsHelperServiceStatus> System::checkService() {
    const ManagerState state = co_await managerState();
    // Only the unknown state is reported as not installed. A stopped service is present, and so is
    // a running one whose ping does not match; a stopped one is not pinged at all.
    if (state == ManagerState::unknown)
        co_return WindowsHelperServiceStatus::none;
    if (state != ManagerState::active)
        co_return WindowsHelperServiceStatus::presence;
    const bool matches = co_await _request.pingHelper();
    co_return matches ? WindowsHelperServiceStatus::running : WindowsHelperServiceStatus::presence;
}

QCoro::Task<bool> System::registerService() {
    const WindowsHelperServiceStatus status = co_await checkService();
    if (status == WindowsHelperServiceStatus::running)
        co_return true;
    // The status goes along so that the install can tell a service that is already there from a
    // missing one.
    const bool installed = co_await install(status);
    if (!installed)
        co_return false;
    // The service may still be starting when the install returns.
    const bool matches = co_await pingMatchesWithin(_settings.pingLimit);
    if (matches) {
        _logger.info(QStringLiteral("the helper service is installed and answers as expected"));
        co_return true;
    }
    // Asked again only to choose the right warning; the result is false either way.
    const ManagerState state = co_await managerState();
    if (state == ManagerState::active)
        _logger.warning(QStringLiteral("the helper service runs but does not answer as this client expects "
                                       "(an older install of it?); the engine is started without it"));
    else
        _logger.warning(QStringLiteral("the helper service was installed but is not running"));
    co_return false;
}

QCoro::Task<bool> System::pingMatchesWithin(std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const bool matches = co_await _request.pingHelper();
        if (matches)
            co_return true;
        // The limit is tested after a ping, so at least one is made even with a limit of 0, and
        // the last one may overrun it. If pings fail at once, a limit of 1000 ms allows about
        // five, 250 ms apart.
        if (clock.elapsed() >= limit.count())
            co_return false;
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(250ms);
        co_await pause;
    }
}

CommandLine System::installCommand() const {
    return {_settings.pkexec, {_settings.installTool}};
}

QCoro::Task<> System::exit() {
    if (!_window) {
        _print.log(QStringLiteral("exit asked before the main window exists"));
        co_return;
    }
    _window->close();
}

QCoro::Task<> System::back() {
    if (!_window) {
        _print.log(QStringLiteral("back asked before the main window exists"));
        co_return;
    }
    _window->hide();
}

System& system() {
    // Never destroyed, like the helper client it uses.
    static System* instance = new System(System::Settings{}, {request(), logger(), commonPrint()});
    return *instance;
}

std::optional<KernelVersion> parseKernelRelease(const QString& release) {
    static const QRegularExpression pattern(QStringLiteral(R"(^(\d+)(?:\.(\d+))?(?:\.(\d+))?)"));
    const auto match = pattern.match(release.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    KernelVersion version;
    bool ok = false;
    // The pattern guarantees digits, so this fails only when the number does not fit an int.
    version.major = match.captured(1).toInt(&ok);
    if (!ok)
        return std::nullopt;
    // A part that is absent is captured as empty text and converts to 0: "6.8.0-45-generic" gives
    // 6, 8, 0 and "6.8" gives the same.
    version.minor = match.captured(2).toInt();
    version.patch = match.captured(3).toInt();
    return version;
}

#ifdef Q_OS_WIN
// The Windows mechanics are plain Win32 (system_win.cpp); here they only run off the UI thread.

QCoro::Task<System::ManagerState> System::managerState() {
    // The last function supplies the result when the limit passes before the query is done.
    const auto query = co_await runInWorker<windows_system::ServiceQuery>(
        [] { return windows_system::queryService(); }, _settings.queryLimit,
        [] { return windows_system::ServiceQuery{}; });
    if (!query.installed)
        co_return ManagerState::unknown;
    co_return query.running ? ManagerState::active : ManagerState::stopped;
}

QCoro::Task<bool> System::install(WindowsHelperServiceStatus current) {
    // Looked up before the worker starts and copied into its function, so the worker does not call
    // appPath itself.
    const std::wstring helperPath = appPath().helperPath().toStdWString();
    // True for a service that is stopped or answers wrongly, as checkService reports both as
    // presence.
    const bool installed = current == WindowsHelperServiceStatus::presence;
    const auto outcome = co_await runInWorker<windows_system::RegisterOutcome>(
        [helperPath, installed] { return windows_system::registerService(installed, helperPath); },
        _settings.installLimit,
        [] {
            // A time-out counts as a failed install, so registerService stops there and does not
            // ping.
            return windows_system::RegisterOutcome{false, L"the install timed out"};
        });
    _print.log(QString::fromStdWString(outcome.log));
    co_return outcome.ok;
}

int osMajorVersion() {
    return windows_system::majorVersion();
}

QString osVersionText() {
    return QString::fromStdString(windows_system::versionText());
}
#endif

} // namespace nuvora
