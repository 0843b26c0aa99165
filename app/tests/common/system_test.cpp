// The service decisions and the install against stand-in systemctl and pkexec scripts (real
// child processes) and a loopback helper; the pure parts of the Windows service control.
#include "common/request.h"
#include "common/system.h"
#include "common/system_windows.h"
#include "log/common_print.h"
#include "log/logger.h"
#include "support/loopback_http.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/utsname.h>

#include <memory>
#include <vector>

using namespace std::chrono_literals;
using nuvora::test::closedPort;
using nuvora::test::LoopbackHttpServer;
using nuvora::test::runTask;
using nuvora::test::TempEnv;

namespace nuvora {
namespace {

// The fixture's helper gives this as its ping reply, and clients made without another value expect
// it.
const QString digest = QStringLiteral("8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4");

// systemctl's answer for each state of the unit.
const QByteArray notInstalled = "LoadState=not-found\nActiveState=inactive\n";
// The unit is known to systemd but not running, which separates "installed" from both "not
// installed" and "running".
const QByteArray stopped = "LoadState=loaded\nActiveState=inactive\n";
const QByteArray active = "LoadState=loaded\nActiveState=active\n";

// A stand-in command that notes its arguments (one a line) in `<name>.args`, prints
// `<name>.out` and exits with the status in `<name>.status` (0 without one).
const QByteArray standIn = R"sh(#!/bin/sh
dir=$(dirname "$0")
name=$(basename "$0")
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/$name.args"
[ -e "$dir/$name.out" ] && cat "$dir/$name.out"
[ -e "$dir/$name.status" ] && exit "$(cat "$dir/$name.status")"
exit 0
)sh";

// Gives each test private systemctl and pkexec scripts in the temporary directory and a loopback
// helper that answers with the digest. A test sets the scene by writing the files the scripts
// read, calls make() for a System wired to them, and afterwards reads the recorded arguments or
// the log. Changes to `settings` have to be made before make(), which passes them to the new
// System.
class SystemTest : public testing::Test {
protected:
    SystemTest() {
        writeFile(QStringLiteral("systemctl"), standIn, true);
        writeFile(QStringLiteral("pkexec"), standIn, true);
        helper.answer("/ping", {200, digest.toUtf8()});
    }

