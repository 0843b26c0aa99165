#pragma once

#include "enum/enums.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

namespace nuvora {

class CommonPrint;
class Logger;
class Request;

// The main window as `System::exit` and `System::back` need it; the window
// registers itself once it exists.
class MainWindowControl {
public:
    virtual ~MainWindowControl() = default;
    // Closes the main window, which ends the process with exit code 0.
    virtual void close() = 0;
    // Hides the main window; the process runs on.
    virtual void hide() = 0;
};

// A program and its arguments, run without a shell.
struct CommandLine {
    QString program;
    QStringList arguments;
    bool operator==(const CommandLine&) const = default;
};

// The questions and commands the client puts to the operating system: its
// version, whether the helper service is usable, installing that service (so
// the engine may run with higher rights), exiting and going to the background.
// Lives on the UI thread; the tools it runs are child processes awaited one
// after another. Linux: the systemd unit, installed by one pkexec call of our
// install tool. Windows: the service-control tool run by an elevated "cmd.exe".
class System final {
    Q_DISABLE_COPY_MOVE(System)

public:
    static constexpr auto serviceUnit = "bramblet-helper.service";
    // Where the build's install rule puts the helper, the install tool and the unit.
    static constexpr auto installFolder = "/usr/lib/nuvora";
    static constexpr auto installToolName = "nuvora-helper-install";
    // pkexec's own statuses: the prompt was dismissed; not authorised, or no such program.
    static constexpr int promptDismissed = 126;
    static constexpr int notAuthorised = 127;

    struct Settings {
        // The service manager's command and the privilege prompt (Linux).
        QString systemctl = QStringLiteral("systemctl");
        QString pkexec = QStringLiteral("pkexec");
        // The install tool, run as root: it must lie in a folder only root can write.
        QString installTool = QStringLiteral("/usr/lib/nuvora/nuvora-helper-install");
        // The limit on a service-manager query.
        std::chrono::milliseconds queryLimit{10000};
        // The limit on the install, the person's time at the prompt included.
        std::chrono::milliseconds installLimit{std::chrono::minutes(5)};
        // How long a newly installed helper may take to answer its ping as expected.
        std::chrono::milliseconds pingLimit{10000};
    };
    // None is owned; each must outlive the System.
    struct Dependencies {
        Request& request; // the helper's ping
        Logger& logger;
        CommonPrint& print;
    };

    System(Settings settings, Dependencies dependencies);

    // The operating system's major version (Linux: the kernel's).
    QCoro::Task<int> version();
    // The same number as decimal text.
    QCoro::Task<QString> versionString();
    // True exactly when `checkService` answers `running`.
    QCoro::Task<bool> checkIsAdmin();
    // `none` when the helper already runs as expected; else `success` when it could be
    // installed and now answers as expected, `error` otherwise.
    QCoro::Task<AuthorizeCode> authorizeCore();
    // `none`: the service manager knows no helper service (or cannot be asked);
    // `running`: it runs and its ping matches; `presence`: any other state, an installed
    // helper that does not match included, so that it is reinstalled.
    QCoro::Task<WindowsHelperServiceStatus> checkService();
    // Installs (or reinstalls) the helper service and starts it; true once it answers its
    // ping as expected. At once true when it already does.
    QCoro::Task<bool> registerService();
    // The one privileged command of the install (Linux): pkexec and the install tool.
    CommandLine installCommand() const;

    // Closes the main window (the process then ends with exit code 0).
    QCoro::Task<> exit();
    // Hides the main window.
    QCoro::Task<> back();
    // The window `exit` and `back` act on; null before it exists (they then only log).
    void setMainWindow(MainWindowControl* window) { _window = window; }

private:
    // What the service manager says of the helper service, before any ping.
    enum class ManagerState { unknown, stopped, active };
    QCoro::Task<ManagerState> managerState();
    // The platform's privileged install; true when it reports success.
    QCoro::Task<bool> install(WindowsHelperServiceStatus current);
    QCoro::Task<bool> pingMatchesWithin(std::chrono::milliseconds limit);

    Settings _settings;
    Request& _request;
    Logger& _logger;
    CommonPrint& _print;
    MainWindowControl* _window = nullptr;
};

// The process-wide instance, created on first use (on the UI thread) with the
// process-wide helper client and logs.
System& system();

// The operating system's major version, read once per call (Linux: the kernel's,
// 0 when it cannot be read).
int osMajorVersion();
// The full version as "major.minor.patch" (Linux: the kernel's), which the account
// client sends as "Os-Version".
QString osVersionText();

// A kernel release text such as "6.1.0-18-amd64" read as its major, minor and patch
// numbers; missing parts are 0, nothing when it does not begin with a number.
struct KernelVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    bool operator==(const KernelVersion&) const = default;
};
std::optional<KernelVersion> parseKernelRelease(const QString& release);

} // namespace nuvora
