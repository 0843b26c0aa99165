/*
 * Opens encrypted key-value stores on real files in a temporary folder, closes them and opens them
 * again to check what survives. Some tests hand a key text straight to KvStore and inspect the raw
 * file bytes; others go through KvStores::initializeEncrypted, which takes the key from a
 * SecretStore, either FileSecretStore on disk or the in-memory FixedSecrets. Refusals are expected
 * as StorageError, and the tests then check that the stored data and the stored key stayed as they
 * were. Inner braces end a store's life, so that the next one has to read from disk.
 */
#include "storage/kv_stores.h"
#include "storage/secret_store.h"
#include "storage/store_values.h"

#include "support/task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace nuvora {
namespace {

using test::runTask;

// Every byte of the store's files, the journal included.
QByteArray rawBytes(const QString& folder) {
    // The listing is sorted by name by default, so two calls over unchanged files return equal
    // bytes and can be compared directly.
    QByteArray all;
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files)) {
        QFile in(file.filePath());
        EXPECT_TRUE(in.open(QIODevice::ReadOnly));
        all += in.readAll();
    }
    return all;
}

// A secret store that holds a given key in memory or fails on demand.
class FixedSecrets final : public SecretStore {
public:
    // No value means that no key was ever stored. An empty text is still a stored key.
    std::optional<QString> stored;
    // Only read looks at this; a write succeeds even while it is set.
    QString failure;
    // Counts replacements too, because replace goes through write. Zero therefore proves that
    // start-up made no key of its own.
    int writes = 0;

    // The entry name is ignored: whatever is asked for, the one held value is the answer.
    QCoro::Task<Result<std::optional<QString>>> read(QString) override {
        if (!failure.isEmpty())
            co_return Result<std::optional<QString>>::error(failure);
        co_return Result<std::optional<QString>>::success(stored);
    }
    // Overwrites without asking, unlike FileSecretStore, which refuses to write an existing entry.
    // A wrongly renewed key would thus show up in both the value and the count.
    QCoro::Task<Result<bool>> write(QString, QString value) override {
        ++writes;
        stored = value;
        co_return Result<bool>::success(true);
    }
    QCoro::Task<Result<bool>> replace(QString entry, QString value) override {
        co_return co_await write(std::move(entry), std::move(value));
    }
    QCoro::Task<Result<bool>> remove(QString) override {
        stored.reset();
        co_return Result<bool>::success(true);
    }
};

// The stores and the secrets get sibling folders, so a scan of the store files cannot pick up the
// key file.
class EncryptedStoreTest : public ::testing::Test {
protected:
    QString mmkv() const { return _dir.path() + QStringLiteral("/mmkv"); }
    QString secrets() const { return _dir.path() + QStringLiteral("/secrets"); }
    // Returns the error text of a start-up that failed, or an empty text when it succeeded, so
    // callers must check that the result is not empty. An exception other than StorageError passes
    // through and fails the test.
    QString initializeFails(SecretStore& secrets) {
        KvStores stores(mmkv());
        try {
            runTask(stores.initializeEncrypted(secrets));
        } catch (const StorageError& error) {
            EXPECT_FALSE(stores.hasEncryptedStore());
            return QString::fromUtf8(error.what());
        }
        return {};
    }
    QTemporaryDir _dir;
};

