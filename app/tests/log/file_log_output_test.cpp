#include "log/file_log_output.h"
#include "log/logger.h"

#include "log_test_support.h"
#include "support/task.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

using namespace nuvora;
using namespace std::chrono_literals;
using nuvora::test::FakeClock;
using nuvora::test::fileLines;
using nuvora::test::testLogsDir;
using nuvora::test::testOptions;

namespace {

QString lineText(int i) {
    return QStringLiteral("line %1").arg(i);
}

// Puts a plain file where the logs folder belongs, so every append fails.
void breakLogsFolder() {
    QDir(testLogsDir()).removeRecursively();
    QFile blocker(testLogsDir());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
}

void repairLogsFolder() {
    ASSERT_TRUE(QFile::remove(testLogsDir()));
}

} // namespace

TEST(FileLogOutput, StartsWithTheDatedFileAndItsFolder) {
    FakeClock clock;
    FileLogOutput output(testOptions(clock));
    EXPECT_EQ(output.filePath(), testLogsDir() + "/app-2024-03-10.log");
    EXPECT_TRUE(QFileInfo(testLogsDir()).isDir());
    EXPECT_FALSE(QFile::exists(output.filePath()));
}

TEST(FileLogOutput, TenBufferedLinesAreWrittenInOneAppend) {
    FakeClock clock;
    FileLogOutput output(testOptions(clock));
    for (int i = 1; i <= 9; ++i)
        output.output(LogRecordLevel::info, {lineText(i)});
    EXPECT_FALSE(QFile::exists(output.filePath()));
    EXPECT_EQ(output.bufferedLineCount(), 9);

    output.output(LogRecordLevel::info, {lineText(10)});
    QStringList expected;
    for (int i = 1; i <= 10; ++i)
        expected << lineText(i);
    EXPECT_EQ(fileLines(output.filePath()), expected);
    EXPECT_EQ(output.bufferedLineCount(), 0);
}

TEST(FileLogOutput, ErrorRecordIsWrittenAtOnce) {
    FakeClock clock;
    Logger log(testOptions(clock));
    log.info(QStringLiteral("before"));
    EXPECT_FALSE(QFile::exists(log.output().filePath()));
    log.error(QStringLiteral("failed\nfor good"), QStringLiteral("reason"), {QStringLiteral("frame a")});
    EXPECT_EQ(fileLines(log.output().filePath()), (QStringList{
                                                      "2024-03-10 12:00:00.250",
                                                      "💡 before",
                                                      "reason",
                                                      "#0   frame a",
                                                      "2024-03-10 12:00:00.250",
                                                      "⛔ failed",
                                                      "⛔ for good",
                                                  }));
}

// Each record restarts the quiet delay; the write comes one delay after the last.
TEST(FileLogOutput, QuietDelayFlushesAfterTheLastRecord) {
    constexpr auto quiet = 300ms;
    FakeClock clock;
    Logger log(testOptions(clock, quiet));
    log.debug(QStringLiteral("first"));
    nuvora::test::spin(200ms);
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    log.debug(QStringLiteral("second"));
    nuvora::test::spin(200ms);
    if (sinceSecond.elapsed() < quiet.count() - 20) { // a loaded machine may overshoot the spin
        EXPECT_FALSE(QFile::exists(log.output().filePath()));
    }
    ASSERT_TRUE(nuvora::test::spinUntil([&] { return QFile::exists(log.output().filePath()); }, 5s));
    // Without the restart the write would come 100 ms after the second record;
    // coarse timers may fire a few percent early.
    EXPECT_GE(sinceSecond.elapsed(), quiet.count() - 50);
    EXPECT_EQ(fileLines(log.output().filePath()).filter("🐛").size(), 2);
}

