/*
 * Pins down the exact output of two helpers: the one that turns wildcard bypass patterns into
 * address blocks, and the one that stores key/value pairs in a file. The pattern tests compare a
 * table of inputs with complete lists, so the order of blocks matters as much as their content.
 * The storage test writes below the root of the current TempEnv, which must therefore exist when
 * it runs.
 */
#include "common/proxy_bypass.h"
#include "common/saved_values.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStandardPaths>

#include "support/temp_env.h"

#include <filesystem>

using namespace nuvora;

using Entries = std::vector<std::string>;

TEST(ProxyBypassTest, PatternTranslations) {
    const std::vector<std::pair<std::string, Entries>> cases{
        {"127.*", {"127.0.0.0/8"}},
        {"10.*", {"10.0.0.0/8"}},
        {"172.16.*", {"172.16.0.0/16"}},
        {"192.168.*", {"192.168.0.0/16"}},
        {"192.168.1.*", {"192.168.1.0/24"}},
        {"10.1.2.3*", {"10.1.2.3/32", "10.1.2.30/31", "10.1.2.32/29"}},
        // Second octet 2, 20-29 or 200-255: no single block holds them.
        {"172.2*",
         {"172.2.0.0/16", "172.20.0.0/14", "172.24.0.0/14", "172.28.0.0/15", "172.200.0.0/13",
          "172.208.0.0/12", "172.224.0.0/11"}},
        {"25*", {"25.0.0.0/8", "250.0.0.0/7", "252.0.0.0/6"}},
        {"0*", {"0.0.0.0/8"}},
        // Parts after the "*" cannot be followed: covered by the part up to it.
        {"192.168.*.1", {"192.168.0.0/16"}},
        // Kept as written.
        {"*", {"*"}},
        {"localhost", {"localhost"}},
        {"*.local", {"*.local"}},
        {"*zhihu.com", {"*zhihu.com"}},
        {"*.*", {"*.*"}},
        {"1.2.3.4", {"1.2.3.4"}},
        {"10.0.0.0/8", {"10.0.0.0/8"}},
        {"300.*", {"300.*"}},
        {"1.2.3.4.*", {"1.2.3.4.*"}},
        {"10..*", {"10..*"}},
        {"a1.*", {"a1.*"}},
        {"::1", {"::1"}},
    };
    for (const auto& [pattern, expected] : cases)
        EXPECT_EQ(translateBypassPattern(pattern), expected) << pattern;
}

TEST(ProxyBypassTest, ListKeepsOrderAndDropsRepeats) {
    EXPECT_EQ(translateBypassPatterns({"localhost", "127.*", "127.0.0.0/8", "10.*", "localhost"}),
              (Entries{"localhost", "127.0.0.0/8", "10.0.0.0/8"}));
    EXPECT_EQ(translateBypassPatterns({}), Entries{});
}

TEST(SavedValuesTest, RoundTripsAwkwardValuesOwnerOnly) {
    const std::filesystem::path file =
        QFile::encodeName(nuvora::test::TempEnv::current()->root() + "/nested/folder/saved").toStdString();
    // A file that does not exist reads as no value, which differs from an empty set of values.
    EXPECT_FALSE(readSavedValues(file));
    // A line feed, a carriage return, a literal backslash followed by n, and extra equals signs
    // would all be misread if values were stored without escaping.
    const SavedValues values{{"a", "two\nlines\r\\n"}, {"b", "x=y=z"}, {"empty", ""}, {"list", "['a', 'b']"}};
    ASSERT_TRUE(writeSavedValues(file, values));
    EXPECT_EQ(readSavedValues(file), values);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A second write replaces the whole content, so the keys "b", "empty" and "list" must be gone
    // afterwards.
    ASSERT_TRUE(writeSavedValues(file, {{"a", "1"}}));
    EXPECT_EQ(readSavedValues(file), (SavedValues{{"a", "1"}}));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".new"));
}