TEST_F(EncryptedStoreTest, ValuesAreSealedInTheFileAndReadableAfterReopening) {
    const QString key = QStringLiteral("0123456789abcdefghijklmn");
    {
        KvStore store(mmkv(), QStringLiteral("encrypted_kv"), key);
        EncryptedStoreValues values(store);
        values.setToken(QStringLiteral("TOKEN-PLAIN-TEXT-1234"));
        values.setSavedEmail(QStringLiteral("someone@example.invalid"));
        values.setConnectedTime(987654321);
        store.setBytes(QStringLiteral("blob"), QByteArray("BYTES-PLAIN-TEXT"));
        // Read while the store is still open, when recent writes may be in the journal and not yet
        // in the main file.
        const QByteArray raw = rawBytes(mmkv());
        // Without bytes to search, the checks below would pass without proving anything.
        ASSERT_FALSE(raw.isEmpty());
        for (const QByteArray plain : {"TOKEN-PLAIN-TEXT", "someone@example", "BYTES-PLAIN-TEXT"})
            EXPECT_FALSE(raw.contains(plain)) << plain.constData();
    }
    KvStore store(mmkv(), QStringLiteral("encrypted_kv"), key);
    EncryptedStoreValues values(store);
    EXPECT_EQ(values.token(), QStringLiteral("TOKEN-PLAIN-TEXT-1234"));
    EXPECT_EQ(values.savedEmail(), QStringLiteral("someone@example.invalid"));
    EXPECT_EQ(values.connectedTime(), 987654321);
    EXPECT_EQ(store.bytes(QStringLiteral("blob")), QByteArray("BYTES-PLAIN-TEXT"));
    // Looks again after the close and reopen, since closing can move journal content into the main
    // file.
    EXPECT_FALSE(rawBytes(mmkv()).contains("TOKEN-PLAIN-TEXT"));
}

TEST_F(EncryptedStoreTest, AWrongKeyFailsToOpenAndKeepsTheData) {
    // Right and wrong key are both 24 characters long, so the refusal comes from the content and
    // not from the length.
    const QString key = QStringLiteral("the right key, 24 chars!");
    {
        KvStore store(mmkv(), QStringLiteral("encrypted_kv"), key);
        store.setText(QStringLiteral("token"), QStringLiteral("kept"));
    }
    const QByteArray before = rawBytes(mmkv());
    // The error has to come from the constructor: a wrong key must be noticed at opening, before
    // any value is read or written.
    EXPECT_THROW(KvStore(mmkv(), QStringLiteral("encrypted_kv"), QStringLiteral("the wrong key, 24 chars!")),
                 StorageError);
    EXPECT_THROW(KvStore(mmkv(), QStringLiteral("encrypted_kv")), StorageError); // no key at all
    // Compares every byte, so a refused opening may not even rewrite a header.
    EXPECT_EQ(rawBytes(mmkv()), before);
    KvStore store(mmkv(), QStringLiteral("encrypted_kv"), key);
    EXPECT_EQ(store.text(QStringLiteral("token")), QStringLiteral("kept"));
}

TEST_F(EncryptedStoreTest, ASealedValueIsBoundToItsEntryName) {
    const QString key = QStringLiteral("0123456789abcdefghijklmn");
    {
        KvStore store(mmkv(), QStringLiteral("encrypted_kv"), key);
        store.setText(QStringLiteral("token"), QStringLiteral("secret"));
        store.setText(QStringLiteral("profile"), QStringLiteral("{}"));
    }
    {
        // Goes past KvStore and edits the table directly, once the scope above has closed the
        // store.
        SQLite::Database raw(QFile::encodeName(mmkv() + QStringLiteral("/encrypted_kv.sqlite")).toStdString(),
                             SQLite::OPEN_READWRITE);
        // The copied bytes were sealed with the right key, so the entry name is the one thing that
        // no longer fits.
        raw.exec("UPDATE kv SET value = (SELECT value FROM kv WHERE key = 'token') WHERE key = 'profile'");
    }
    KvStore store(mmkv(), QStringLiteral("encrypted_kv"), key);
    // The mismatch reads as a missing value: neither an exception nor the other entry's text.
    EXPECT_EQ(store.text(QStringLiteral("profile")), std::nullopt);
    EXPECT_TRUE(store.contains(QStringLiteral("profile"))); // not wiped
    EXPECT_EQ(store.text(QStringLiteral("token")), QStringLiteral("secret"));
}

TEST_F(EncryptedStoreTest, APlainStoreIsNotSealedLater) {
    {
        KvStore store(mmkv(), QStringLiteral("encrypted_kv"));
        store.setInt(QStringLiteral("n"), 1);
    }
    // Giving a key for a file begun without one is an error, not a conversion.
    EXPECT_THROW(KvStore(mmkv(), QStringLiteral("encrypted_kv"), QStringLiteral("0123456789abcdefghijklmn")),
                 StorageError);
}

