/*
 * Pins down the text layout of a log record: error lines, numbered stack frames, the time, then
 * the message with its level's emoji. The layout tests pass a hand-made LogRecord straight to
 * formatLogRecord and compare the returned lines, with no file involved. The last test goes
 * through a real Logger and reads its file, because only there are true stack frames captured and
 * filtered.
 */
#include "log/log_record.h"
#include "log/logger.h"
#include "log/stack_trace.h"

#include "log_test_support.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <stdexcept>

using namespace nuvora;
using nuvora::test::FakeClock;
using nuvora::test::fileLines;
using nuvora::test::testOptions;

namespace {

// Small values show the zero padding: 42 ms is printed as .042.
const QDateTime recordTime(QDate(2024, 1, 5), QTime(7, 8, 9, 42));

} // namespace

TEST(LogRecordLayout, ErrorLinesFramesTimeThenMessage) {
    // Of these five frames the empty one, the blank one and the logger's own are dropped. The rest
    // are numbered anew after the old "#0" is stripped, so the fifth comes out as #1.
    StackTrace frames{QStringLiteral("#0      main (file:///app.cpp:3:1)"), QString(), QStringLiteral("   "),
                      QStringLiteral("app(nuvora::Logger::log(...)+0x12) [0x1]"),
                      QStringLiteral("app(_start+0x2) [0x2]")};
    const LogRecord record{LogRecordLevel::error, QStringLiteral("connect failed\nsecond line"),
                           QStringLiteral("timeout\nafter 5 s"), frames, recordTime};
    EXPECT_EQ(formatLogRecord(record), (QStringList{
                                           "timeout",
                                           "after 5 s",
                                           "#0   main (file:///app.cpp:3:1)",
                                           "#1   app(_start+0x2) [0x2]",
                                           "2024-01-05 07:08:09.042",
                                           "⛔ connect failed",
                                           "⛔ second line",
                                       }));
}

TEST(LogRecordLayout, AtMostTwentyFramesAndNoneWithoutError) {
    StackTrace frames;
    for (int i = 0; i < 30; ++i)
        frames << QStringLiteral("frame %1").arg(i);
    const QStringList withError =
        formatLogRecord({LogRecordLevel::warning, "m", QStringLiteral("e"), frames, recordTime});
    // One error line, 20 of the 30 frames, then the time and the message make 23 lines. Index 0 is
    // the error, so index 20 holds the last frame, #19.
    ASSERT_EQ(withError.size(), 1 + 20 + 2);
    EXPECT_EQ(withError[20], "#19   frame 19");

    // The same frames are passed in, but without an error text they are left out.
    const QStringList withoutError =
        formatLogRecord({LogRecordLevel::info, "m", std::nullopt, frames, recordTime});
    EXPECT_EQ(withoutError, (QStringList{"2024-01-05 07:08:09.042", "💡 m"}));
}

TEST(LogRecordLayout, LevelEmojis) {
    // Trace has no emoji but keeps the separating space. The warning sign is written as escapes
    // because its second code point, a variation selector, is invisible.
    const std::vector<std::pair<LogRecordLevel, QString>> cases = {
        {LogRecordLevel::trace, " x"},  {LogRecordLevel::debug, "🐛 x"},
        {LogRecordLevel::info, "💡 x"},  {LogRecordLevel::warning, "\u26A0\uFE0F x"},
        {LogRecordLevel::error, "⛔ x"}, {LogRecordLevel::fatal, "👾 x"},
    };
    for (const auto& [level, line] : cases)
        EXPECT_EQ(formatLogRecord({level, "x", std::nullopt, {}, recordTime}).last(), line) << int(level);
}

// The stack is taken where the error is caught, and the logger's own frames
// stay out of the file.
// The first frame names the test's own function. Optimised builds move catch
// paths into a local ".cold" clone that has no exported name; such a frame
// shows only its offset in the test binary.
bool isCatchingFrame(const QString& frame) {
    // gtest builds this class name from the suite and test names, so renaming the test below means
    // changing it here too. The second pattern accepts a bare offset such as tests_log(+0x1a2b).
    return frame.contains("LogRecordLayout_CaughtErrorShowsTheCatchingFunction_Test::TestBody") ||
           frame.contains(QRegularExpression(R"(tests_log\(\+0x[0-9a-f]+\))"));
}

TEST(LogRecordLayout, CaughtErrorShowsTheCatchingFunction) {
    FakeClock clock;
    Logger log(testOptions(clock));
    try {
        throw std::runtime_error("disk full");
    } catch (const std::exception& e) {
        log.error(QStringLiteral("saving failed"), QString::fromUtf8(e.what()), captureStackTrace());
    }
    // No trace given: the logger takes the stack at the call.
    log.error(QStringLiteral("second"), QStringLiteral("boom"));

    // No flush is needed, since a record with level error is written at once.
    const QStringList lines = fileLines(log.output().filePath());
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[0], "disk full");
    EXPECT_TRUE(lines[1].startsWith("#0   ")) << lines[1].toStdString();
    EXPECT_TRUE(isCatchingFrame(lines[1])) << lines[1].toStdString();
    // The error text stands directly above its frames, so the line after "boom" is the second
    // record's frame #0.
    const qsizetype second = lines.indexOf("boom");
    ASSERT_GT(second, 0);
    EXPECT_TRUE(isCatchingFrame(lines[second + 1])) << lines[second + 1].toStdString();
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains("nuvora::Logger::") || line.contains("nuvora::FileLogOutput::") ||
                     line.contains("captureStackTrace"))
            << line.toStdString();
    // Stops at "boom", so only the first record's frames are counted against the limit of 20.
    const qsizetype frames = std::count_if(lines.begin(), lines.begin() + second,
                                           [](const QString& line) { return line.startsWith('#'); });
    EXPECT_LE(frames, 20);
    EXPECT_EQ(lines.last(), "⛔ second");
}
