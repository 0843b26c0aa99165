/*
 * Tests the hub and two of its helpers: the bounded log, the UTF-8 check, and how a start request
 * for an image file is judged. None of the images used here is allowed, so start() returns a
 * refusal text holding the digest it computed. Comparing that text shows whether the file was read
 * or treated as unreadable.
 */
#include "allowed_sha256.h"
#include "service/hub/hub.h"
#include "service/hub/log_ring.h"
#include "service/hub/utf8.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace nuvora;
using namespace nuvora::test;

TEST(LogRing, KeepsTheNewestHundredEntriesWithLineFeeds) {
    LogRing ring;
    EXPECT_TRUE(ring.getLogs().empty());
    for (int i = 1; i <= 101; ++i)
        ring.logMessage(std::to_string(i));
    // Of 101 messages the first is dropped, so the oldest one left is "2".
    const auto logs = ring.getLogs();
    ASSERT_EQ(logs.size(), 100u);
    EXPECT_EQ(logs.front(), "2\n");
    EXPECT_EQ(logs.back(), "101\n");
}

TEST(Utf8, AcceptsOnlyWellFormedText) {
    // Both overlong forms spell a slash in more bytes than it needs, the surrogate is U+D800, and
    // the last four-byte form would be U+110000.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain ascii\n", true},
        {"\xc3\xa9t\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", true},
        {"\xff", false},
        {"\xc3", false},             // truncated
        {"\xc0\xaf", false},         // overlong
        {"\xe0\x80\xaf", false},     // overlong
        {"\xed\xa0\x80", false},     // surrogate
        {"\xf4\x90\x80\x80", false}, // above U+10FFFF
        {"\xe4\xb8", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(isValidUtf8(text), valid) << testing::PrintToString(text);
}

// What the hub hashes: regular files only, the bytes it can read, with the caller's rights.
class HubImageTest : public testing::Test {
protected:
    ScratchDir dir;
    Hub hub{ALLOWED_SHA256};
};

TEST_F(HubImageTest, ThingsThatAreNotReadableRegularFilesHaveTheEmptyDigest) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    // Sparse: too large without taking the space.
    std::ofstream((dir / "huge").string()).close();
    ASSERT_EQ(::truncate((dir / "huge").c_str(), static_cast<off_t>(EngineImage::maxSize + 1)), 0);
    // A FIFO without a writer could block the open and /dev/zero never ends, so neither may be
    // read. The last path names a real file followed by a NUL; a C call would cut it there and
    // open the file.
    const std::vector<std::string> paths = {
        (dir / "missing").string(), (dir / "fifo").string(),
        dir.path().string(),        "/dev/zero",
        (dir / "huge").string(),    std::string(FIXTURE_ENGINE) + std::string(1, '\0'),
    };
    for (const auto& path : paths) {
        EXPECT_EQ(hub.start(path, "x"), refusalText("", ALLOWED_SHA256)) << path;
    }
    EXPECT_TRUE(hub.getLogs().empty()); // refusals are not logged
}

TEST_F(HubImageTest, FilesAreReadWithTheCallersRights) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act for another user";
    copyWithMode(FIXTURE_OTHER, dir / "private", 0700);
    const std::string path = (dir / "private").string();
    // Root reads it; nobody may not, so the helper does not either.
    EXPECT_EQ(hub.start(path, "x", Caller{0, 0}), refusalText(sha256Of(path), ALLOWED_SHA256));
    // The digest just computed for root must not be reused for this caller.
    EXPECT_EQ(hub.start(path, "x", Caller{65534, 0}), refusalText("", ALLOWED_SHA256));
    ::chmod(path.c_str(), 0755);
    EXPECT_EQ(hub.start(path, "x", Caller{65534, 0}), refusalText(sha256Of(path), ALLOWED_SHA256));
    // The thread's own identity is back: root reads the private file again.
    ::chmod(path.c_str(), 0700);
    EXPECT_EQ(hub.start(path, "x"), refusalText(sha256Of(path), ALLOWED_SHA256));
}

TEST_F(HubImageTest, AnEmptyAllowedDigestMatchesNothing) {
    Hub unset("");
    // A missing file has an empty digest too, so comparing the two alone would count as a match.
    EXPECT_EQ(unset.start((dir / "missing").string(), "x"), refusalText("", ""));
}
