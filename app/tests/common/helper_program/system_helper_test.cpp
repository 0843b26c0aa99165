// The service decisions and the install with the real helper program on its fixed port, in a
// network of this process's own; systemctl and pkexec are stand-ins that play the installed unit.
#include "common/request.h"
#include "common/system.h"
#include "log/common_print.h"
#include "log/logger.h"
#include "support/private_network.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QFile>

#include <csignal>

using namespace std::chrono_literals;
using nuvora::test::runTask;
using nuvora::test::TempEnv;

namespace nuvora {
namespace {

// Before main, so before any thread: the helper's port is then this run's alone.
const bool privateNetwork = test::enterPrivateNetwork();

QString inTest(const QString& name) {
    return TempEnv::current()->root() + u'/' + name;
}

void writeScript(const QString& name, const QByteArray& text) {
    QFile file(inTest(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Answers the unit's state as the stand-in install left it.
const QByteArray systemctl = R"sh(#!/bin/sh
dir=$(dirname "$0")
if [ -e "$dir/installed" ]; then printf 'LoadState=loaded\nActiveState=active\n'
else printf 'LoadState=not-found\nActiveState=inactive\n'; fi
)sh";

// Plays pkexec and the install tool: only for the one fixed argument list, starts the helper
// program as the unit would and marks the unit installed.
QByteArray pkexec(const QString& tool) {
    return QByteArray(R"sh(#!/bin/sh
dir=$(dirname "$0")
[ "$#" = 1 ] && [ "$1" = ")sh") +
           tool.toUtf8() + R"sh(" ] || exit 127
")sh" HELPER_PROGRAM_PATH R"sh(" </dev/null >/dev/null 2>&1 &
echo $! > "$dir/helper.pid"
touch "$dir/installed"
exit 0
)sh";
}

class HelperProcess final {
public:
    ~HelperProcess() {
        QFile file(inTest(QStringLiteral("helper.pid")));
        if (file.open(QIODevice::ReadOnly))
            ::kill(pid_t(file.readAll().trimmed().toLongLong()), SIGKILL);
    }
};

TEST(RealHelperService, AnInstalledHelperThatAnswersAsExpectedRunsAndAnotherOneIsOnlyPresent) {
    ASSERT_TRUE(privateNetwork);
    writeScript(QStringLiteral("systemctl"), systemctl);
    writeScript(QStringLiteral("pkexec"), pkexec(QStringLiteral("/usr/lib/nuvora/nuvora-helper-install")));
    HelperProcess helper; // ended when the test ends, however it ends

    System::Settings settings;
    settings.systemctl = inTest(QStringLiteral("systemctl"));
    settings.pkexec = inTest(QStringLiteral("pkexec"));
    CommonPrint print;
    FileLogOutput::Options logOptions;
    logOptions.logsDirectory = inTest(QStringLiteral("logs"));
    Logger log(logOptions);
    // The helper of this build answers the digest of this build's engine, which this build expects.
    Request::Settings expected;
    expected.expectedHelperReply = expectedHelperReply();
    Request matching(expected);
    System system(settings, {matching, log, print});

    EXPECT_EQ(runTask(system.checkService()), WindowsHelperServiceStatus::none);
    EXPECT_EQ(runTask(system.authorizeCore(), 15s), AuthorizeCode::success);
    EXPECT_EQ(runTask(system.checkService()), WindowsHelperServiceStatus::running);
    EXPECT_TRUE(runTask(system.checkIsAdmin()));
    EXPECT_EQ(runTask(system.authorizeCore()), AuthorizeCode::none);

    // A client built for another engine: the same installed helper is only present.
    Request::Settings other = expected;
    other.expectedHelperReply = QString(64, u'0');
    Request otherPing(other);
    System otherSystem(settings, {otherPing, log, print});
    EXPECT_EQ(runTask(otherSystem.checkService()), WindowsHelperServiceStatus::presence);
    EXPECT_FALSE(runTask(otherSystem.checkIsAdmin()));
}

} // namespace
} // namespace nuvora
