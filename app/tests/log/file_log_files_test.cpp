/*
 * Checks what the log code leaves on disk, mostly against a real temporary folder: the start-up
 * deletion of old dated files, the zip made for upload, and the split between console prints and
 * the daily file. The deletion and archive tests write their own files, pass the date in as an
 * argument, call one entry point and then read the folder back. Loggers buffer ordinary lines, so
 * a flush has to come before their file is read. The print test uses the process-wide
 * commonPrint() and logger(), whose state outlives a single test.
 */
#include "log/common_print.h"
#include "log/file_log.h"
#include "log/file_log_output.h"
#include "log/logger.h"

#include "log_test_support.h"
#include "support/files.h"
#include "support/task.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <map>

using namespace nuvora;
using nuvora::test::FakeClock;
using nuvora::test::fileLines;
using nuvora::test::TempEnv;
using nuvora::test::testLogsDir;
using nuvora::test::testOptions;

using nuvora::test::writeFile;

namespace {

// The name comes from the production code, so files written here are the ones the code under test
// looks for. Literal names are spelled out where the name itself is being checked.
QString dayFile(const QDate& date) {
    return FileLogOutput::logFilePath(testLogsDir(), date);
}

// Reads a zip archive back: entry name to content.
std::map<std::string, QByteArray> readZip(const QString& path) {
    std::map<std::string, QByteArray> entries;
    int error = 0;
    // ZIP_CHECKCONS makes libzip refuse an inconsistent archive instead of reading what it can. A
    // refusal is recorded as a failure and gives an empty map.
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
        ADD_FAILURE() << "cannot open " << path.toStdString() << ": " << error;
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, zip_uint64_t(i), 0, &stat);
        // Sized from the uncompressed length, so one read has to deliver the whole entry:
        // "yesterday\n" must give 10 bytes.
        QByteArray content(qsizetype(stat.size), '\0');
        zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        EXPECT_EQ(zip_fread(file, content.data(), stat.size), zip_int64_t(stat.size));
        zip_fclose(file);
        // The key is a copy, because stat.name points into the archive and ends with zip_close. It
        // is the full stored name, so a folder prefix would show up as a mismatch.
        entries[stat.name] = content;
    }
    zip_close(archive);
    return entries;
}

} // namespace

// Only the client's own dated files go: on Windows the folder lies in the
// user's Documents, next to whatever else is there.
TEST(FileLogInit, DeletesOnlyItsOwnFilesDatedMoreThanSixDaysAgo) {
    const QDate today(2024, 3, 3); // six days back crosses into February
    const QString logs = testLogsDir();
    // These sit one day past the limit: six days before 2024-03-03 is 2024-02-26, which is kept,
    // and 02-25 is the first day to go.
    const QString old = logs + "/app-2024-02-25.log";
    const QString oldArchive = logs + "/app-2024-02-25-101010.zip";
    writeFile(old, "old");
    writeFile(oldArchive, "an old archive");
    writeFile(dayFile(today.addDays(-6)), "kept");
    writeFile(dayFile(today), "today");
    const QStringList kept = {
        logs + "/notes.txt",
        logs + "/app-2024-13-45.log",           // not a real date
        logs + "/2020-01-01-archive/inner.log", // a folder with a date
        logs + "/app-2020-01-01.log/inner.log", // a folder with our name
        logs + "/report-2020-01-01.pdf",        // another program's file
        logs + "/app-2020-01-01.log.bak",
        logs + "/upload/app-2020-01-01-101010.zip", // archives in "upload" stay
        dayFile(today.addDays(-6)),
        dayFile(today),
    };
    // The two dated files at the end of the list were written above, and the check leaves their
    // content alone.
    for (const QString& path : kept)
        if (!QFile::exists(path))
            writeFile(path, "keep");
    // A link with our name: neither it nor what it points at goes.
    const QString target = TempEnv::current()->root() + "/elsewhere.txt";
    // The target has to exist, or its survival could not be checked below.
    writeFile(target, "not ours");
    ASSERT_TRUE(QFile::link(target, logs + "/app-2020-01-02.log"));

    FakeClock clock;
    // FakeClock starts at 2024-03-10, so this logger writes app-2024-03-10.log, apart from the
    // files set up above, although it shares their folder. The deletion takes its date from the
    // argument, not from this clock.
    Logger log(testOptions(clock));
    fileLogInit(log, logs, today);
    log.flush();

    EXPECT_FALSE(QFile::exists(old));
    EXPECT_FALSE(QFile::exists(oldArchive));
    for (const QString& path : kept)
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    // QFile::exists follows links and would answer for the target, so the link itself is checked
    // with isSymLink.
    EXPECT_TRUE(QFileInfo(logs + "/app-2020-01-02.log").isSymLink());
    EXPECT_TRUE(QFile::exists(target));

    const QStringList lines = fileLines(log.output().filePath());
    EXPECT_TRUE(lines.contains("💡 Deleted old log file: " + old));
    EXPECT_TRUE(lines.contains("💡 Deleted old log file: " + oldArchive));
    // The exact count catches a report about a file that is not in either list.
    EXPECT_EQ(lines.filter("Deleted old log file").size(), 2);
}

TEST(FileLogInit, MissingFolderIsNoError) {
    FakeClock clock;
    Logger log(testOptions(clock));
    // This must follow the logger's construction, which creates the folder.
    QDir(testLogsDir()).removeRecursively();
    fileLogInit(log, testLogsDir(), QDate(2024, 3, 3));
    log.flush();
    // With nothing logged, the flush has nothing to write, so the absent file shows that the call
    // stayed silent.
    EXPECT_FALSE(QFile::exists(log.output().filePath()));
}

