// The secure credential store against a real Secret Service (a keyring daemon
// on a private bus) and the file fallback. Each start of the client is a child
// process, as it is for the person using it.
#include "support/secret_service.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <csignal>
#include <memory>
#include <sys/stat.h>

namespace nuvora::test {
namespace {

// The client prints this after "failed: " when the stored key is too short.
const QString kShortKeyMessage = QStringLiteral("获取或生成用于 MMKV 加密的密钥失败");

// A code of -1 stands for a client that hung or crashed, since neither leaves a usable exit code.
struct ClientRun {
    int code = -1;
    QStringList lines;
    QString text() const { return lines.join(u'\n'); }
    // Matches a whole line, not a part of one.
    bool has(const QString& line) const { return lines.contains(line); }
};

// One start of the client, ended by a watchdog if it hangs.
ClientRun runClient(const QStringList& arguments, const QProcessEnvironment& environment) {
    QProcess client;
    client.setProcessEnvironment(environment);
    // Error output goes straight to the test's own, so the parsed lines hold nothing but the
    // client's answers.
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(QStringLiteral(NUVORA_KEYCHAIN_CLIENT_PATH), arguments);
    ClientRun run;
    if (!client.waitForFinished(30000)) {
        client.kill();
        client.waitForFinished(2000);
        ADD_FAILURE() << "the client hung: " << arguments.join(u' ').toStdString();
        // Returns code -1 and no lines, so the caller's own checks fail as well.
        return run;
    }
    // After a crash exitCode() has no meaning, so it is read only after a normal exit.
    run.code = client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1;
    // Skipping empty parts drops the piece after the last line break: "ok\n" becomes the single
    // line "ok".
    run.lines = QString::fromUtf8(client.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    return run;
}

QString appData() {
    return TempEnv::current()->appData();
}
QString storesFolder() {
    return appData() + QStringLiteral("/mmkv");
}
// Holds the word "keyring" or "file", the choice that later starts follow.
QString recordPath() {
    return storesFolder() + QStringLiteral("/secret_store");
}
// Exists only once the file fallback was chosen, so its absence proves that no key went to a file.
QString secretsFolder() {
    return appData() + QStringLiteral("/secrets");
}
QString encryptedStorePath() {
    return storesFolder() + QStringLiteral("/encrypted_kv.sqlite");
}

// A missing file and an empty one both give an empty array; callers that must tell them apart
// check for existence.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every log line written so far.
QString allLogs() {
    // The files come in no fixed order, which is enough for counting and searching but not for
    // checking a sequence.
    QString all;
    QDirIterator logs(appData() + QStringLiteral("/logs"), QDir::Files);
    while (logs.hasNext())
        all += QString::fromUtf8(fileBytes(logs.next()));
    return all;
}

// The display variables go too, because D-Bus can launch a session bus by itself when it finds an
// X display.
QProcessEnvironment withoutBus() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test gets a keyring of its own under its temporary root, so entries cannot leak
        // from one test to another.
        _service =
            std::make_unique<PrivateSecretService>(TempEnv::current()->root() + QStringLiteral("/keyring"));
        ASSERT_TRUE(_service->failure().isEmpty()) << _service->failure().toStdString();
    }

    // Without a token the client receives an empty argument, prints the stored token and stores
    // nothing.
    ClientRun start(const QString& token = {}) {
        return runClient({QStringLiteral("start"), token}, _service->environment());
    }
    // Reaches the keyring directly, past the choice between keyring and file. These modes exit
    // with 0 even on an error, so tests must compare the text and not the code.
    ClientRun keyring(const QStringList& arguments) { return runClient(arguments, _service->environment()); }
    // Returns the client's whole answer, such as "value <key>", "absent" or an error line. Callers
    // cut off the first six characters to get the key itself.
    QString storedKey() {
        const ClientRun read = keyring({QStringLiteral("read"), QStringLiteral("mmkv_secret_key")});
        return read.lines.value(0);
    }