TEST_F(EncryptedStoreTest, TheSecretFileIsMadeOnceAndReusedOnTheNextStart) {
    FileSecretStore file(secrets());
    QString firstKey;
    {
        KvStores stores(mmkv());
        // Before initialisation the accessor throws; it does not fall back to an unsealed store.
        EXPECT_THROW(stores.encryptedStore(), StorageError);
        runTask(stores.initializeEncrypted(file));
        stores.encryptedStore().setText(QStringLiteral("token"), QStringLiteral("from the first start"));
        // A second initialisation fails and the first store stays in use.
        EXPECT_THROW(runTask(stores.initializeEncrypted(file)), StorageError);
        EXPECT_EQ(stores.encryptedStore().text(QStringLiteral("token")),
                  QStringLiteral("from the first start"));
    }
    const auto stored = file.readNow(QStringLiteral("mmkv_secret_key"));
    ASSERT_TRUE(stored.isSuccess());
    // There are two layers to check: the result must carry data, and the optional inside it must
    // hold an entry.
    ASSERT_TRUE(stored.data && *stored.data);
    firstKey = **stored.data;
    // Fits 16 bytes in Base64: five groups of three bytes give 20 characters, and the last byte
    // gives two more plus "==", 24 in all.
    EXPECT_EQ(firstKey.size(), 24);
    EXPECT_TRUE(firstKey.endsWith(QStringLiteral("==")));
    // Neither character occurs in the URL-safe Base64 alphabet.
    EXPECT_FALSE(firstKey.contains(u'+') || firstKey.contains(u'/'));
    EXPECT_FALSE(rawBytes(mmkv()).contains(firstKey.toLatin1()));

    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(secrets()).constData(), &info), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(file.entryPath(QStringLiteral("mmkv_secret_key"))).constData(), &info),
              0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Hidden files are listed as well, so a leftover temporary file would fail this.
    EXPECT_EQ(QDir(secrets()).entryList(QDir::Files | QDir::Hidden), QStringList{"mmkv_secret_key"});

    // Stands for the next program start: it shares only the folders with the first one, so reading
    // the token proves that the stored key was used.
    KvStores secondStart(mmkv());
    runTask(secondStart.initializeEncrypted(file));
    EXPECT_EQ(secondStart.encryptedStore().text(QStringLiteral("token")),
              QStringLiteral("from the first start"));
    EXPECT_EQ(**file.readNow(QStringLiteral("mmkv_secret_key")).data, firstKey);
    // The entry is never replaced.
    EXPECT_TRUE(file.writeNow(QStringLiteral("mmkv_secret_key"), QStringLiteral("another key of 24 chars"))
                    .isError());
    EXPECT_EQ(**file.readNow(QStringLiteral("mmkv_secret_key")).data, firstKey);
}