TEST(UploadLogArchive, PacksTodayAndYesterday) {
    struct Case {
        const char* name;
        bool today;
        bool yesterday;
    };
    const Case cases[] = {{"both", true, true}, {"only yesterday", false, true}, {"none", false, false}};
    const QDateTime now(QDate(2024, 3, 1), QTime(9, 5, 7)); // yesterday is in February
    const QDate yesterday(2024, 2, 29);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty start: the "upload" folder left by an earlier case would break
        // the check in "none".
        QDir(testLogsDir()).removeRecursively();
        if (c.today)
            writeFile(dayFile(now.date()), "今天的日志\n");
        if (c.yesterday)
            writeFile(dayFile(yesterday), "yesterday\n");
        // Dated 2024-02-28 and present in every case, so "none" means a folder with logs but none
        // recent enough, not an empty folder.
        writeFile(dayFile(yesterday.addDays(-1)), "older, never packed\n");

        FakeClock clock;
        clock.set(now);
        // The logger gets a folder of its own. Its clock stands at `now`, so in testLogsDir() its
        // file would be app-2024-03-01.log, the very file that is to be packed or found missing.
        Logger log(
            FileLogOutput::Options{nuvora::test::TempEnv::current()->root() + "/own-log", clock.function()});
        const auto path = nuvora::test::runTask(FileLogOutput::getUploadLogPath(&log, testLogsDir(), now));
        // The outcome line may still be buffered, and last() on an empty list is not allowed.
        log.flush();
        const QStringList logged = fileLines(log.output().filePath());

        if (!c.today && !c.yesterday) {
            EXPECT_FALSE(path.has_value());
            EXPECT_EQ(logged.last(), "\u26A0\uFE0F 没有找到今天和昨天的日志文件，无需导出。");
            // With nothing to pack, not even the target folder is created.
            EXPECT_FALSE(QFile::exists(testLogsDir() + "/upload"));
            continue;
        }
        ASSERT_TRUE(path.has_value());
        // The time is padded to two digits a part: 9:05:07 becomes 090507.
        EXPECT_EQ(*path, testLogsDir() + "/upload/app-2024-03-01-090507.zip");
        EXPECT_EQ(logged.last(), "💡 日志已打包到: " + *path);

        std::map<std::string, QByteArray> expected;
        if (c.today)
            expected["app-2024-03-01.log"] = QByteArray("今天的日志\n");
        if (c.yesterday)
            expected["app-2024-02-29.log"] = "yesterday\n";
        // Comparing whole maps also fails on an extra entry, such as the older day.
        EXPECT_EQ(readZip(*path), expected);
    }
}

TEST(UploadLogArchive, UnwritableTargetIsReportedNotThrown) {
    const QDateTime now(QDate(2024, 3, 1), QTime(9, 5, 7));
    // Today's log must exist, or the call would end with nothing to pack before it reached the
    // blocked folder.
    writeFile(dayFile(now.date()), "x\n");
    writeFile(testLogsDir() + "/upload", "a file where the folder belongs");
    // Called directly, without the task or a logger: the failure comes back as a value holding the
    // level, message and error text.
    const FileLogOutput::UploadArchive result = FileLogOutput::buildUploadArchive(testLogsDir(), now);
    EXPECT_FALSE(result.path.has_value());
    EXPECT_EQ(result.level, LogRecordLevel::error);
    EXPECT_EQ(result.message, "打包日志时发生错误");
    EXPECT_TRUE(result.error.has_value());
}

// Debug prints and Qt's own messages go to the console (and the in-app list),
// never into the daily file, not even through the process-wide logger.
TEST(CommonPrint, AppLinesNeverReachTheFile) {
    QStringList sunk;
    commonPrint().setSink([&sunk](const QString& line) { sunk << line; });
    commonPrint().log(QStringLiteral("engine started"));
    // The sink refers to the local `sunk`, while commonPrint() lives on after this test, so it has
    // to be removed before the test returns.
    commonPrint().setSink({});
    commonPrint().log(QStringLiteral("after the sink is gone"));
    EXPECT_EQ(sunk, QStringList{"[APP] engine started"});

    qWarning("a plain Qt warning");
    logger().info(QStringLiteral("through the logger"));
    logger().flush();

    EXPECT_TRUE(logger().output().filePath().startsWith(FileLogOutput::documentsDirectory() + "/logs/app-"));
    const QStringList lines = fileLines(logger().output().filePath());
    // This line proves that the file was written; without it the checks below would also pass on
    // an empty list.
    EXPECT_EQ(lines.last(), "💡 through the logger");
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains("[APP]")) << line.toStdString();
        EXPECT_FALSE(line.contains("plain Qt warning")) << line.toStdString();
    }
}

// A logger that lives until the process exits may flush (and report a failed
// flush, with its frames) from its destructor, after other statics are gone.
TEST(LoggerDeathTest, FlushingAtProcessExitIsSafe) {
    // In this style the child runs the test binary afresh instead of continuing from a bare fork,
    // which would copy only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit destroys statics in reverse order of construction, so `log` goes before `clock`,
    // still holding lines it cannot write. Exit code 0 shows that the shutdown ran to its end.
    EXPECT_EXIT(
        {
            // The logs "folder" is a file: every append fails.
            QFile blocker(nuvora::test::TempEnv::current()->root() + "/blocked");
            blocker.open(QIODevice::WriteOnly);
            static FakeClock clock;
            static Logger log(
                FileLogOutput::Options{blocker.fileName(), clock.function(), std::chrono::seconds(30), 100});
            log.error(QStringLiteral("first"), QStringLiteral("boom"), {QStringLiteral("#0 frame")});
            log.info(QStringLiteral("buffered"));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}
