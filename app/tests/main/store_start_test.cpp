// The key-value stores' steps of start-up in whole client processes: the
// stores' folder first, the encrypted store with its key from the secure
// credential store last.
#include "support/secret_service.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <functional>
#include <sys/stat.h>

namespace nuvora::test {
namespace {

// Holds for clients that keep the test's XDG_DATA_HOME; the test with two homes builds its paths
// itself.
QString clientHome() {
    return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Nuvora/Nuvora");
}

// Leaves the client no way to a Secret Service, so its key has to come from the private file. The
// display variables go too because libdbus can look for a session bus through an X display when no
// address is given.
QProcessEnvironment withoutBus() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

// Makes the folder with mode 0700 and the file with 0600, set explicitly so that the umask has no
// say. It returns void because ASSERT_TRUE needs that.
void writePrivateFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    ::chmod(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), 0700);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    ::chmod(QFile::encodeName(path).constData(), 0600);
}

// The client program, killed at the end whatever happened.
class Client final {
public:
    Client(const QStringList& arguments, const QProcessEnvironment& environment) {
        _process.setProgram(QStringLiteral(NUVORA_TEST_CLIENT_PATH));
        _process.setArguments(arguments);
        _process.setProcessEnvironment(environment);
        _process.start();
    }
    // In the test with two starts this is what ends the first client before the second begins. It
    // is killed outright, so the store must open again without an orderly close.
    ~Client() {
        _process.kill();
        _process.waitForFinished(2000);
    }
    // Whether it printed `text` within the limit.
    bool prints(const QByteArray& text) {
        // A client that ends early stops the wait at once instead of using up the 20 s. Output
        // that came together with its end is fetched by one more read, and the text decides the
        // result, not the reason the wait stopped.
        return spinUntil(
                   [&] {
                       _out += _process.readAllStandardOutput();
                       return _out.contains(text) || _process.state() == QProcess::NotRunning;
                   },
                   20s) &&
               (_out += _process.readAllStandardOutput()).contains(text);
    }
    QProcess& process() { return _process; }

private:
    QProcess _process;
    QByteArray _out;
};

// One state of the stores' files that start-up must refuse. Here setUp is called without a check,
// so every case needs one.
struct StoreFailure {
    const char* name;
    std::function<void()> setUp;
    const char* message;
};

void PrintTo(const StoreFailure& c, std::ostream* os) {
    *os << c.name;
}

class StoreStartFailureTest : public testing::TestWithParam<StoreFailure> {};

// A store that cannot be had ends start-up with its reason and code 1.
TEST_P(StoreStartFailureTest, EndsStartUp) {
    // Runs before the client exists, since the client looks at these files while it starts.
    GetParam().setUp();
    Client client({QStringLiteral("main")}, withoutBus());
    ASSERT_TRUE(client.process().waitForFinished(20000));
    // Read as UTF-8 because one of the expected messages is Chinese.
    const QString error = QString::fromUtf8(client.process().readAllStandardError());
    EXPECT_EQ(client.process().exitCode(), 1) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("start-up failed: ") + QString::fromUtf8(GetParam().message)))
        << error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    StoreSteps, StoreStartFailureTest,
    testing::Values(StoreFailure{"short_store_key",
                                 [] {
                                     // The record "file" sends the client to the private file for
                                     // its key. The key there has 15 bytes, which is too short,
                                     // and start-up has to end instead of going on with another
                                     // key.
                                     writePrivateFile(clientHome() + QStringLiteral("/mmkv/secret_store"),
                                                      "file\n");
                                     writePrivateFile(clientHome() +
                                                          QStringLiteral("/secrets/mmkv_secret_key"),
                                                      "123456789012345");
                                 },
                                 "获取或生成用于 MMKV 加密的密钥失败"},
                    StoreFailure{"stores_folder_blocked",
                                 [] {
                                     // A file where the stores' folder belongs.
                                     QDir().mkpath(clientHome());
                                     // The parent folder is made but "mmkv" itself is an empty
                                     // file, so a folder of that name cannot be created.
                                     QFile blocker(clientHome() + QStringLiteral("/mmkv"));
                                     ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
                                 },
                                 "cannot make the key-value stores' folder"}),
    [](const testing::TestParamInfo<StoreFailure>& info) { return std::string(info.param.name); });

// The first start makes the key and the encrypted store; the next start opens
// that store with the same key (a new key would not open it), in the keyring
// or, with no Secret Service, in the private file.
TEST(StoreStart, TheEncryptedStoreOpensWithTheKeptKeyOnEveryStart) {
    for (const bool withKeyring : {false, true}) {
        SCOPED_TRACE(withKeyring ? "keyring" : "file");
        // Declared outside the loop over the starts: the keyring has to live through both, or the
        // second start could not find the first one's key.
        std::unique_ptr<PrivateSecretService> service;
        QProcessEnvironment environment = withoutBus();
        // Each round has a home of its own, so the keyring round does not meet the record and key
        // file left by the round before.
        const QString home = TempEnv::current()->root() +
                             (withKeyring ? QStringLiteral("/with-keyring") : QStringLiteral("/without"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home);
        if (withKeyring) {
            service = std::make_unique<PrivateSecretService>(TempEnv::current()->root() +
                                                             QStringLiteral("/keyring"));
            ASSERT_TRUE(service->failure().isEmpty()) << service->failure().toStdString();
            environment = service->environment();
            // The assignment above replaced the whole environment, so the home has to be put in
            // again.
            environment.insert(QStringLiteral("XDG_DATA_HOME"), home);
        }
        const QString stores = home + QStringLiteral("/Nuvora/Nuvora/mmkv");
        // The first pass creates key and store, the second has to open them. "ready" is printed
        // only after the whole sequence, so a store that fails to open fails the pass.
        for (int start = 0; start < 2; ++start) {
            Client client({QStringLiteral("prepare")}, environment);
            ASSERT_TRUE(client.prints("ready ")) << client.process().readAllStandardError().toStdString();
        }
        EXPECT_TRUE(QFileInfo::exists(stores + QStringLiteral("/encrypted_kv.sqlite")));
        // Masks out the read bit for others: mode 0700 gives 0, while 0755 would not.
        EXPECT_EQ(QFileInfo(stores).permissions() & QFileDevice::ReadOther, 0);
        QFile record(stores + QStringLiteral("/secret_store"));
        ASSERT_TRUE(record.open(QIODevice::ReadOnly));
        EXPECT_EQ(record.readAll(), withKeyring ? QByteArray("keyring\n") : QByteArray("file\n"));
        // Checked both ways: the key file must exist without a keyring and must be absent with
        // one, so a key in the keyring has no copy on disk.
        EXPECT_EQ(QFileInfo::exists(home + QStringLiteral("/Nuvora/Nuvora/secrets/mmkv_secret_key")),
                  !withKeyring);
    }
}

} // namespace
} // namespace nuvora::test
