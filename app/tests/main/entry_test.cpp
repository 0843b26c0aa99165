// The library's entry in a whole process of its own: the client program, which
// (unlike the tests) names nothing itself, so start-up must do it first.
#include "common/app_identity.h"
#include "l10n/app_localizations.h"
#include "main/main.h"

#include "support/files.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace nuvora::test {
namespace {

// The per-user folder the client resolves under its names.
QString clientHome() {
    // Read from the test's own environment, which the client inherits, so both sides name the same
    // folder unless a case changes the client's copy. With XDG_DATA_HOME=/tmp/x this gives
    // /tmp/x/Nuvora/Nuvora.
    return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Nuvora/Nuvora");
}

// The client program run through the entry; killed at the end whatever happened.
class EntryProcess final {
public:
    // The client starts as soon as the object exists, so whatever it should find on disk has to be
    // in place before. The default environment is taken at each call and so includes variables set
    // earlier with qputenv.
    explicit EntryProcess(const QStringList& arguments,
                          const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
        _process.setProgram(QStringLiteral(NUVORA_TEST_CLIENT_PATH));
        _process.setArguments(arguments);
        _process.setProcessEnvironment(environment);
        _process.start();
    }
    // A client that got through start-up sits in its event loop and does not end by itself. The
    // wait lets the killed process be collected before the QProcess goes, and killing one that has
    // already ended does nothing.
    ~EntryProcess() {
        _process.kill();
        _process.waitForFinished(2000);
    }
    QProcess& process() { return _process; }

private:
    QProcess _process;
};

// One start-up that must fail. The name becomes the last part of the test's name, so it has to be
// unique and made of letters, digits and underscores.
struct FailureCase {
    const char* name;
    QStringList arguments;
    // Changes the client's copy of the environment, not the test's, and may also prepare files.
    // Empty when the arguments alone bring the failure about.
    std::function<void(QProcessEnvironment&)> setUp;
    // Compared from its beginning, right after "start-up failed: ", so a case may give just the
    // first words when the rest varies.
    const char* message; // on the error output
};

// GoogleTest finds this by its name and argument type; without it a failing case would be shown as
// raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class EntryFailureTest : public testing::TestWithParam<FailureCase> {};

// A start-up that cannot go on says why and ends with code 1, never with the
// "another instance" exit (code 0).
TEST_P(EntryFailureTest, EndsWithItsOwnMessageAndCodeOne) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Two cases have no setUp, and calling an empty std::function throws.
    if (GetParam().setUp)
        GetParam().setUp(environment);
    EntryProcess client(GetParam().arguments, environment);
    ASSERT_TRUE(client.process().waitForFinished(10000));
    const QString error = QString::fromLocal8Bit(client.process().readAllStandardError());
    // The exit code means something only after a normal exit; a crashed client must not pass for
    // one that chose its code.
    EXPECT_EQ(client.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.process().exitCode(), 1) << error.toStdString();
    // Looked for inside the output, since other lines may stand around the message.
    EXPECT_TRUE(error.contains(QStringLiteral("start-up failed: ") + QString::fromUtf8(GetParam().message)))
        << error.toStdString();
    EXPECT_FALSE(error.contains(QStringLiteral("another instance")));
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, EntryFailureTest,
    testing::Values(FailureCase{"empty_home",
                                {"main"},
                                [](QProcessEnvironment& e) { e.insert("HOME", ""); },
                                "the home folder is unknown: HOME is empty or not set"},
                    FailureCase{"no_home",
                                {"main"},
                                [](QProcessEnvironment& e) {
                                    // With both gone there is no folder left to fall back on. The
                                    // empty_home case keeps XDG_DATA_HOME and must still fail, so
                                    // a known data folder does not make up for a missing HOME.
                                    e.remove("HOME");
                                    e.remove("XDG_DATA_HOME");
                                },
                                "the home folder is unknown: HOME is empty or not set"},
                    FailureCase{"relative_home",
                                {"main"},
                                [](QProcessEnvironment& e) { e.insert("HOME", "home"); },
                                "the home folder is unknown: HOME \"home\" is not an absolute path"},
                    FailureCase{"empty_home_in_a_client_mode",
                                {"prepare"},
                                [](QProcessEnvironment& e) { e.insert("HOME", ""); },
                                "the home folder is unknown"},
                    FailureCase{"path_resolved_first",
                                {"main", "path-first"},
                                {},
                                "the application paths were resolved before the application was named"},
                    FailureCase{"logger_created_first",
                                {"main", "logger-first"},
                                {},
                                "the logger was created before the application was named"},
                    FailureCase{"lock_file_cannot_be_made",
                                {"main"},
                                [](QProcessEnvironment&) {
                                    // A file where the client's folder belongs.
                                    QDir().mkpath(QFileInfo(clientHome()).absolutePath());
                                    // Only the parent folder was made, so this name is free for a
                                    // plain file. Opening it for writing creates it empty, and no
                                    // lock file can then be made beneath it.
                                    QFile blocker(clientHome());
                                    blocker.open(QIODevice::WriteOnly);
                                },
                                "cannot create the lock file"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(StartUp, TheEntryNamesTheApplicationBeforeItsFoldersAreUsed) {
    EntryProcess first({QStringLiteral("main")});
    const QString lock = clientHome() + QStringLiteral("/Bramblet.lock");
    const QString logs = clientHome() + QStringLiteral("/logs");
    // The second process may start only after this wait: started earlier it could take the lock
    // itself, and the two exit checks below would look at the wrong process.
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(lock) && QFileInfo(logs).isDir(); }, 10s))
        << QString::fromLocal8Bit(first.process().readAllStandardError()).toStdString();
    EXPECT_EQ(first.process().state(), QProcess::Running);