TEST_F(EncryptedStoreTest, ACredentialEntryIsReplacedWholeAndRemoved) {
    FileSecretStore file(secrets());
    const QString entry = QStringLiteral("webdav_password");
    EXPECT_TRUE(file.removeNow(entry).isSuccess()); // nothing there yet
    // Replacing works without an earlier entry, so callers need not write first.
    ASSERT_TRUE(file.replaceNow(entry, QStringLiteral("first")).isSuccess());
    ASSERT_TRUE(file.replaceNow(entry, QStringLiteral("second")).isSuccess());
    EXPECT_EQ(**file.readNow(entry).data, QStringLiteral("second"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(file.entryPath(entry)).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(QDir(secrets()).entryList(QDir::Files | QDir::Hidden), QStringList{entry});
    ASSERT_TRUE(file.removeNow(entry).isSuccess());
    // An absent entry is a successful read with an empty inner optional, which keeps it apart from
    // a failed read.
    EXPECT_FALSE(file.readNow(entry).data->has_value());
}

TEST_F(EncryptedStoreTest, SecretFilesOpenToOthersAreRefused) {
    FileSecretStore file(secrets());
    ASSERT_TRUE(file.writeNow(QStringLiteral("mmkv_secret_key"), QStringLiteral("0123456789abcdefghijklmn"))
                    .isSuccess());
    const QByteArray entry = QFile::encodeName(file.entryPath(QStringLiteral("mmkv_secret_key")));
    const QByteArray folder = QFile::encodeName(secrets());

    ASSERT_EQ(::chmod(entry.constData(), 0644), 0);
    EXPECT_TRUE(file.readNow(QStringLiteral("mmkv_secret_key")).isError());
    EXPECT_FALSE(initializeFails(file).isEmpty());
    EXPECT_FALSE(QFile::exists(mmkv() + QStringLiteral("/encrypted_kv.sqlite"))); // no store with a new key
    // Puts the file right again so that the next step tests the folder's mode alone.
    ASSERT_EQ(::chmod(entry.constData(), 0600), 0);

    ASSERT_EQ(::chmod(folder.constData(), 0755), 0);
    EXPECT_TRUE(file.readNow(QStringLiteral("mmkv_secret_key")).isError());
    EXPECT_TRUE(file.writeNow(QStringLiteral("other"), QStringLiteral("x")).isError());
    ASSERT_EQ(::chmod(folder.constData(), 0700), 0);

    // Changing the owner needs root rights on Linux. Both modes are correct again here, so only
    // the ownership can cause the refusal.
    ASSERT_EQ(::chown(entry.constData(), 65534, 65534), 0); // someone else's file
    EXPECT_TRUE(file.readNow(QStringLiteral("mmkv_secret_key")).isError());
}

TEST_F(EncryptedStoreTest, AShortStoredKeyStopsStartUpAndSixteenCharactersAreUsed) {
    FixedSecrets secrets;
    // Fifteen characters, one below the shortest accepted key.
    secrets.stored = QStringLiteral("123456789012345");
    EXPECT_EQ(initializeFails(secrets), QStringLiteral("获取或生成用于 MMKV 加密的密钥失败"));
    EXPECT_EQ(secrets.stored, QStringLiteral("123456789012345")); // never replaced
    EXPECT_EQ(secrets.writes, 0);

    secrets.stored = QStringLiteral("1234567890123456");
    {
        KvStores stores(mmkv());
        runTask(stores.initializeEncrypted(secrets));
        stores.encryptedStore().setInt(QStringLiteral("connectedTime"), 5);
    }
    EXPECT_EQ(secrets.writes, 0);
    // The text itself is the key: the store opens with it unchanged.
    KvStore direct(mmkv(), QStringLiteral("encrypted_kv"), QStringLiteral("1234567890123456"));
    EXPECT_EQ(direct.intValue(QStringLiteral("connectedTime")), 5);
}

TEST_F(EncryptedStoreTest, AFailingSecretStoreStopsStartUpWithoutANewKey) {
    FixedSecrets secrets;
    secrets.failure = QStringLiteral("the keyring is locked");
    EXPECT_EQ(initializeFails(secrets), QStringLiteral("the keyring is locked"));
    EXPECT_EQ(secrets.writes, 0);
    // An empty stored text is a stored key too: too short, not replaced.
    secrets.failure.clear();
    // Assigning a null QString still fills the optional; only reset() or nullopt would mean "no
    // key".
    secrets.stored = QString();
    EXPECT_EQ(initializeFails(secrets), QStringLiteral("获取或生成用于 MMKV 加密的密钥失败"));
    EXPECT_EQ(secrets.writes, 0);
}

TEST_F(EncryptedStoreTest, TheDefaultStoreOpensAtFirstUse) {
    KvStores stores(mmkv());
    // Constructing KvStores touches nothing on disk; the folder appears with the first store that
    // is opened.
    EXPECT_FALSE(QDir(mmkv()).exists());
    stores.defaultStore().setBool(QStringLiteral("privacy_agreed"), true);
    EXPECT_TRUE(QFile::exists(mmkv() + QStringLiteral("/mmkv.default.sqlite")));
    KvStores next(mmkv());
    EXPECT_TRUE(next.defaultStore().boolValue(QStringLiteral("privacy_agreed")));
}

} // namespace
} // namespace nuvora
