// Linux: the helper is the systemd unit; installing it is one pkexec call of our install tool.
#include "common/system.h"

#include "async/future.h"
#include "log/common_print.h"
#include "log/logger.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QTimer>

#include <sys/utsname.h>

namespace nuvora {

namespace {

struct CommandOutcome {
    bool finished = false; // started and ended by itself within the limit
    int exitCode = -1;
    QByteArray output;
    QByteArray errorOutput;
    QString failure; // why it did not finish
};

// The end of `process`, a failed start or the limit, whichever comes first: a
// program that cannot be started is known at once, not after the limit. Not a
// coroutine: the completer's only holders are the process's connections, so a
// process deleted meanwhile (at shutdown, with the application) abandons the
// wait instead of leaving the waiting frame suspended for ever.
QCoro::Task<bool> processEnd(QProcess* process, std::chrono::milliseconds limit) {
    Completer<bool> ended;
    QObject::connect(process, &QProcess::finished, process, [ended]() mutable { ended.complete(true); });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [ended](QProcess::ProcessError error) mutable {
                         if (error == QProcess::FailedToStart)
                             ended.complete(false);
                     });
    QTimer::singleShot(limit, process, [ended]() mutable { ended.complete(false); });
    return ended.future();
}

// Runs `program` with `arguments` (no shell) and waits at most `limit` for it.
QCoro::Task<CommandOutcome> runCommand(QString program, QStringList arguments,
                                       std::chrono::milliseconds limit) {
    CommandOutcome outcome;
    // Owned by the application, not by this frame (see processEnd).
    QPointer<QProcess> process = new QProcess(QCoreApplication::instance());
    process->setProgram(program);
    process->setArguments(arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    QCoro::Task<bool> end = processEnd(process, limit);
    process->start(QIODevice::ReadOnly);
    const bool finished = co_await std::move(end);
    if (!process) {
        outcome.failure = QStringLiteral("the application is closing");
        co_return outcome;
    }
    const auto done = qScopeGuard([&process] { process->deleteLater(); });
    if (!finished) {
        if (process->error() == QProcess::FailedToStart) {
            outcome.failure = process->errorString();
            co_return outcome;
        }
        outcome.failure = QStringLiteral("no answer within %1 ms").arg(limit.count());
        process->kill();
        process->waitForFinished(1000);
        co_return outcome;
    }
    outcome.output = process->readAllStandardOutput();
    outcome.errorOutput = process->readAllStandardError();
    if (process->exitStatus() != QProcess::NormalExit) {
        outcome.failure = QStringLiteral("it ended abnormally");
        co_return outcome;
    }
    outcome.finished = true;
    outcome.exitCode = process->exitCode();
    co_return outcome;
}

// The value of `key` in systemctl's "Key=value" lines.
QString property(const QByteArray& output, const QByteArray& key) {
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith(key + '='))
            return QString::fromUtf8(line.mid(key.size() + 1)).trimmed();
    }
    return {};
}

std::optional<KernelVersion> runningKernel() {
    utsname names{};
    if (::uname(&names) != 0)
        return std::nullopt;
    return parseKernelRelease(QString::fromLocal8Bit(names.release));
}

} // namespace

QCoro::Task<System::ManagerState> System::managerState() {
    const QStringList arguments = {QStringLiteral("show"), QStringLiteral("--property=LoadState,ActiveState"),
                                   QString::fromLatin1(serviceUnit)};
    const auto outcome = co_await runCommand(_settings.systemctl, arguments, _settings.queryLimit);
    // No service manager to ask (not started by systemd, no bus): as good as not installed.
    if (!outcome.finished || outcome.exitCode != 0)
        co_return ManagerState::unknown;
    const QString load = property(outcome.output, "LoadState");
    if (load != QLatin1String("loaded"))
        co_return ManagerState::unknown;
    co_return property(outcome.output, "ActiveState") == QLatin1String("active") ? ManagerState::active
                                                                                 : ManagerState::stopped;
}

QCoro::Task<bool> System::install(WindowsHelperServiceStatus current) {
    Q_UNUSED(current); // the tool stops and replaces whatever is installed
    const CommandLine command = installCommand();
    _print.log(QStringLiteral("installing the helper service: %1 %2")
                   .arg(command.program, command.arguments.join(u' ')));
    const auto outcome = co_await runCommand(command.program, command.arguments, _settings.installLimit);
    if (!outcome.finished) {
        _logger.warning(QStringLiteral("the helper service install did not complete"), outcome.failure);
        co_return false;
    }
    switch (outcome.exitCode) {
    case 0:
        co_return true;
    case promptDismissed:
        _logger.info(QStringLiteral("the helper service install was dismissed at the password prompt"));
        co_return false;
    case notAuthorised:
        _logger.warning(QStringLiteral("the helper service install was not authorised, or the install tool "
                                       "is missing (cmake --install as root puts it in /usr/lib/nuvora)"));
        co_return false;
    default:
        _logger.warning(
            QStringLiteral("the helper service install failed with status %1").arg(outcome.exitCode),
            QString::fromLocal8Bit(outcome.errorOutput).trimmed());
        co_return false;
    }
}

int osMajorVersion() {
    const auto kernel = runningKernel();
    return kernel ? kernel->major : 0;
}

QString osVersionText() {
    const KernelVersion kernel = runningKernel().value_or(KernelVersion{});
    return QStringLiteral("%1.%2.%3").arg(kernel.major).arg(kernel.minor).arg(kernel.patch);
}

} // namespace nuvora
