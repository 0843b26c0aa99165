/*
 * Tests how the client's configuration is loaded, synced and stored, the log upload it can start,
 * and the stored guide filter. newRun() replaces the provider container while the stores and the
 * sandbox service stay, which plays a restart of the client. A configuration goes from the service
 * through syncConfig() to the held value and the encrypted store, and the next run starts from
 * that store. Answers are scripted before the sync that should receive them, and packs counts over
 * a whole test, across its runs.
 */
#include "providers/account_providers.h"
#include "providers/app_state_providers.h"
#include "providers/settings_providers.h"
#include "storage/store_values.h"

#include "network/sandbox_fixture.h"
#include "support/files.h"
#include "support/task.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace nuvora::test {
namespace {

enum class Packing { archive, nothing, fails };

// The log packer as the upload sees it: an archive file, nothing to pack, or a failure.
QCoro::Task<std::optional<QString>> pack(Packing packing, QString path) {
    // In a coroutine this surfaces where the task is awaited, not at the call. The path is taken
    // by value so that it lives as long as the coroutine does.
    if (packing == Packing::fails)
        throw std::runtime_error("disk full");
    if (packing == Packing::nothing)
        co_return std::nullopt;
    writeFile(path, "PK\x05\x06 a packed log");
    co_return path;
}

// Each container is one run of the client over the same stores and service.
class CurrentConfigTest : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        // A fatal failure in the base SetUp() only returns from that function. Without this check
        // newRun() would go on with an api and stores that may not be there.
        if (HasFatalFailure())
            return;
        newRun();
    }

    void newRun() {
        // The old run is destroyed before the new one is built, so two runs are not alive over the
        // same stores. Assigning to container alone would build the new one first.
        container.reset();
        auto services = std::make_shared<AccountServices>();
        services->api = api.get();
        services->defaultStore = plain.get();
        services->encryptedStore = encrypted.get();
        // packing is read when the upload asks for a log, so a test can still change it after
        // newRun(). The counter gives each archive a name of its own, such as app-1.zip and then
        // app-2.zip.
        services->uploadLogPath = [this] {
            ++packs;
            return pack(packing, dir.path() + QStringLiteral("/upload/app-%1.zip").arg(packs));
        };
        container =
            std::make_unique<ProviderContainer>(ProviderContainer::Dependencies{&state, {}, services});
    }

    CurrentConfig& config() { return *container->hold(currentConfigProvider); } // kept alive
    std::optional<QString> stored() const { return EncryptedStoreValues(*encrypted).config(); }

    void scriptConfig(const Json& conf) const {
        // A scripted answer is used up by one request. After that the service goes back to its own
        // configuration.
        sandbox->script(Json{{"path", "v1/conf"}, {"data", Json{{"conf", conf}}}});
    }
    std::size_t configRequests() const { return sandbox->requests(QStringLiteral("v1/conf")).size(); }
    std::size_t uploadRequests() const { return sandbox->requests(QStringLiteral("v1/logs/upload")).size(); }
    // The archives the service accepted (a request refused for want of a token is sent again).
    std::size_t acceptedUploads() const {
        return sandbox->control("GET", QStringLiteral("/control/uploads")).size();
    }

    GlobalState state{GlobalState::Dependencies{}};
    Packing packing = Packing::archive;
    int packs = 0;
    // Declared last and so destroyed first, while the state it points to and the counter its
    // upload callback changes still exist.
    std::unique_ptr<ProviderContainer> container;
};

