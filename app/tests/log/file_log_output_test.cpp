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

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    EXPECT_EQ(output.bufferedLineCount(), 0); // handed to the writer
    QStringList expected;
    for (int i = 1; i <= 10; ++i)
        expected << lineText(i);
    EXPECT_TRUE(nuvora::test::spinUntil([&] { return fileLines(output.filePath()) == expected; }, 5s))
        << fileLines(output.filePath()).join(u'|').toStdString();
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
    ASSERT_TRUE(nuvora::test::spinUntil(
        [&] { return fileLines(log.output().filePath()).filter("🐛").size() == 2; }, 5s));
    // Without the restart the write would come 100 ms after the second record;
    // coarse timers may fire a few percent early.
    EXPECT_GE(sinceSecond.elapsed(), quiet.count() - 50);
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
    EXPECT_TRUE(nuvora::test::spinUntil(
        [&] { return fileLines(log.output().filePath()).contains("⛔ from a worker"); }, 5s));
}

// An output first made on a worker thread (which may end at once) still
// flushes after the quiet spell: its timer runs on the UI thread.
TEST(FileLogOutput, AnOutputMadeOnAWorkerFlushesOnTheUiThread) {
    FakeClock clock;
    std::unique_ptr<Logger> log;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        log = std::make_unique<Logger>(testOptions(clock, 200ms));
        log->info("from a worker");
    }));
    worker->start();
    ASSERT_TRUE(worker->wait(5000));
    EXPECT_EQ(log->output().thread(), QThread::currentThread());
    EXPECT_TRUE(nuvora::test::spinUntil(
        [&] { return fileLines(log->output().filePath()).contains("💡 from a worker"); }, 5s));
}

// While the disk keeps failing, the failure is reported once; a new streak
// after a good write is reported again.
TEST(FileLogOutput, OneFailureReportPerStreak) {
    FakeClock clock;
    FileLogOutput output(testOptions(clock));
    const auto reports = [&] {
        return fileLines(output.filePath()).filter("Failed to flush log buffer").size();
    };
    breakLogsFolder();
    for (int i = 0; i < 5; ++i)
        output.output(LogRecordLevel::error, {lineText(i)});
    repairLogsFolder();
    output.output(LogRecordLevel::error, {"written"});
    EXPECT_EQ(reports(), 1);
    const QStringList lines = fileLines(output.filePath());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(lines.count(lineText(i)), 1) << i; // each failed line once, in order
    EXPECT_LT(lines.indexOf(lineText(3)), lines.indexOf(lineText(4)));

    breakLogsFolder(); // the file goes with the folder
    output.output(LogRecordLevel::error, {"second streak"});
    output.output(LogRecordLevel::error, {"still failing"});
    repairLogsFolder();
    output.flush();
    EXPECT_EQ(reports(), 1);
    EXPECT_EQ(fileLines(output.filePath()).first(), "second streak");
    EXPECT_EQ(fileLines(output.filePath()).last(), "still failing");
}

namespace {

// A log file that stalls every append: a named pipe that nobody reads until
// `drain` opens it and reads what arrives.
class StalledFile final {
public:
    explicit StalledFile(const QString& path)
        : _path(path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        _made = ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
        // Watchdog: a writer blocked on the pipe (in the thread that logs, if
        // the append ran there) is let go after 2 s, so the test fails, not hangs.
        _watchdog = std::thread([this] {
            for (int i = 0; i < 200 && !_stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!_stop)
                _watchdogFd = ::open(QFile::encodeName(_path).constData(), O_RDONLY | O_NONBLOCK);
        });
    }
    ~StalledFile() {
        drain("");
        _stop = true;
        _watchdog.join();
        if (_watchdogFd >= 0)
            ::close(_watchdogFd);
        if (_fd >= 0)
            ::close(_fd);
    }
    bool made() const { return _made; }
    // Reads until `marker` has arrived (or 5 s pass) and answers what came.
    QByteArray drain(const QByteArray& marker) {
        if (_fd < 0)
            _fd = ::open(QFile::encodeName(_path).constData(), O_RDONLY | O_NONBLOCK);
        QElapsedTimer timer;
        timer.start();
        char chunk[4096];
        while (_fd >= 0 && (marker.isEmpty() || !_content.contains(marker)) && timer.elapsed() < 5000) {
            const ssize_t n = ::read(_fd, chunk, sizeof chunk);
            if (n > 0)
                _content.append(chunk, n);
            else if (marker.isEmpty() && timer.elapsed() > 500)
                break;
            else
                QThread::msleep(5);
        }
        return _content;
    }

private:
    QString _path;
    bool _made = false;
    int _fd = -1;
    QByteArray _content;
    std::atomic<bool> _stop{false};
    int _watchdogFd = -1;
    std::thread _watchdog;
};

} // namespace

// The append and its sync run on the writer thread: a stalled disk never holds
// up the thread that logs, and the exit path waits for it only a bounded time.
TEST(FileLogOutput, AStalledDiskHoldsUpNeitherTheLoggerNorTheExitPath) {
    FakeClock clock;
    auto output = std::make_unique<FileLogOutput>(testOptions(clock));
    StalledFile file(output->filePath());
    ASSERT_TRUE(file.made());
    QElapsedTimer timer;
    timer.start();
    for (int i = 1; i <= 10; ++i)
        output->output(LogRecordLevel::info, {lineText(i)});
    EXPECT_LT(timer.elapsed(), 200);

    timer.restart();
    output->flush(); // the batch cannot be written yet
    const qint64 waited = timer.elapsed();
    EXPECT_GE(waited, FileLogOutput::settleLimit.count() - 20);
    EXPECT_LT(waited, FileLogOutput::settleLimit.count() + 700);

    EXPECT_TRUE(file.drain(lineText(10).toUtf8()).contains(lineText(1).toUtf8()));
    output.reset();
}

// Batches reach the file in the order they were given, and the exit path
// finds everything queued on disk when the writer keeps up.
TEST(FileLogOutput, BatchesArriveInOrderAndTheExitFlushWaitsForThem) {
    FakeClock clock;
    Logger log(testOptions(clock));
    QStringList expected;
    for (int i = 0; i < 1000; ++i) {
        log.output().output(LogRecordLevel::info, {lineText(i)});
        expected << lineText(i);
    }
    log.flush();
    EXPECT_EQ(fileLines(log.output().filePath()), expected);
}
