/*
 * Drives PreferencesStore on a real JSON file, with a file-backed secret store and a fixed clock,
 * and compares what its tasks return with what is left on disk. A store loads the file at its
 * first operation, not when it is built, and works from memory afterwards. Tests therefore write
 * the file before the first call and rebuild the store with makeStore() to stand for the next
 * start. The warnings list belongs to the fixture, so it collects messages from successive stores
 * until a test clears it.
 */
#include "storage/preferences_store.h"
#include "storage/secret_store.h"

#include "support/files.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace nuvora {
namespace {

using test::readFile;
using test::runTask;
using test::writeFile;

// The real file fallback of the secret store, one call slower when asked, so
// that operations overlap.
class SlowSecrets final : public SecretStore {
public:
    explicit SlowSecrets(QString folder)
        : files(std::move(folder)) {}
    // Public so that tests can seed and inspect secrets directly through the Now methods, without
    // the delay.
    FileSecretStore files;
    // Looked up when an operation starts, so a test can seed at full speed and slow down later
    // calls.
    std::chrono::milliseconds delay{0};

    // The wait comes first and the file access after it, so the effect lands at the end of the
    // delay. Parameters are taken by value because the coroutine still needs them after
    // suspending, when a caller's temporary may be gone.
    QCoro::Task<Result<std::optional<QString>>> read(QString entry) override {
        co_await QCoro::sleepFor(delay);
        co_return files.readNow(entry);
    }
    QCoro::Task<Result<bool>> write(QString entry, QString value) override {
        co_await QCoro::sleepFor(delay);
        co_return files.writeNow(entry, value);
    }
    QCoro::Task<Result<bool>> replace(QString entry, QString value) override {
        co_await QCoro::sleepFor(delay);
        co_return files.replaceNow(entry, value);
    }
    QCoro::Task<Result<bool>> remove(QString entry) override {
        co_await QCoro::sleepFor(delay);
        co_return files.removeNow(entry);
    }
};

class PreferencesStoreTest : public ::testing::Test {
protected:
    QString root = test::TempEnv::current()->root();
    QString path = root + QStringLiteral("/home/shared_preferences.json");
    SlowSecrets secrets{root + QStringLiteral("/secrets")};
    QStringList warnings;

    // Builds a store on the same file, secrets and warnings as before. The clock stands at
    // 2024-05-06 07:08:09.010, which makes the name of a set-aside copy predictable: its suffix is
    // bad-20240506-070809-010.
    std::unique_ptr<PreferencesStore> makeStore() {
        return std::make_unique<PreferencesStore>(
            path, secrets,
            PreferencesStore::Dependencies{[this](const QString& message) { warnings << message; },
                                           [] { return QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 10)); }});
    }
    // Declared last because makeStore() uses the path, secrets and warnings, and members are
    // initialised in declaration order. It is also destroyed before them, so its warning callback
    // does not outlive the list.
    std::unique_ptr<PreferencesStore> store = makeStore();

    // Parses what is on disk, bypassing the store's in-memory copy.
    Json fileJson() const {
        const QByteArray bytes = readFile(path);
        return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    }
    // The outer optional tells whether the read worked, the inner one whether there is an entry.
    // The outer one is dereferenced unchecked, so call this only while the secret folder is
    // readable; nullopt then means no password is stored.
    std::optional<QString> storedPassword() const {
        return *secrets.files.readNow(PreferencesStore::kDavPasswordEntry).data;
    }
    QStringList badCopies() const {
        return QDir(QFileInfo(path).absolutePath())
            .entryList({QStringLiteral("shared_preferences.json.bad-*")}, QDir::Files);
    }
};

// Sets no dav account; the test that needs one adds it to its own copy.
Config sampleConfig() {
    Config c;
    c.appSetting.locale = "zh_CN";
    c.currentProfileId = "p1";
    c.profiles = {
        Profile::normal({.id = QStringLiteral("p1"), .url = QStringLiteral("https://example.com/s")})};
    c.windowProps.left = 12;
    c.patchClashConfig.mixedPort = 7999;
    return c;
}

