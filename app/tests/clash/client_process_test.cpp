#include "engine_fixture.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <csignal>
#include <functional>
#include <sys/resource.h>

namespace nuvora::test {
namespace {

// A client program run by the test; killed at the end whatever happened.
class ClientProcess final {
public:
    explicit ClientProcess(const QStringList& arguments, std::function<void()> childSetUp = {}) {
        _process.setProgram(QStringLiteral(NUVORA_TEST_CLIENT_PATH));
        _process.setArguments(arguments);
        if (childSetUp)
            _process.setChildProcessModifier(childSetUp);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start();
    }
    ~ClientProcess() {
        _process.kill();
        _process.waitForFinished(2000);
    }
    // The first output line starting with `prefix`, without it; empty after `limit`.
    QString waitForLine(const QString& prefix, std::chrono::milliseconds limit = 10s) {
        QString found;
        spinUntil(
            [&] {
                while (_process.canReadLine()) {
                    const QString line = QString::fromUtf8(_process.readLine()).trimmed();
                    if (line.startsWith(prefix)) {
                        found = line.mid(prefix.size());
                        return true;
                    }
                }
                return _process.state() == QProcess::NotRunning;
            },
            limit);
        return found;
    }
    QProcess& process() { return _process; }

private:
    QProcess _process;
};

struct KillCase {
    const char* name;
    const char* engine; // empty: the real engine
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.name;
}

class ClientKilledTest : public testing::TestWithParam<KillCase> {};

TEST_P(ClientKilledTest, TheEngineDoesNotOutliveAKilledClient) {
    QStringList arguments{QStringLiteral("engine")};
    if (*GetParam().engine)
        arguments << QString::fromLatin1(GetParam().engine);
    else
        arguments << QStringLiteral(NUVORA_TEST_ENGINE_PATH);
    ClientProcess client(arguments);
    const qint64 pid = client.waitForLine(QStringLiteral("engine ")).toLongLong();
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(processGone(pid));
    ::kill(pid_t(client.process().processId()), SIGKILL);
    EXPECT_TRUE(spinUntil([&] { return processGone(pid); }, 5s)) << "engine " << pid << " still runs";
    if (!processGone(pid))
        ::kill(pid_t(pid), SIGKILL);
}

// "sleep <port>" holds no connection: only the parent-death signal ends it.
INSTANTIATE_TEST_SUITE_P(Engines, ClientKilledTest,
                         testing::Values(KillCase{"real_engine", ""},
                                         KillCase{"unconnected_program", "/bin/sleep"}),
                         [](const testing::TestParamInfo<KillCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(StartUp, PrepareBindsTheServerAndASecondInstanceEndsBeforeItsEngineStarts) {
    ClientProcess first({QStringLiteral("prepare")});
    // No engine lies next to the test client: start-up completes all the same.
    const QString port = first.waitForLine(QStringLiteral("ready "));
    ASSERT_GT(port.toInt(), 0);
    EXPECT_TRUE(QFile::exists(TempEnv::current()->appData() + QStringLiteral("/Bramblet.lock")));

    ClientProcess second({QStringLiteral("prepare")});
    ASSERT_TRUE(second.process().waitForFinished(10000));
    EXPECT_EQ(second.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process().exitCode(), 0);
    EXPECT_FALSE(second.process().readAllStandardOutput().contains("ready"));
    EXPECT_EQ(first.process().state(), QProcess::Running);

    // The lock of a client that died is taken over.
    ::kill(pid_t(first.process().processId()), SIGKILL);
    ASSERT_TRUE(first.process().waitForFinished(5000));
    ClientProcess third({QStringLiteral("prepare")});
    EXPECT_GT(third.waitForLine(QStringLiteral("ready ")).toInt(), 0);
}

TEST(StartUp, AnUnusableHomeIsTheCallersAndACopyErrorEndsTheProcess) {
    {
        ClientProcess client({QStringLiteral("geo")});
        ASSERT_TRUE(client.process().waitForFinished(5000));
        EXPECT_EQ(client.process().exitCode(), 0);
        EXPECT_TRUE(client.process().readAllStandardOutput().contains("seeded"));
        EXPECT_TRUE(QFile::exists(TempEnv::current()->appData() + QStringLiteral("/ASN.mmdb")));
    }
    const QString home = TempEnv::current()->appData();
    QDir(home).removeRecursively();
    {
        // No file can grow past one byte (and the signal that would say so is
        // ignored): every copy fails while the home directory is made.
        ClientProcess client({QStringLiteral("geo")}, [] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit one{1, 1};
            ::setrlimit(RLIMIT_FSIZE, &one);
        });
        ASSERT_TRUE(client.process().waitForFinished(5000));
        EXPECT_EQ(client.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(client.process().exitCode(), 1);
        EXPECT_FALSE(client.process().readAllStandardOutput().contains("seeded"));
    }
    // A file where the home folder should be: the caller is told, nothing ends.
    QDir(home).removeRecursively();
    QFile blocker(home);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ClientProcess client({QStringLiteral("geo")});
    ASSERT_TRUE(client.process().waitForFinished(5000));
    EXPECT_EQ(client.process().exitCode(), 0);
    const QByteArray output = client.process().readAllStandardOutput();
    EXPECT_TRUE(output.contains("home error: cannot create the home directory")) << output.toStdString();
}

} // namespace
} // namespace nuvora::test
