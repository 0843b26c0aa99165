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
    LineReader reader;
    std::vector<QByteArray> lines;
    for (const QByteArray& chunk : GetParam().chunks)
        for (QByteArray& line : reader.feed(chunk))
            lines.push_back(std::move(line));
    EXPECT_EQ(lines, GetParam().lines);
}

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
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

} // namespace