TEST_F(PreferencesStoreTest, AMissingFileIsEmptyAndSavedSettingsReadBack) {
    EXPECT_TRUE(runTask(store->isInit()));
    EXPECT_EQ(runTask(store->getConfig()), std::nullopt);
    EXPECT_EQ(runTask(store->getClashConfig()), std::nullopt);
    EXPECT_FALSE(QFile::exists(path)); // reading creates nothing

    const Config saved = sampleConfig();
    EXPECT_TRUE(runTask(store->saveConfig(saved)));
    EXPECT_EQ(runTask(store->getConfig()), saved); // the in-memory copy follows at once
    EXPECT_EQ(fileJson().at("config"), toJson(saved));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    // Masking with 0777 drops the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A fresh store has no memory of the save, so equality here proves the round trip through the
    // file.
    store = makeStore();
    EXPECT_EQ(runTask(store->getConfig()), saved);
    EXPECT_TRUE(badCopies().isEmpty());
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

// Whatever is wrong with the file, start-up gets complete settings, and what
// the user had is kept beside it.
TEST_F(PreferencesStoreTest, AnUnreadableFileIsCopiedAsideAndReplacedByDefaults) {
    // The cases break at different depths: the JSON itself, the top-level value, the "config"
    // value, and fields inside it. Settings held as JSON text are refused here, whereas the older
    // "clash_config" entry may come in that form.
    const std::pair<const char*, QByteArray> cases[] = {
        {"not JSON", "{\"config\": {"},
        {"empty", ""},
        {"not an object", "[1,2]"},
        {"settings that are not an object", R"({"config":"{}"})"},
        {"settings with a wrong kind", R"({"config":{"overrideDns":"yes"}})"},
        {"an account without its user", R"({"config":{"dav":{"uri":"https://dav"}}})"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // With a fixed clock each case produces the same copy name, so the copy left by the
        // previous case has to go first.
        QDir(root + QStringLiteral("/home")).removeRecursively();
        writeFile(path, bytes);
        warnings.clear();
        store = makeStore();

        // A broken file does not count as a failed start: once it is copied aside, the store opens
        // with defaults.
        EXPECT_TRUE(runTask(store->isInit()));
        EXPECT_EQ(runTask(store->getConfig()), Config{});
        // The defaults are also written to disk, so the next start finds a complete file.
        EXPECT_EQ(fileJson(), Json({{"config", toJson(Config{})}}));
        EXPECT_EQ(badCopies(), QStringList{"shared_preferences.json.bad-20240506-070809-010"});
        // The copy has to match byte for byte, even where the original was empty.
        EXPECT_EQ(readFile(path + ".bad-20240506-070809-010"), bytes);
        ASSERT_EQ(warnings.size(), 1);
        EXPECT_TRUE(warnings[0].contains("shared_preferences.json.bad-20240506-070809-010"));
        EXPECT_TRUE(warnings[0].contains("default settings"));
    }
}

// Nothing is overwritten that could not be copied first; the store stays closed.
TEST_F(PreferencesStoreTest, AFileThatCannotBeCopiedLeavesTheStoreClosed) {
    // A folder at this path can be neither read nor copied as a file, whatever rights the test
    // runs with.
    ASSERT_TRUE(QDir().mkpath(path)); // a folder where the file should be
    EXPECT_FALSE(runTask(store->isInit()));
    EXPECT_EQ(runTask(store->getConfig()), std::nullopt);
    // While closed, the store reports writes as failed instead of creating a file or keeping the
    // settings in memory.
    EXPECT_FALSE(runTask(store->saveConfig(sampleConfig())));
    EXPECT_EQ(runTask(store->getClashConfig()), std::nullopt);
    EXPECT_FALSE(runTask(store->clearClashConfig()));
    EXPECT_TRUE(QFileInfo(path).isDir());
    // Five calls were made on the closed store, but the failure is reported once.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains("stays closed"));
}

TEST_F(PreferencesStoreTest, OlderSettingsAreReadTolerantly) {
    // In this older shape, access control sits at the top level with its switch in a separate
    // isAccessControl key. The theme mode and one of the widgets have values that the current
    // settings do not accept.
    writeFile(path, R"({"config":{"accessControl":{"mode":"acceptSelected"},"isAccessControl":true,)"
                    R"("vpnProps":{},"themeProps":{"themeMode":"sepia"},)"
                    R"("appSetting":{"dashboardWidgets":["networkSpeed","weather"]}}})");
    const std::optional<Config> config = runTask(store->getConfig());
    ASSERT_TRUE(config);
    // The two older top-level keys end up together under vpnProps.accessControl.
    EXPECT_TRUE(config->vpnProps.accessControl.enable);
    EXPECT_EQ(config->vpnProps.accessControl.mode, AccessControlMode::acceptSelected);
    // One bad value resets its whole group: "sepia" brings back the default theme settings, and
    // "weather" the default widget list, while the rest of the settings are kept.
    EXPECT_EQ(config->themeProps, defaultThemeProps());
    EXPECT_EQ(config->appSetting.dashboardWidgets, defaultDashboardWidgets());
    EXPECT_TRUE(badCopies().isEmpty());

    ASSERT_TRUE(runTask(store->saveConfig(*config)));
    const Json saved = fileJson().at("config");
    // Saving writes the current shape alone, so the older keys are gone after the first save.
    EXPECT_FALSE(saved.contains("accessControl"));
    EXPECT_FALSE(saved.contains("isAccessControl"));
}

// The older separately stored engine patch: read, merged into the settings and
// removed in one write.
TEST_F(PreferencesStoreTest, TheOlderEnginePatchIsMergedAndRemovedInOneWrite) {
    const std::pair<const char*, const char*> forms[] = {
        {"as an object", R"({"mixed-port":7891,"mode":"global"})"},
        {"as its JSON text", R"("{\"mixed-port\":7891,\"mode\":\"global\"}")"},
    };
    for (const auto& [name, patch] : forms) {
        SCOPED_TRACE(name);
        // The patch is spliced in as raw JSON, so the second form becomes a quoted string that has
        // to be decoded a second time.
        writeFile(path, QByteArray(R"({"config":{"overrideDns":true},"clash_config":)") + patch + "}");
        store = makeStore();
        const std::optional<ClashConfig> older = runTask(store->getClashConfig());
        ASSERT_TRUE(older);
        EXPECT_EQ(older->mixedPort, 7891);
        EXPECT_EQ(older->mode, Mode::global);

        // The store does not merge by itself. The caller puts the older patch into the settings,
        // and saveMigratedConfig then stores the result and drops the old entry together, so no
        // file state holds the patch in neither place.
        Config merged = *runTask(store->getConfig());
        merged.patchClashConfig = *older;
        EXPECT_TRUE(runTask(store->saveMigratedConfig(merged)));
        // The in-memory copy loses the older entry too, without a reload.
        EXPECT_EQ(runTask(store->getClashConfig()), std::nullopt);
        const Json file = fileJson();
        EXPECT_FALSE(file.contains("clash_config"));
        EXPECT_EQ(file.at("config").at("patchClashConfig").at("mixed-port"), 7891);
        // A setting that was already there survives the merge.
        EXPECT_EQ(file.at("config").at("overrideDns"), true);

        store = makeStore();
        EXPECT_EQ(runTask(store->getConfig())->patchClashConfig.mixedPort, 7891);
        EXPECT_EQ(runTask(store->getClashConfig()), std::nullopt);
    }
}

TEST_F(PreferencesStoreTest, AnOlderPatchThatDoesNotDecodeIsDroppedNotTheSettings) {
    writeFile(path, R"({"config":{"overrideDns":true},"clash_config":{"mixed-port":"x"}})");
    // A port of "x" does not decode, so the patch reads as absent; the settings beside it must
    // still load.
    EXPECT_EQ(runTask(store->getClashConfig()), std::nullopt);
    EXPECT_TRUE(runTask(store->getConfig())->overrideDns);
    // Reading the patch and then the settings gives a single warning, and the file is not treated
    // as broken.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(badCopies().isEmpty());
    // An ordinary save also removes the undecodable entry.
    EXPECT_TRUE(runTask(store->saveConfig(Config{})));
    EXPECT_FALSE(fileJson().contains("clash_config"));

    writeFile(path, R"({"config":{},"clash_config":{"mode":"rule"}})");
    store = makeStore();
    EXPECT_TRUE(runTask(store->clearClashConfig()));
    // Clearing takes out the one key: "config" stays the empty object it was and is not filled up
    // with defaults.
    EXPECT_EQ(fileJson(), Json({{"config", Json::object()}}));
}

TEST_F(PreferencesStoreTest, TheDavPasswordLivesOnlyInTheSecretStore) {
    // An older text with the password: moved out at once.
    writeFile(path, R"({"config":{"dav":{"uri":"https://dav.example","user":"ann","password":"hunter2"}}})");
    // Loading does two things here: the caller gets the password with the settings, and the file
    // is rewritten without it once the secret store holds it.
    std::optional<Config> config = runTask(store->getConfig());
    ASSERT_TRUE(config && config->dav);
    EXPECT_EQ(config->dav->password, "hunter2");
    EXPECT_EQ(storedPassword(), "hunter2");
    // Searches the raw bytes, so the password would be found under whatever key it had been left.
    EXPECT_FALSE(readFile(path).contains("hunter2"));
    EXPECT_EQ(fileJson().at("config").at("dav").at("user"), "ann");

    // Read back from there on the next start.
    store = makeStore();
    // The file no longer holds the password, so this value can come only from the secret store.
    config = runTask(store->getConfig());
    EXPECT_EQ(config->dav->password, "hunter2");

    // A changed password is replaced there, never written to the file.
    config->dav->password = "correct horse";
    ASSERT_TRUE(runTask(store->saveConfig(*config)));
    EXPECT_EQ(storedPassword(), "correct horse");
    EXPECT_FALSE(readFile(path).contains("correct horse"));
    EXPECT_FALSE(fileJson().at("config").at("dav").contains("password"));

    // A record that does not know the password leaves it alone.
    config->dav->password.reset();
    ASSERT_TRUE(runTask(store->saveConfig(*config)));
    EXPECT_EQ(storedPassword(), "correct horse");

    // Removing the account removes it.
    config->dav.reset();
    ASSERT_TRUE(runTask(store->saveConfig(*config)));
    EXPECT_EQ(storedPassword(), std::nullopt);
    // The missing account is written as an explicit null instead of leaving the key out.
    EXPECT_TRUE(fileJson().at("config").at("dav").is_null());
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

// A secret store that fails keeps the password where it is rather than lose it.
TEST_F(PreferencesStoreTest, APasswordThatCannotBeMovedStaysInTheOlderFile) {
    const QByteArray older =
        R"({"config":{"dav":{"uri":"https://dav.example","user":"ann","password":"hunter2"}}})";
    writeFile(path, older);
    // The folder must exist beforehand so that its mode can be opened up; the secret store then
    // refuses to use it.
    ASSERT_TRUE(QDir().mkpath(secrets.files.folder()));
    ASSERT_EQ(::chmod(QFile::encodeName(secrets.files.folder()).constData(), 0777),
              0); // refused: open to others

    const std::optional<Config> config = runTask(store->getConfig());
    // The caller still gets the password, taken from the older text, although moving it failed.
    EXPECT_EQ(config->dav->password, "hunter2");
    // Byte equality shows the file was not rewritten at all; removing the password first would
    // have lost it.
    EXPECT_EQ(readFile(path), older);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains("could not be moved"));
    // Warnings must not carry the password itself.
    EXPECT_FALSE(warnings[0].contains("hunter2"));

    // A save still keeps it out of the file, and says the secret store failed.
    EXPECT_TRUE(runTask(store->saveConfig(*config)));
    EXPECT_FALSE(readFile(path).contains("hunter2"));
    // The load gave the first warning and the save the second, while the save itself still reports
    // success.
    EXPECT_EQ(warnings.size(), 2);
}

// Operations run in the order they were called, each after the previous one.
TEST_F(PreferencesStoreTest, OperationsRunInTheOrderTheyWereCalled) {
    // Seeded directly, so that the load has a password to fetch and must wait for the secret
    // store.
    ASSERT_TRUE(secrets.files.writeNow(PreferencesStore::kDavPasswordEntry, "stored").isSuccess());
    writeFile(path, R"({"config":{"dav":{"uri":"u","user":"ann"}}})");
    secrets.delay = std::chrono::milliseconds(50);

    Config first = sampleConfig();
    first.dav = DAV{"u", "ann", QStringLiteral("first"), "backup.zip"};
    Config second = sampleConfig();
    second.overrideDns = true;
    second.dav = DAV{"u", "ann", QStringLiteral("second"), "backup.zip"};

    // QCoro tasks start running when called, so the three calls below arrive while this load is
    // still waiting. Without a queue, they could act before the settings are loaded.
    auto loading = store->getConfig(); // waits for the slow secret store
    auto savingFirst = store->saveConfig(first);
    auto savingSecond = store->saveConfig(second);
    auto reading = store->getConfig();
    // Still "stored", not "first": the load finished before the first save replaced the password.
    EXPECT_EQ(runTask(std::move(loading))->dav->password, "stored");
    EXPECT_TRUE(runTask(std::move(savingFirst)));
    EXPECT_TRUE(runTask(std::move(savingSecond)));
    // Called last, so it must see the second save although nothing had finished when it was
    // issued.
    EXPECT_EQ(runTask(std::move(reading)), second);
    // Had the two saves overlapped, "first" could have ended up as the stored password.
    EXPECT_EQ(storedPassword(), "second");
    EXPECT_EQ(fileJson().at("config").at("overrideDns"), true);
}

} // namespace
} // namespace nuvora