TEST(FileLogOutput, DateStaysFixedPastMidnight) {
    FakeClock clock;
    clock.set(QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59, 900)));
    Logger log(testOptions(clock));
    log.info(QStringLiteral("before midnight"));
    clock.set(QDateTime(QDate(2024, 1, 1), QTime(0, 0, 1)));
    log.error(QStringLiteral("after midnight"), QStringLiteral("e"), {QStringLiteral("f")});

    EXPECT_EQ(log.output().filePath(), testLogsDir() + "/app-2023-12-31.log");
    EXPECT_FALSE(QFile::exists(testLogsDir() + "/app-2024-01-01.log"));
    const QStringList lines = fileLines(log.output().filePath());
    EXPECT_TRUE(lines.contains("2024-01-01 00:00:01.000"));
    EXPECT_EQ(lines.last(), "⛔ after midnight");
}

// A failed append keeps its lines, in order, ahead of the failure report and of
// later records; the next flush writes them.
TEST(FileLogOutput, FailedAppendKeepsTheLinesInOrder) {
    FakeClock clock;
    FileLogOutput output(testOptions(clock));
    breakLogsFolder();
    output.output(LogRecordLevel::error, {"first"});
    EXPECT_FALSE(QFile::exists(output.filePath()));
    EXPECT_GT(output.bufferedLineCount(), 1); // "first" and the failure report
    repairLogsFolder();
    output.output(LogRecordLevel::info, {"later"});
    output.flush();

    const QStringList lines = fileLines(output.filePath());
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.first(), "first");
    const qsizetype report = lines.indexOf("⛔ Failed to flush log buffer");
    ASSERT_GT(report, 0);
    EXPECT_EQ(lines.last(), "later");
    EXPECT_EQ(output.bufferedLineCount(), 0);
}

// A disk that keeps failing does not grow the buffer without bound; the loss is
// said once on the console and once in the file when it can be written again.
TEST(FileLogOutput, BufferIsCappedAndTheLossSaidOnce) {
    static int warnings = 0;
    warnings = 0;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& m) {
            if (type == QtWarningMsg && m.startsWith("Log buffer full"))
                ++warnings;
        });
    constexpr qsizetype cap = 50;
    FakeClock clock;
    FileLogOutput output(testOptions(clock, 30s, cap));
    breakLogsFolder();
    for (int i = 0; i < 200; ++i) {
        output.output(LogRecordLevel::error, {lineText(i)});
        ASSERT_LE(output.bufferedLineCount(), cap);
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(warnings, 1);

    repairLogsFolder();
    output.output(LogRecordLevel::error, {lineText(200)});
    const QStringList lines = fileLines(output.filePath());
    EXPECT_EQ(lines.filter("Log buffer full").size(), 1);
    EXPECT_TRUE(lines[1].startsWith("\u26A0\uFE0F Log buffer full:")) << lines[1].toStdString();
    EXPECT_EQ(lines.last(), lineText(200));
    EXPECT_TRUE(lines.contains(lineText(199)));
    EXPECT_FALSE(lines.contains(lineText(0)));
    // The newest lines survive in their order.
    EXPECT_LT(lines.indexOf(lineText(198)), lines.indexOf(lineText(199)));

    // Nothing more was lost: no second notice.
    output.output(LogRecordLevel::error, {"again"});
    EXPECT_EQ(fileLines(output.filePath()).filter("Log buffer full").size(), 1);
}

TEST(FileLogOutput, RecordsFromAnotherThreadArriveOnTheOwnersThread) {
    FakeClock clock;
    Logger log(testOptions(clock));
    std::unique_ptr<QThread> worker(
        QThread::create([&log] { log.error("from a worker", QStringLiteral("e"), {"f"}); }));
    worker->start();
    ASSERT_TRUE(worker->wait(5000));
    ASSERT_TRUE(nuvora::test::spinUntil([&] { return QFile::exists(log.output().filePath()); }, 5s));
    EXPECT_EQ(fileLines(log.output().filePath()).last(), "⛔ from a worker");
}