    // A second start under the same names finds the first one's lock.
    EntryProcess second({QStringLiteral("main")});
    ASSERT_TRUE(second.process().waitForFinished(10000));
    EXPECT_EQ(second.process().exitCode(), 0);
    // Code 0 alone would not tell why it ended; without a failure message it is the quiet exit of
    // a second instance.
    EXPECT_FALSE(second.process().readAllStandardError().contains("start-up failed"));
    EXPECT_EQ(first.process().state(), QProcess::Running);
}

// Every file under the test's HOME and XDG folders but the logs (a second start
// may log that it ends), as path -> inode, size and modification time.
std::map<std::string, std::tuple<quint64, qint64, qint64>> filesOfThisTest() {
    std::map<std::string, std::tuple<quint64, qint64, qint64>> files;
    const QDir root(TempEnv::current()->root());
    // System adds what is not a regular file, such as sockets and dangling links, and Hidden adds
    // dot files, so a changed endpoint would be noticed too.
    QDirIterator it(root.path(), QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.contains(QStringLiteral("/logs/")))
            continue;
        // lstat describes a link itself and not its target. A file that vanishes between the
        // listing and this call is left out. The inode shows a file replaced by another of the
        // same size, and the time is in nanoseconds: 2 s and 5 ns become 2000000005.
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) == 0)
            files[root.relativeFilePath(path).toStdString()] = {
                info.st_ino, info.st_size, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
    }
    return files;
}

// Engine processes started under this test's HOME.
int enginesOfThisTest() {
    return enginesUnder(TempEnv::current()->home());
}

TEST(StartUp, ASecondStartHandsItsLinksToTheFirstAndTouchesNothingElse) {
    // The inner address is encoded so that its own "?" and "=" stay part of the url value: it
    // travels as https%3A%2F%2Fsub.example%2Fown%3Ft%3D1 and must be printed decoded.
    const QString own =
        QStringLiteral("clash://install-config?url=") +
        QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("https://sub.example/own?t=1")));
    EntryProcess first({QStringLiteral("main"), QStringLiteral("print-links"), own});
    QByteArray output;
    // Reading empties the process's buffer and a line may arrive in pieces, so the output is
    // gathered over the calls. The line break in the expected text keeps "t=1" from matching a
    // longer value such as "t=10".
    const auto printed = [&](const char* line) {
        output += first.process().readAllStandardOutput();
        return output.contains(line);
    };
    // Its own command line's link, and the hand-over served.
    ASSERT_TRUE(spinUntil([&] { return printed("link https://sub.example/own?t=1\n"); }, 10s))
        << QString::fromLocal8Bit(first.process().readAllStandardError()).toStdString();
    const QString endpoint = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/Nuvora/links");
    ASSERT_TRUE(spinUntil([&] { return QFileInfo(endpoint).exists(); }, 10s));
    // Once the first start has settled.
    auto before = filesOfThisTest();
    // At most ten rounds of 300 ms. If the files never come to rest, the last snapshot is used.
    for (int i = 0; i < 10; ++i) {
        spin(300ms);
        auto now = filesOfThisTest();
        // Compares the older snapshot with the new one and keeps the new one in the same step, so
        // "before" is the latest state whichever way the loop ends.
        if (std::exchange(before, now) == now)
            break;
    }
    // Counted and not assumed to be zero: what matters is that the second start changes nothing.
    const int engines = enginesOfThisTest();

    // The link comes after an option and uses the other scheme, so neither its position nor
    // "clash:" is what gets it handed over.
    EntryProcess second(
        {QStringLiteral("main"), QStringLiteral("--minimized"),
         QStringLiteral("bramblet://install-config?url=https%3A%2F%2Fsub.example%2Fnext%3Ft%3D2")});
    ASSERT_TRUE(second.process().waitForFinished(10000));
    EXPECT_EQ(second.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.process().exitCode(), 0);
    // This is the first process's output, so the link must have crossed from the second one.
    EXPECT_TRUE(spinUntil([&] { return printed("link https://sub.example/next?t=2\n"); }, 5s))
        << output.toStdString();

    EXPECT_EQ(filesOfThisTest(), before);
    EXPECT_EQ(enginesOfThisTest(), engines);
    EXPECT_EQ(first.process().state(), QProcess::Running);
}

// The first locale load is part of the start-up sequence, before the first frame.
TEST(StartUp, PrepareLoadsThePlatformsLocale) {
    // This test runs the sequence in its own process, not in a client. The language has to be set
    // before that, as the locale is chosen during it.
    qputenv("LANGUAGE", "ja");
    ASSERT_EQ(setUpAppIdentity(), std::nullopt);
    // Proves that the load seen below is the work of _prepareApp; it fails if anything in this
    // process loaded a locale earlier.
    ASSERT_FALSE(AppLocalizations::isLoaded());
    runTask(_prepareApp(), 10s);
    EXPECT_EQ(AppLocalizations::currentLocale(), LocaleValue::fromTag(QStringLiteral("ja")));
    // The tag could be right with the wrong texts loaded, so one translated word is checked as
    // well.
    EXPECT_EQ(appLocalizations().cancel(), QString::fromUtf8("キャンセル"));
}

} // namespace
} // namespace nuvora::test