// Checks both the held value and what is left in the store. The text "{}" is readable, so the
// defaults are held and their full text replaces it, while a text that cannot be read is removed.
TEST_F(CurrentConfigTest, StartsFromTheStoredCopy) {
    ConfigWarp anonymous;
    anonymous.conf.nodes.allowAnonymous = true;
    struct Case {
        const char* name;
        std::optional<QString> text;
        std::optional<ConfigWarp> expected; // and stored as its compact text; none: no "config" left
    };
    const std::vector<Case> cases{
        {"a stored configuration", toJsonText(anonymous), anonymous},
        {"an empty object takes the defaults", QStringLiteral("{}"), ConfigWarp{}},
        {"not JSON", QStringLiteral("{\"conf\":"), std::nullopt},
        {"JSON that is no configuration", QStringLiteral("[1,2]"), std::nullopt},
        {"a wrongly typed part", QStringLiteral("{\"conf\":{\"nodes\":{\"allowAnonymous\":\"yes\"}}}"),
         std::nullopt},
        {"an empty text", QString(), std::nullopt},
        {"nothing stored", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncryptedStoreValues(*encrypted).setConfig(c.text);
        // The text is stored first, because a new run reads it when its provider is first used.
        newRun();
        EXPECT_EQ(config().value(), c.expected);
        EXPECT_EQ(stored(), c.expected ? std::optional<QString>(toJsonText(*c.expected)) : std::nullopt);
    }
    // Starting from the stored copy sends no request; that takes a syncConfig().
    EXPECT_EQ(configRequests(), 0u);
}

TEST_F(CurrentConfigTest, AFailedSyncKeepsTheLastGoodConfigurationAndADecodedOneReplacesIt) {
    // Nothing held yet: a failure leaves nothing.
    sandbox->script(Json{{"path", "v1/conf"}, {"code", 500}, {"message", "busy"}});
    EXPECT_FALSE(runTask(config().syncConfig()));
    EXPECT_EQ(config().value(), std::nullopt);
    EXPECT_EQ(stored(), std::nullopt);

    // The service's configuration.
    ASSERT_TRUE(runTask(config().syncConfig()));
    ASSERT_TRUE(config().value());
    const ConfigWarp good = *config().value();
    EXPECT_TRUE(good.conf.nodes.allowAnonymous);
    EXPECT_FALSE(good.conf.urls.homepage.isEmpty());
    EXPECT_EQ(stored(), toJsonText(good));

    // Collects what listeners are told. It has to stay empty through the failures below, as the
    // held value does not change.
    std::vector<std::optional<ConfigWarp>> told;
    const Subscription listening =
        container->listen(currentConfigProvider,
                          [&](const auto*, const std::optional<ConfigWarp>& next) { told.push_back(next); });

    struct Failure {
        const char* name;
        std::function<void()> arrange;
    };
    // The request fails at three levels: the envelope code, a body that does not decode, and the
    // HTTP status.
    const std::vector<Failure> failures{
        {"an envelope failure",
         [&] {
             sandbox->script(Json{{"path", "v1/conf"}, {"code", 500}});
         }},
        {"an undecodable answer",
         [&] {
             sandbox->script(Json{{"path", "v1/conf"}, {"corrupt", "json"}});
         }},
        {"an HTTP failure", [&] { sandbox->setFault(0, "http500"); }},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        f.arrange();
        const std::size_t before = configRequests();
        EXPECT_FALSE(runTask(config().syncConfig()));
        // A fault stays set until it is taken back, unlike a scripted answer, and would otherwise
        // reach the syncs that follow.
        sandbox->setFault(0, "none");
        EXPECT_GT(configRequests(), before); // the request was made and failed
        EXPECT_EQ(config().value(), good);
        EXPECT_EQ(stored(), toJsonText(good));
    }
    EXPECT_TRUE(told.empty());

    // Any decoded answer replaces it, an almost empty one too (defaults for the rest).
    scriptConfig(Json{{"debug", {{"on", true}}}});
    ASSERT_TRUE(runTask(config().syncConfig()));
    // The expected value is built from the defaults and not from good: nothing of the earlier
    // configuration is merged in, so allowAnonymous is back at its default.
    ConfigWarp debugOnly;
    debugOnly.conf.debug.on = true;
    EXPECT_EQ(config().value(), debugOnly);
    EXPECT_EQ(stored(), toJsonText(debugOnly));
    EXPECT_EQ(told, (std::vector<std::optional<ConfigWarp>>{debugOnly}));

    // The next run starts from it.
    newRun();
    // No sync has run in this container, so the value can only come from the store.
    EXPECT_EQ(config().value(), debugOnly);
    EXPECT_TRUE(container->contains(currentConfigProvider));
}

// The request is left out only when the client is both running and in global mode. Each of the
// other rows changes one of the two and sends one request.
TEST_F(CurrentConfigTest, RunningInGlobalModeAnswersWithoutARequest) {
    struct Case {
        const char* name;
        bool running;
        Mode mode;
        bool requests;
    };
    const std::vector<Case> cases{
        {"running, global", true, Mode::global, false},
        {"running, rule", true, Mode::rule, true},
        {"running, direct", true, Mode::direct, true},
        {"stopped, global", false, Mode::global, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newRun();
        // A run time that is set means running, and none means stopped.
        container->hold(runTimeProvider)->set(c.running ? std::optional<qint64>(1000) : std::nullopt);
        container->hold(patchClashConfigProvider)->updateState([&](const ClashConfig& patch) {
            ClashConfig next = patch;
            next.mode = c.mode;
            return next;
        });
        const std::size_t before = configRequests();
        EXPECT_TRUE(runTask(config().syncConfig()));
        EXPECT_EQ(configRequests(), before + (c.requests ? 1 : 0));
        // Without a request the sync still returned true although nothing is held, so true does
        // not promise a configuration.
        EXPECT_EQ(config().value().has_value(), c.requests);
        // The stores outlive the run. A configuration left here would be loaded by the next row
        // and upset its check for a held value.
        EncryptedStoreValues(*encrypted).setConfig(std::nullopt);
    }
}

TEST_F(CurrentConfigTest, OnlyTheRunsFirstConfigurationStartsOneLogUpload) {
    LoggedErrors log;
    // Two overlapping syncs share one request and start one upload.
    scriptConfig(Json{{"debug", {{"autoUploadLog", true}}}});
    // A QCoro task starts when it is called, so both syncs are under way before the first is
    // waited for, and the second joins the request of the first.
    auto first = config().syncConfig();
    auto second = config().syncConfig();
    EXPECT_TRUE(runTask(std::move(first)));
    EXPECT_TRUE(runTask(std::move(second)));
    EXPECT_EQ(configRequests(), 1u);
    EXPECT_TRUE(config().uploadDecided());
    EXPECT_EQ(packs, 1);
    // The upload runs on after the sync has returned, so its end is waited for through the log
    // before the service is asked what it accepted.
    ASSERT_TRUE(spinUntil([&] { return log.contains(QStringLiteral("App启动后自动上传日志成功")); }))
        << log.all().toStdString();
    EXPECT_EQ(acceptedUploads(), 1u);

    // A later configuration of the same run never uploads, whatever it says.
    scriptConfig(Json{{"debug", {{"autoUploadLog", true}}}});
    EXPECT_TRUE(runTask(config().syncConfig()));
    EXPECT_EQ(packs, 1);

    // A run whose first configuration says no does not upload on a later yes.
    newRun();
    EXPECT_FALSE(config().uploadDecided());
    scriptConfig(Json{{"debug", {{"autoUploadLog", false}}}});
    EXPECT_TRUE(runTask(config().syncConfig()));
    // A "no" is a decision too. It uses up the run's one chance, and the later "yes" leaves packs
    // at 1.
    EXPECT_TRUE(config().uploadDecided());
    scriptConfig(Json{{"debug", {{"autoUploadLog", true}}}});
    EXPECT_TRUE(runTask(config().syncConfig()));
    EXPECT_EQ(packs, 1);

    // A failed request decides nothing: the run's first configuration still counts.
    newRun();
    sandbox->script(Json{{"path", "v1/conf"}, {"code", 500}});
    EXPECT_FALSE(runTask(config().syncConfig()));
    EXPECT_FALSE(config().uploadDecided());
    scriptConfig(Json{{"debug", {{"autoUploadLog", true}}}});
    EXPECT_TRUE(runTask(config().syncConfig()));
    // The total is one from the first run and one from this run; the run between them packed
    // nothing.
    EXPECT_EQ(packs, 2);
    // Waited for to its end, so nothing runs on after the client has gone.
    EXPECT_TRUE(spinUntil([&] { return log.all().count(QStringLiteral("App启动后自动上传日志成功")) == 2; }));
    EXPECT_EQ(acceptedUploads(), 2u);
}

// Each row makes a different step of the upload go wrong or end early. The sync has to return true
// in all three.
TEST_F(CurrentConfigTest, UploadOutcomesAreOnlyLogged) {
    struct Case {
        const char* name;
        Packing packing;
        bool uploadFails;
        const char* logged; // none: nothing uploaded and nothing logged
    };
    const std::vector<Case> cases{
        {"the service refuses the upload", Packing::archive, true, "App启动后自动上传日志失败"},
        {"packing fails", Packing::fails, false, "App启动后自动上传日志发生异常"},
        {"nothing to pack", Packing::nothing, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newRun();
        packing = c.packing;
        const int packsBefore = packs;
        const std::size_t uploadsBefore = uploadRequests();
        if (c.uploadFails)
            sandbox->script(Json{{"path", "v1/logs/upload"}, {"code", 500}, {"message", "no room"}});
        // A new log for each row, so a message from an earlier row cannot satisfy this one.
        LoggedErrors log;
        scriptConfig(Json{{"debug", {{"autoUploadLog", true}}}});
        EXPECT_TRUE(runTask(config().syncConfig())); // not affected by the upload
        EXPECT_EQ(packs, packsBefore + 1);
        if (c.logged) {
            EXPECT_TRUE(spinUntil([&] { return log.contains(QString::fromUtf8(c.logged)); }))
                << log.all().toStdString();
        } else {
            // Nothing signals that a message will not come, so the event loop gets 200 ms in which
            // a wrong one could appear.
            spin(std::chrono::milliseconds(200));
            EXPECT_FALSE(log.contains(QStringLiteral("App启动后自动上传日志")));
        }
        // Only the refused upload reaches the service. A packer that fails or has nothing to give
        // ends the upload before a request is made.
        EXPECT_EQ(uploadRequests(), uploadsBefore + (c.uploadFails ? 1 : 0));
    }
}

TEST_F(CurrentConfigTest, TheGuideFilterIsStoredBeforeItIsAssigned) {
    EXPECT_FALSE(container->read(userPreferencesProvider).filterGuide);

    std::vector<std::pair<bool, bool>> told; // (value, stored when told)
    auto listening = std::make_unique<Subscription>(
        container->listen(userPreferencesProvider, [&](const UserPreferences*, const UserPreferences& next) {
            // Reads the store at the moment the listener is told. If the value were assigned
            // before it was stored, the first pair would be true and false.
            told.emplace_back(next.filterGuide, DefaultStoreValues(*plain).filterGuide());
        }));
    auto preferences = container->hold(userPreferencesProvider);
    preferences->updateFilterGuide(true);
    preferences->updateFilterGuide(true); // no value equality: told again
    preferences->updateFilterGuide(false);
    EXPECT_EQ(told, (std::vector<std::pair<bool, bool>>{{true, true}, {true, true}, {false, false}}));

    // Unwatched, the last value stays stored; the next run starts with it.
    preferences->updateFilterGuide(true);
    // The subscription and the held handle are both let go before the new run, so the value it
    // reads can only come from the store.
    listening.reset();
    preferences.reset();
    newRun();
    EXPECT_TRUE(container->read(userPreferencesProvider).filterGuide);
}

} // namespace
} // namespace nuvora::test