    std::unique_ptr<PrivateSecretService> _service;
};

TEST_F(KeyringTest, EntriesAreReadWrittenOnceReplacedAndRemoved) {
    const QString entry = QStringLiteral("webdav_password");
    struct Step {
        QStringList arguments;
        QString answer;
    };
    // The order matters: each step relies on the entry as the steps before left it.
    const Step steps[] = {
        {{"read", entry}, "absent"},
        {{"remove", entry}, "ok"}, // absent is no error
        {{"write", entry, "first"}, "ok"},
        {{"read", entry}, "value first"},
        {{"write", entry, "second"}, "error: the secret exists already and is kept: webdav_password"},
        {{"read", entry}, "value first"},
        {{"replace", entry, "second"}, "ok"},
        {{"read", entry}, "value second"},
        {{"read", "another_entry"}, "absent"},
        {{"remove", entry}, "ok"},
        {{"read", entry}, "absent"},
    };
    for (const Step& step : steps) {
        // Each step is a new process, so an answer can only come from the keyring and not from the
        // client's memory.
        const ClientRun run = keyring(step.arguments);
        EXPECT_EQ(run.text(), step.answer) << step.arguments.join(u' ').toStdString();
    }
}

TEST_F(KeyringTest, TheStoreKeyIsMadeOnceAndReusedOnTheNextStart) {
    const ClientRun first = start(QStringLiteral("from the first start"));
    ASSERT_EQ(first.code, 0) << first.text().toStdString();
    EXPECT_TRUE(first.has(QStringLiteral("kind keyring")));
    EXPECT_TRUE(first.has(QStringLiteral("token none")));
    const QString key = storedKey();
    ASSERT_TRUE(key.startsWith(QStringLiteral("value "))) << key.toStdString();
    // "value " is six characters long.
    const QString text = key.mid(6);
    EXPECT_EQ(text.size(), 24);
    EXPECT_TRUE(text.endsWith(QStringLiteral("==")));
    EXPECT_EQ(QString::fromUtf8(fileBytes(recordPath())).trimmed(), QStringLiteral("keyring"));
    // The folder itself must be missing, not merely empty.
    EXPECT_FALSE(QFileInfo::exists(secretsFolder())); // nothing falls back to a file

    const ClientRun second = start();
    ASSERT_EQ(second.code, 0) << second.text().toStdString();
    EXPECT_TRUE(second.has(QStringLiteral("token from the first start")));
    EXPECT_EQ(storedKey(), key);

    // The log names the store once per start and never shows the key.
    const QString logs = allLogs();
    // Two starts give two lines. The storedKey() runs in between add none, because they do not go
    // through the choice of store.
    EXPECT_EQ(logs.count(QStringLiteral("secure credential store: the system keyring")), 2)
        << logs.toStdString();
    EXPECT_FALSE(logs.contains(text));
}

TEST_F(KeyringTest, AShortStoredKeyStopsStartUpAndIsKept) {
    // Fifteen characters, one too few, placed before the first start so that start-up finds a key
    // and does not make one.
    ASSERT_EQ(keyring({"write", "mmkv_secret_key", "123456789012345"}).text(), QStringLiteral("ok"));
    const ClientRun run = start(QStringLiteral("never stored"));
    EXPECT_EQ(run.code, 1);
    // Compares the whole output: start-up has to stop before the "kind" and "token" lines.
    EXPECT_EQ(run.text(), QStringLiteral("failed: ") + kShortKeyMessage);
    EXPECT_EQ(storedKey(), QStringLiteral("value 123456789012345"));
    EXPECT_FALSE(QFileInfo::exists(encryptedStorePath()));
}

TEST_F(KeyringTest, AWrongKeyFailsAndKeepsTheData) {
    ASSERT_EQ(start(QStringLiteral("kept")).code, 0);
    const QString key = storedKey().mid(6);
    ASSERT_TRUE(QFileInfo::exists(encryptedStorePath()));

    // This key is 24 characters long and passes the length check, so the failure below comes from
    // opening the store.
    ASSERT_EQ(keyring({"replace", "mmkv_secret_key", "another key of 24 chars="}).text(),
              QStringLiteral("ok"));
    const ClientRun wrong = start(QStringLiteral("never stored"));
    EXPECT_EQ(wrong.code, 1);
    EXPECT_TRUE(wrong.text().startsWith(QStringLiteral("failed: "))) << wrong.text().toStdString();
    EXPECT_EQ(storedKey(), QStringLiteral("value another key of 24 chars=")); // not replaced either

    // The data is still there for the right key.
    ASSERT_EQ(keyring({"replace", "mmkv_secret_key", key}).text(), QStringLiteral("ok"));
    const ClientRun right = start();
    ASSERT_EQ(right.code, 0) << right.text().toStdString();
    // Also proves that the refused start did not write its own token.
    EXPECT_TRUE(right.has(QStringLiteral("token kept")));
}

TEST_F(KeyringTest, ALockedKeyringFailsAndNeverLeadsToANewKey) {
    // Locked before the first start: no key is made and no store is opened.
    ASSERT_TRUE(_service->lockDefaultCollection());
    const ClientRun locked = start(QStringLiteral("never stored"));
    EXPECT_EQ(locked.code, 1);
    // Only the beginning is compared, so the rest of the message may vary.
    EXPECT_TRUE(locked.text().startsWith(QStringLiteral("failed: the keyring is locked")))
        << locked.text().toStdString();
    EXPECT_FALSE(QFileInfo::exists(encryptedStorePath()));
    EXPECT_TRUE(keyring({"read", "mmkv_secret_key"})
                    .text()
                    .startsWith(QStringLiteral("error: the keyring is locked")));

    // Locked on a later start: the stored key stays and is used once unlocked.
    ASSERT_TRUE(_service->restartKeyring(PrivateSecretService::Keyring::unlocked));
    // "absent" rather than an error shows that the keyring answers again and that the locked start
    // left no key in it.
    EXPECT_EQ(storedKey(), QStringLiteral("absent"));
    ASSERT_EQ(start(QStringLiteral("first")).code, 0);
    const QString key = storedKey();
    // Now a key and a store exist, so a new key would make the stored token unreadable.
    ASSERT_TRUE(_service->lockDefaultCollection());
    const ClientRun again = start(QStringLiteral("never stored"));
    EXPECT_EQ(again.code, 1);
    EXPECT_TRUE(again.text().startsWith(QStringLiteral("failed: the keyring is locked")))
        << again.text().toStdString();
    ASSERT_TRUE(_service->restartKeyring(PrivateSecretService::Keyring::unlocked));
    // The keyring's contents outlive its restart, so an equal key means that the locked start did
    // not touch it.
    EXPECT_EQ(storedKey(), key);
    const ClientRun unlocked = start();
    ASSERT_EQ(unlocked.code, 0) << unlocked.text().toStdString();
    EXPECT_TRUE(unlocked.has(QStringLiteral("token first")));
}

TEST_F(KeyringTest, AKeyringThatDoesNotAnswerFailsAtTheLimit) {
    ASSERT_EQ(keyring({"write", "mmkv_secret_key", "0123456789abcdefghijklmn"}).text(), QStringLiteral("ok"));
    const pid_t daemon = pid_t(_service->keyringPid());
    // A pid of 0 or below would send the signal to a whole process group.
    ASSERT_GT(daemon, 0);
    // A stopped daemon keeps its bus connection, so calls to it get no reply at all, where a
    // killed one would lead to a prompt error.
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    QElapsedTimer elapsed;
    elapsed.start();
    // Allows 400 ms for each keyring call. The result is checked only after the daemon has been
    // told to continue.
    const ClientRun stalled = keyring({"read-within", "mmkv_secret_key", "400"});
    ::kill(daemon, SIGCONT);
    EXPECT_TRUE(stalled.text().startsWith(QStringLiteral("error: the keyring cannot be reached")))
        << stalled.text().toStdString();
    // Leaves ample room for starting the client, yet stays far below the usual D-Bus reply timeout
    // of 25 seconds, so the client's own limit must have ended the wait.
    EXPECT_LT(elapsed.elapsed(), 5000);
    EXPECT_EQ(keyring({"read", "mmkv_secret_key"}).text(), QStringLiteral("value 0123456789abcdefghijklmn"));
}

TEST_F(KeyringTest, AKeyringThatIsGoneLaterIsNotSwitchedForAFile) {
    ASSERT_EQ(start(QStringLiteral("first")).code, 0);
    // The bus stays up without a keyring on it.
    ASSERT_TRUE(_service->restartKeyring(PrivateSecretService::Keyring::none));
    // Covers both ways to lose the keyring: a bus on which nobody answers for it, and no bus at
    // all.
    for (const QProcessEnvironment& environment : {_service->environment(), withoutBus()}) {
        const ClientRun run = runClient({QStringLiteral("start")}, environment);
        EXPECT_EQ(run.code, 1);
        EXPECT_TRUE(run.text().startsWith(QStringLiteral("failed: the keyring cannot be reached")))
            << run.text().toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(secretsFolder()));
    // The record still names the keyring, so a later start with the keyring back can find its key.
    EXPECT_EQ(QString::fromUtf8(fileBytes(recordPath())).trimmed(), QStringLiteral("keyring"));
}

// Has no shared set-up, since these tests need different buses or none.
class FileFallbackTest : public ::testing::Test {};

// Three starts share one data folder while their surroundings change, so the first start's record
// has to decide for the other two.
TEST_F(FileFallbackTest, WithoutASecretServiceTheKeyLivesInAPrivateFileForGood) {
    // A bus without a Secret Service, then no bus at all.
    PrivateSecretService bare(TempEnv::current()->root() + QStringLiteral("/bare"),
                              PrivateSecretService::Keyring::none);
    ASSERT_TRUE(bare.failure().isEmpty()) << bare.failure().toStdString();
    const ClientRun first = runClient({QStringLiteral("start"), QStringLiteral("first")}, bare.environment());
    ASSERT_EQ(first.code, 0) << first.text().toStdString();
    EXPECT_TRUE(first.has(QStringLiteral("kind file")));
    EXPECT_EQ(QString::fromUtf8(fileBytes(recordPath())).trimmed(), QStringLiteral("file"));
    const QString keyPath = secretsFolder() + QStringLiteral("/mmkv_secret_key");
    const QByteArray key = fileBytes(keyPath);
    // The file holds the 24 key characters and nothing else, not even a line break.
    EXPECT_EQ(key.size(), 24);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(secretsFolder()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(keyPath).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const ClientRun second = runClient({QStringLiteral("start")}, withoutBus());
    ASSERT_EQ(second.code, 0) << second.text().toStdString();
    // The token is readable only with the first start's key, so this start took it from the file.
    EXPECT_TRUE(second.has(QStringLiteral("token first")));

    // A keyring that appears later changes nothing: the key stays in the file.
    PrivateSecretService keyring(TempEnv::current()->root() + QStringLiteral("/keyring"));
    ASSERT_TRUE(keyring.failure().isEmpty()) << keyring.failure().toStdString();
    const ClientRun third = runClient({QStringLiteral("start")}, keyring.environment());
    ASSERT_EQ(third.code, 0) << third.text().toStdString();
    EXPECT_TRUE(third.has(QStringLiteral("kind file")));
    EXPECT_TRUE(third.has(QStringLiteral("token first")));
    // The key was not copied into the new keyring either.
    EXPECT_EQ(runClient({"read", "mmkv_secret_key"}, keyring.environment()).text(), QStringLiteral("absent"));
    EXPECT_EQ(fileBytes(keyPath), key);

    const QString logs = allLogs();
    // The reason is logged once, by the start that made the choice; the later two follow the
    // record.
    EXPECT_EQ(logs.count(QStringLiteral("(no Secret Service answers on the session bus)")), 1)
        << logs.toStdString();
    // One line for each of the three starts; the plain "read" run adds none.
    EXPECT_EQ(logs.count(QStringLiteral("secure credential store: a file readable only by this user")), 3);
    EXPECT_FALSE(logs.contains(QString::fromLatin1(key)));
}

TEST_F(FileFallbackTest, ALostRecordIsRebuiltOnlyFromTheKeyFile) {
    ASSERT_EQ(runClient({QStringLiteral("start"), QStringLiteral("first")}, withoutBus()).code, 0);
    // The key file shows where the key is.
    ASSERT_TRUE(QFile::remove(recordPath()));
    const ClientRun rebuilt = runClient({QStringLiteral("start")}, withoutBus());
    ASSERT_EQ(rebuilt.code, 0) << rebuilt.text().toStdString();
    EXPECT_TRUE(rebuilt.has(QStringLiteral("token first")));
    // The start wrote the record anew, so the next one need not infer the place again.
    EXPECT_EQ(QString::fromUtf8(fileBytes(recordPath())).trimmed(), QStringLiteral("file"));

    // Without record and key file, stored values forbid a fresh choice.
    ASSERT_TRUE(QFile::remove(recordPath()));
    ASSERT_TRUE(QFile::remove(secretsFolder() + QStringLiteral("/mmkv_secret_key")));
    // Kept to show that the refused start leaves the sealed values alone.
    const QByteArray before = fileBytes(encryptedStorePath());
    const ClientRun refused = runClient({QStringLiteral("start")}, withoutBus());
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.text().startsWith(QStringLiteral("failed: no record of the secure store")))
        << refused.text().toStdString();
    // A new key here could not open the existing store.
    EXPECT_FALSE(QFileInfo::exists(secretsFolder() + QStringLiteral("/mmkv_secret_key")));
    EXPECT_EQ(fileBytes(encryptedStorePath()), before);

    // An unreadable record is an error too, never a fresh choice.
    QFile record(recordPath());
    ASSERT_TRUE(record.open(QIODevice::WriteOnly));
    // Neither of the two words a record can hold.
    record.write("somewhere else\n");
    // Closing writes out the buffered text before the client reads the file.
    record.close();
    const ClientRun unreadable = runClient({QStringLiteral("start")}, withoutBus());
    EXPECT_EQ(unreadable.code, 1);
    EXPECT_TRUE(unreadable.text().startsWith(QStringLiteral("failed: the secure store record is unreadable")))
        << unreadable.text().toStdString();
}

} // namespace
} // namespace nuvora::test
