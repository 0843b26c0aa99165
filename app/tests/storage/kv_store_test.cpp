/*
 * Checks KvStore against real SQLite files in a temporary folder. Tests write through one store
 * and, where durability matters, read back through a second one opened on the same folder and name
 * after the first was destroyed or its process was killed. The numeric and bool getters answer the
 * caller's fallback for an absent entry while text and bytes answer nullopt, so most reads use a
 * fallback that differs from the stored value.
 */
#include "storage/kv_store.h"

#include <QFile>
#include <QTemporaryDir>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <sys/wait.h>
#include <unistd.h>

namespace nuvora {
namespace {

class KvStoreTest : public ::testing::Test {
protected:
    // QTemporaryDir creates just its own directory, so this subfolder is missing until a KvStore
    // creates it.
    QString folder() const { return _dir.path() + QStringLiteral("/mmkv"); }
    QTemporaryDir _dir;
};

TEST_F(KvStoreTest, EveryKindRoundTripsAndSurvivesReopening) {
    // The explicit length of 7 matters: without it the array would end at the leading zero byte
    // and be empty.
    const QByteArray binary("\x00\x01\xff raw", 7);
    {
        KvStore store(folder(), QStringLiteral("values"));
        EXPECT_FALSE(store.boolValue(QStringLiteral("b")));
        EXPECT_TRUE(store.boolValue(QStringLiteral("b"), true));
        EXPECT_EQ(store.intValue(QStringLiteral("i"), 7), 7);
        EXPECT_EQ(store.doubleValue(QStringLiteral("d"), 1.5), 1.5);
        EXPECT_EQ(store.text(QStringLiteral("s")), std::nullopt);
        EXPECT_EQ(store.bytes(QStringLiteral("x")), std::nullopt);

        store.setBool(QStringLiteral("b"), true);
        store.setInt(QStringLiteral("i"), std::numeric_limits<qint64>::min());
        store.setDouble(QStringLiteral("d"), -0.125);
        store.setText(QStringLiteral("s"), QStringLiteral("héllo 世界"));
        store.setText(QStringLiteral("empty"), QString());
        store.setBytes(QStringLiteral("x"), binary);
        store.setBool(QStringLiteral("b"), false); // overwrite
    }
    // The inner scope has destroyed the first store, so these values can come only from disk.
    KvStore store(folder(), QStringLiteral("values"));
    // With true as the fallback, a lost entry would read true; only the stored false passes.
    EXPECT_FALSE(store.boolValue(QStringLiteral("b"), true));
    EXPECT_EQ(store.intValue(QStringLiteral("i")), std::numeric_limits<qint64>::min());
    EXPECT_EQ(store.doubleValue(QStringLiteral("d")), -0.125);
    EXPECT_EQ(store.text(QStringLiteral("s")), QStringLiteral("héllo 世界"));
    // Null and empty QStrings compare equal, so this shows the entry exists instead of reading as
    // nullopt.
    EXPECT_EQ(store.text(QStringLiteral("empty")), QString());
    EXPECT_EQ(store.bytes(QStringLiteral("x")), binary);
    // Keys come back sorted, not in the order written, and "b" appears once although it was set
    // twice.
    EXPECT_EQ(store.keys(), (QStringList{"b", "d", "empty", "i", "s", "x"}));
}

TEST_F(KvStoreTest, RemovingAndWrongKindsReadAsAbsent) {
    KvStore store(folder(), QStringLiteral("values"));
    store.setText(QStringLiteral("token"), QStringLiteral("abc"));
    // Setting a text to nullopt deletes the entry.
    store.setText(QStringLiteral("token"), std::nullopt);
    EXPECT_FALSE(store.contains(QStringLiteral("token")));
    EXPECT_EQ(store.text(QStringLiteral("token")), std::nullopt);
    store.remove(QStringLiteral("never-there"));

    store.setInt(QStringLiteral("n"), 5);
    EXPECT_EQ(store.text(QStringLiteral("n")), std::nullopt);
    EXPECT_TRUE(store.boolValue(QStringLiteral("n"), true));
    // No conversion between kinds: the stored 5 would give 5.0, but the fallback 2.0 comes back.
    EXPECT_EQ(store.doubleValue(QStringLiteral("n"), 2.0), 2.0);
    EXPECT_EQ(store.intValue(QStringLiteral("n")), 5);
}

TEST_F(KvStoreTest, StoresAreSeparateFilesInWalMode) {
    KvStore first(folder(), QStringLiteral("first"));
    KvStore second(folder(), QStringLiteral("second"));
    first.setInt(QStringLiteral("k"), 1);
    EXPECT_EQ(second.intValue(QStringLiteral("k"), -1), -1);
    EXPECT_EQ(first.path(), folder() + QStringLiteral("/first.sqlite"));
    // The mask must come out as 0, so one of these three permissions being set is enough to fail.
    EXPECT_EQ(QFile::permissions(folder()) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);

    // SQLite records WAL mode in the database file, so a separate read-only connection can see it.
    SQLite::Database raw(QFile::encodeName(first.path()).toStdString(), SQLite::OPEN_READONLY);
    EXPECT_EQ(raw.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST_F(KvStoreTest, AFolderThatCannotBeMadeThrows) {
    // A regular file in the parent's place stops folder creation whatever rights the test runs
    // with.
    QFile blocker(_dir.path() + QStringLiteral("/file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(KvStore(_dir.path() + QStringLiteral("/file/mmkv"), QStringLiteral("s")), StorageError);
}

// A write that has returned is on disk even when the process dies right after
// it, without closing the store or reaching a checkpoint.
TEST_F(KvStoreTest, WritesOfAKilledProcessSurvive) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::alarm(10); // the child's own watchdog
        // The child must not return into the test runner; SIGKILL also skips this store's
        // destructor, so nothing gets closed in an orderly way.
        KvStore store(folder(), QStringLiteral("crash"));
        for (int i = 0; i < 50; ++i)
            store.setInt(QStringLiteral("n%1").arg(i), i);
        store.setText(QStringLiteral("last"), QStringLiteral("written before the kill"));
        ::raise(SIGKILL);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Tells the intended kill from a SIGALRM sent by the watchdog or from an abort.
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    KvStore store(folder(), QStringLiteral("crash"));
    EXPECT_EQ(store.text(QStringLiteral("last")), QStringLiteral("written before the kill"));
    // The fallback -1 lies outside 0 to 49, so a lost entry shows up.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(store.intValue(QStringLiteral("n%1").arg(i), -1), i);
}

} // namespace
} // namespace nuvora