    static QString inTest(const QString& name) { return TempEnv::current()->root() + u'/' + name; }
    static void writeFile(const QString& name, const QByteArray& text, bool executable = false) {
        QFile file(inTest(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        if (executable)
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // A missing file reads as empty bytes, so a test that needs to know whether a command ran at
    // all has to check that the file exists.
    static QByteArray readFile(const QString& name) {
        QFile file(inTest(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The systemctl stand-in answers `state` from now on.
    static void unitIs(const QByteArray& state) { writeFile(QStringLiteral("systemctl.out"), state); }

    // A System over the stand-ins whose ping goes to `helperUrl` and expects `reply`.
    System& make(const QUrl& helperUrl, const QString& reply = digest) {
        Request::Settings ping;
        ping.helperBaseUrl = helperUrl;
        ping.expectedHelperReply = reply;
        // Each Request lives on the heap, so the reference handed to its System stays valid when
        // the vector grows on a later make().
        _requests.push_back(std::make_unique<Request>(ping));
        _systems.push_back(
            std::make_unique<System>(settings, System::Dependencies{*_requests.back(), log, print}));
        return *_systems.back();
    }
    System& make() { return make(helper.url()); }

    // Flushes first so that pending lines are in the files, then joins every file in the log
    // directory. The text builds up over a test, so it also contains what earlier cases logged.
    QString logText() {
        log.flush();
        QString text;
        const QDir dir(inTest(QStringLiteral("logs")));
        for (const QString& name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(file.readAll());
        }
        return text;
    }

    System::Settings settings = [] {
        System::Settings s;
        s.systemctl = inTest(QStringLiteral("systemctl"));
        s.pkexec = inTest(QStringLiteral("pkexec"));
        // Keeps tests in which the helper never gives the expected reply short. One test raises it
        // to show that a failed install does not wait for it.
        s.pingLimit = 600ms;
        return s;
    }();
    LoopbackHttpServer helper;
    CommonPrint print;
    Logger log{[] {
        FileLogOutput::Options options;
        options.logsDirectory = inTest(QStringLiteral("logs"));
        return options;
    }()};

private:
    // These vectors are declared last and so are destroyed first, while the logger and printer
    // passed to each System still exist.
    std::vector<std::unique_ptr<Request>> _requests;
    std::vector<std::unique_ptr<System>> _systems; // destroyed before the requests they use
};

TEST_F(SystemTest, CheckServiceCombinesTheUnitsStateWithThePing) {
    struct Case {
        const char* name;
        int systemctlStatus;
        QByteArray state;
        bool helperMatches;
        WindowsHelperServiceStatus expected;
    };
    const std::vector<Case> cases = {
        // Not booted with systemd, or no bus: nothing to use.
        {"systemctl fails", 1, {}, true, WindowsHelperServiceStatus::none},
        {"unit unknown", 0, notInstalled, true, WindowsHelperServiceStatus::none},
        {"installed, stopped", 0, stopped, true, WindowsHelperServiceStatus::presence},
        {"running, ping matches", 0, active, true, WindowsHelperServiceStatus::running},
        // An older install that answers another digest is reinstalled.
        {"running, ping does not match", 0, active, false, WindowsHelperServiceStatus::presence},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(QStringLiteral("systemctl.status"), QByteArray::number(c.systemctlStatus));
        unitIs(c.state);
        // A mismatch is produced by changing what the client expects, 64 zeros in place of the
        // digest, while the helper's answer stays the same.
        System& system = make(helper.url(), c.helperMatches ? digest : QString(64, u'0'));
        EXPECT_EQ(runTask(system.checkService()), c.expected);
        // Admin rights are reported only for the running state. An installed but stopped unit, or
        // one whose helper gives another digest, does not count.
        EXPECT_EQ(runTask(system.checkIsAdmin()), c.expected == WindowsHelperServiceStatus::running);
        EXPECT_EQ(readFile(QStringLiteral("systemctl.args")),
                  "show\n--property=LoadState,ActiveState\nbramblet-helper.service\n");
    }
    // A unit that is active but whose helper does not answer at all.
    unitIs(active);
    EXPECT_EQ(runTask(make(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort()))).checkService()),
              WindowsHelperServiceStatus::presence);
    // No systemctl at all, or one that never answers.
    settings.systemctl = inTest(QStringLiteral("no-such-systemctl"));
    EXPECT_EQ(runTask(make().checkService(), 2s), WindowsHelperServiceStatus::none);
    // `exec` replaces the shell with sleep, so ending the child process ends the sleep as well
    // instead of leaving it behind.
    writeFile(QStringLiteral("hanging-systemctl"), "#!/bin/sh\nexec sleep 30\n", true);
    settings.systemctl = inTest(QStringLiteral("hanging-systemctl"));
    settings.queryLimit = 300ms;
    // The outer limit of 3 s is far below the 30 s sleep, so the test passes only if the 300 ms
    // query limit is what ends the call.
    EXPECT_EQ(runTask(make().checkService(), 3s), WindowsHelperServiceStatus::none);
}

TEST_F(SystemTest, ARunningHelperNeedsNoInstall) {
    unitIs(active);
    System& system = make();
    EXPECT_TRUE(runTask(system.registerService()));
    // `none` means there was nothing to authorise, as opposed to `success`, which follows a
    // completed install.
    EXPECT_EQ(runTask(system.authorizeCore()), AuthorizeCode::none);
    EXPECT_FALSE(QFile::exists(inTest(QStringLiteral("pkexec.args")))) << "no prompt for a running helper";
}

TEST_F(SystemTest, TheInstallIsOnePkexecCallOfTheToolAtItsFixedPathWithNoOtherArgument) {
    // Default settings are used here, not the fixture's, to fix the real command: pkexec by its
    // bare name and the install tool by its full path.
    EXPECT_EQ(
        System(System::Settings{}, {request(), log, print}).installCommand(),
        (CommandLine{QStringLiteral("pkexec"), {QStringLiteral("/usr/lib/nuvora/nuvora-helper-install")}}));

    // As run: a path with a space stays one argument, nothing is split or added.
    unitIs(notInstalled);
    // Any non-zero status would do to end the call early, as only the recorded arguments matter in
    // this test.
    writeFile(QStringLiteral("pkexec.status"), "126");
    settings.installTool = QStringLiteral("/opt/nuvora tools/nuvora-helper-install");
    EXPECT_FALSE(runTask(make().registerService()));
    EXPECT_EQ(readFile(QStringLiteral("pkexec.args")), "/opt/nuvora tools/nuvora-helper-install\n");
}

TEST_F(SystemTest, AnInstallThatIsNotAuthorisedFailsAtOnceWithItsReasonLogged) {
    struct Case {
        const char* name;
        const char* pkexecStatus;
        const char* logged;
    };
    // The three messages differ from one another, which matters because the log text also holds
    // the lines of earlier cases and must not satisfy a later one by accident.
    const std::vector<Case> cases = {
        {"prompt dismissed", "126", "dismissed at the password prompt"},
        {"not authorised or no tool", "127", "not authorised, or the install tool is missing"},
        {"the tool failed", "3", "failed with status 3"},
    };
    settings.pingLimit = 30s; // must not be waited for
    // A stopped unit makes the install necessary. With an active unit and a matching ping, pkexec
    // would not be called.
    unitIs(stopped);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(QStringLiteral("pkexec.status"), c.pkexecStatus);
        System& system = make();
        // The 5 s allowed here are well below the 30 s ping limit, so waiting for the helper after
        // a failed install would make the test fail.
        EXPECT_EQ(runTask(system.authorizeCore(), 5s), AuthorizeCode::error);
        EXPECT_TRUE(logText().contains(QLatin1String(c.logged))) << logText().toStdString();
    }
    // No pkexec on this system.
    settings.pkexec = inTest(QStringLiteral("no-such-pkexec"));
    // A pkexec that cannot be started has no exit status to explain, so it gets a general message
    // but the same error code.
    EXPECT_EQ(runTask(make().authorizeCore(), 5s), AuthorizeCode::error);
    EXPECT_TRUE(logText().contains(QLatin1String("install did not complete")));
}

TEST_F(SystemTest, AnInstallSucceedsOnlyOnceTheHelperAnswersAsExpected) {
    // pkexec succeeds and the unit then runs.
    unitIs(notInstalled);
    const QByteArray installs = R"sh(#!/bin/sh
dir=$(dirname "$0")
printf 'LoadState=loaded\nActiveState=active\n' > "$dir/systemctl.out"
exit 0
)sh";
    writeFile(QStringLiteral("pkexec"), installs, true);

    // The newly installed helper answers only after a moment.
    LoopbackHttpServer slow;
    // The 300 ms delay lies inside the fixture's 600 ms ping limit, so a client that waits for the
    // reply sees the install succeed.
    slow.answer("/ping", {200, digest.toUtf8(), {}, 300ms});
    EXPECT_EQ(runTask(make(slow.url()).authorizeCore()), AuthorizeCode::success);

    // Still an older helper on the port: no success, and the log says why.
    unitIs(notInstalled);
    EXPECT_EQ(runTask(make(helper.url(), QString(64, u'1')).authorizeCore()), AuthorizeCode::error);
    EXPECT_TRUE(logText().contains(QLatin1String("does not answer as this client expects")))
        << logText().toStdString();
}

TEST(SystemVersion, KernelReleasesReadAsMajorMinorPatch) {
    struct Case {
        const char* release;
        std::optional<KernelVersion> expected;
    };
    const std::vector<Case> cases = {
        {"6.1.0-18-amd64", KernelVersion{6, 1, 0}},
        {"5.15.153.1-microsoft-standard-WSL2", KernelVersion{5, 15, 153}},
        {"6.8-rc1", KernelVersion{6, 8, 0}},
        {"4", KernelVersion{4, 0, 0}},
        {"", std::nullopt},
        {"linux-6.1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(parseKernelRelease(QString::fromLatin1(c.release)), c.expected);
    }
    // The second half reads the release of the running kernel through the same parser and compares
    // it with the public functions, so the test holds on any kernel version.
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    const auto running = parseKernelRelease(QString::fromLatin1(names.release));
    ASSERT_TRUE(running);
    EXPECT_EQ(osMajorVersion(), running->major);
    EXPECT_EQ(osVersionText(),
              QStringLiteral("%1.%2.%3").arg(running->major).arg(running->minor).arg(running->patch));
    // The version string carries the major number alone, unlike osVersionText(), which has all
    // three parts.
    EXPECT_EQ(runTask(system().versionString()), QString::number(running->major));
}

TEST(WindowsServiceCommand, DeletesOnlyAnInstalledServiceAndKeepsThePathQuoted) {
    using windows_system::registerServiceArguments;
    // Without an installed service the command starts straight at the create step. Because the
    // steps are joined with "&&", a start is attempted only after a successful create.
    EXPECT_EQ(registerServiceArguments(false, L"C:\\Program Files\\Nuvora\\BrambletHelperService.exe"),
              std::wstring(L"/c sc create BrambletHelperService binPath= \"C:\\Program "
                           L"Files\\Nuvora\\BrambletHelperService.exe\" start= auto && sc start "
                           L"BrambletHelperService"));
    // With an installed service the delete comes first, and the create runs only if the delete
    // succeeded.
    EXPECT_EQ(
        registerServiceArguments(true, L"C:\\Nuvora\\BrambletHelperService.exe"),
        std::wstring(L"/c sc delete BrambletHelperService /force && sc create BrambletHelperService binPath= "
                     L"\"C:\\Nuvora\\BrambletHelperService.exe\" start= auto && sc start "
                     L"BrambletHelperService"));
    // The interpreter would expand or split these.
    for (const wchar_t* path : {L"C:\\Users\\%USERNAME%\\BrambletHelperService.exe",
                                L"C:\\a\" & calc & \"\\BrambletHelperService.exe", L""})
        EXPECT_EQ(registerServiceArguments(false, path), std::nullopt);
}

TEST(WindowsServiceCommand, PortListingGivesTheListenersOfTheHelperPort) {
    // The rows vary one property at a time. 77 is left out because its connection is established
    // and not listening, "x12" because it is not a number, and 99 because its row does not mention
    // the helper port.
    const std::string listing =
        "\r\nActive Connections\r\n\r\n"
        "  Proto  Local Address          Foreign Address        State           PID\r\n"
        "  TCP    127.0.0.1:47890        0.0.0.0:0              LISTENING       4242\r\n"
        "  TCP    127.0.0.1:50000        127.0.0.1:47890        ESTABLISHED     77\r\n"
        "  TCP    0.0.0.0:8080           127.0.0.1:47890        LISTENING       88\r\n"
        "  TCP    [::1]:47890            [::]:0                 LISTENING       x12\r\n"
        "  TCP    0.0.0.0:443            0.0.0.0:0              LISTENING       99\r\n";
    EXPECT_EQ(windows_system::helperPortListeners(listing), (std::vector<unsigned long>{4242, 88}));
    // Letter case and the direction of slashes do not matter when paths are compared, as is usual
    // for Windows paths.
    EXPECT_TRUE(windows_system::samePath(L"C:\\Program Files\\Nuvora\\BrambletHelperService.exe",
                                         L"c:/program files/nuvora/brambletHelperService.EXE"));
    // The whole path has to match, so a longer name that merely starts with the same text is a
    // different file.
    EXPECT_FALSE(windows_system::samePath(L"C:\\Nuvora\\BrambletHelperService.exe",
                                          L"C:\\Nuvora\\BrambletHelperService.exe.bak"));
}

} // namespace
} // namespace nuvora
