/*
 * Checks how a byte stream is cut into lines and how deep JSON nesting is measured. The line tests
 * feed a table of chunks to one reader and compare the collected lines, first with the default
 * limit and then with a limit of four bytes. The depth tests build nested text around the limit
 * and ask for a plain yes or no.
 */
#include "clash/json_depth.h"
#include "clash/line_reader.h"

#include <gtest/gtest.h>

#include <vector>

using nuvora::LineReader;

namespace {

struct Case {
    const char* name;
    std::vector<QByteArray> chunks;
    std::vector<QByteArray> lines;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class LineReaderTest : public testing::TestWithParam<Case> {};

TEST_P(LineReaderTest, SplitsAtEveryLineEnd) {
    // One reader takes all chunks of a case, since the held part of a line and a pending carriage
    // return must survive between calls.
    LineReader reader;
    std::vector<QByteArray> lines;
    for (const QByteArray& chunk : GetParam().chunks)
        for (QByteArray& line : reader.feed(chunk))
            lines.push_back(std::move(line));
    EXPECT_EQ(lines, GetParam().lines);
}

// A line feed that follows a carriage return belongs to the same line end even in the next chunk:
// "a\r" then "\nb\n" gives a and b, with no empty line between them.
INSTANTIATE_TEST_SUITE_P(
    Framing, LineReaderTest,
    testing::Values(Case{"lf", {"a\nb\n"}, {"a", "b"}}, Case{"crlf", {"a\r\nb\r\n"}, {"a", "b"}},
                    Case{"cr", {"a\rb\r"}, {"a", "b"}},
                    Case{"split line held until its end", {"{\"a\"", ":1}", "\n"}, {"{\"a\":1}"}},
                    Case{"crlf split between chunks", {"a\r", "\nb\n"}, {"a", "b"}},
                    Case{"cr then a line", {"a\r", "b\n"}, {"a", "b"}},
                    Case{"empty line kept", {"a\n\nb\n"}, {"a", "", "b"}}, Case{"no end yet", {"abc"}, {}}),
    [](const testing::TestParamInfo<Case>& info) {
        std::string name = info.param.name;
        // Test names may hold only letters, digits and underscores, so the spaces of the readable
        // names are replaced.
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

} // namespace

namespace {

struct LimitCase {
    const char* name;
    std::vector<QByteArray> chunks;
    std::vector<QByteArray> lines;
    int dropped;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

class LineLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(LineLimitTest, ALineOverTheLimitIsDroppedAndTheNextOneRead) {
    LineReader reader(4);
    std::vector<QByteArray> lines;
    for (const QByteArray& chunk : GetParam().chunks)
        for (QByteArray& line : reader.feed(chunk))
            lines.push_back(std::move(line));
    EXPECT_EQ(lines, GetParam().lines);
    EXPECT_EQ(reader.takeDroppedLines(), GetParam().dropped);
    // Taking the count also resets it.
    EXPECT_EQ(reader.takeDroppedLines(), 0);
}

// With the limit at 4, "abcd" passes and "abcde" is dropped. In the grown case "ab" and "cd" still
// fit, "ef" goes over, and the rest up to the line end is discarded, which counts as one line. A
// line over the limit is counted even before its end arrives.
INSTANTIATE_TEST_SUITE_P(
    Limit, LineLimitTest,
    testing::Values(LimitCase{"at_the_limit", {"abcd\n"}, {"abcd"}, 0},
                    LimitCase{"one_chunk", {"abcde\nok\n"}, {"ok"}, 1},
                    LimitCase{"grown_over_chunks", {"ab", "cd", "ef", "gh\r\nok\n"}, {"ok"}, 1},
                    LimitCase{"still_unended", {"abcdefgh", "ijkl"}, {}, 1},
                    LimitCase{"two_long_lines", {"abcde\rfghij\rk\r"}, {"k"}, 2}),
    [](const testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST(LineLimit, TheDefaultIsWhatTheEngineAccepts) {
    EXPECT_EQ(LineReader::maxLineBytes, qsizetype(256) * 1024 * 1024);
}

TEST(JsonDepth, ContainersCountStringsDoNot) {
    const auto nested = [](int levels, const QByteArray& inner = "1") {
        return QByteArray(levels, '[') + inner + QByteArray(levels, ']');
    };
    // The default limit is 512 levels: exactly 512 is accepted, 513 is not.
    EXPECT_FALSE(nuvora::jsonNestedDeeperThan(nested(512)));
    EXPECT_TRUE(nuvora::jsonNestedDeeperThan(nested(513)));
    EXPECT_TRUE(nuvora::jsonNestedDeeperThan(nested(100000)));
    EXPECT_FALSE(nuvora::jsonNestedDeeperThan(QByteArray(100000, '[').prepend("\"").append("\"")));
    // The escaped quote must not end the string, or the four brackets after it would count as
    // levels 513 to 516.
    EXPECT_FALSE(nuvora::jsonNestedDeeperThan(nested(512, R"("\"[[[[")")));
    // Objects and arrays count alike: object, array, object, array makes 4, which is over 3.
    EXPECT_TRUE(nuvora::jsonNestedDeeperThan(R"({"a":[{"b":[1]}]})", 3));
    EXPECT_FALSE(nuvora::jsonNestedDeeperThan(R"([[1],[2],[3],[4]])", 2)) << "siblings are not deeper";
}

} // namespace
