/*
 * Checks ClashCore on two levels. The ClashCoreTest cases send its calls through a service started
 * by the fixture, while the parsing and geo data cases call its static functions directly with
 * hand-made input. everyAction is one long sequence in which later checks rest on earlier steps:
 * initialising, loading a profile, setting up groups, switching a proxy, then running the
 * listener.
 */
#include "engine_fixture.h"

#include "common/app_path.h"
#include "support/files.h"
#include "support/loopback_http.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>

namespace nuvora::test {
namespace {

Json engineConfig(quint16 mixedPort) {
    Json config = Json::parse(R"({
        "proxies": [{"name": "up", "type": "socks5", "server": "127.0.0.1", "port": 1080},
                    {"name": "far", "type": "socks5", "server": "127.0.0.1", "port": 1081}],
        "proxy-groups": [{"name": "0Proxy", "type": "select", "proxies": ["up", "DIRECT"]},
                         {"name": "auto", "type": "url-test", "proxies": ["up", "far"], "url": "http://127.0.0.1:1/t"}],
        "rule": ["MATCH,0Proxy"]})");
    // The port is chosen at run time, so it is added after the fixed text is parsed.
    config["mixed-port"] = mixedPort;
    return config;
}

class ClashCoreTest : public EngineTest {
protected:
    // The base class prepares the environment first; then the service is started and core is built
    // on it.
    void SetUp() override {
        EngineTest::SetUp();
        service = startService();
        core = std::make_unique<ClashCore>(*service);
    }
    // Declared before core because members are destroyed in reverse order, so core goes before the
    // service it was built on.
    std::unique_ptr<ClashService> service;
    std::unique_ptr<ClashCore> core;
};

// A separate coroutine because a test body returns void and cannot use co_await. Its checks are
// all EXPECT: ASSERT leaves by a plain return, which a coroutine does not allow. A failed check
// therefore does not stop the steps after it.
QCoro::Task<> everyAction(ClashCore* core) {
    // Results go to named values before any check: GCC 12 mishandles
    // temporaries in full-expressions that contain co_await.
    const QString home = appPath().homeDirPath();
    const bool before = co_await core->isInit();
    EXPECT_FALSE(before);
    const bool initialised = co_await core->init(false, 6);
    EXPECT_TRUE(initialised);
    EXPECT_TRUE(QFile::exists(home + QStringLiteral("/GeoSite.dat")));
    const bool after = co_await core->isInit();
    EXPECT_TRUE(after);
    CoreState state;
    state.currentProfileName = QStringLiteral("p");
    const bool stateSet = co_await core->setState(state);
    EXPECT_TRUE(stateSet);

    // The answer is the error text, so an empty string means that the configuration is valid.
    const QString valid = co_await core->validateConfig(QStringLiteral("mode: rule\n"));
    EXPECT_EQ(valid, QString());
    // Port 99999 lies above the highest possible port, 65535, so an error text must come back.
    const QString invalid = co_await core->validateConfig(
        QStringLiteral("proxies: [{name: a, type: socks5, server: h, port: 99999}]"));
    EXPECT_NE(invalid, QString());

    writeFile(appPath().getProfilePath(QStringLiteral("p")).data.value(),
              "mode: rule\nrules:\n  - MATCH,DIRECT\n");
    const Json profile = co_await core->getConfig(QStringLiteral("p"));
    EXPECT_TRUE(profile.is_object());
    // The profile's "rules" list comes back under the key "rule", the same key engineConfig uses.
    EXPECT_EQ(profile.value("rule", Json()), Json::parse(R"(["MATCH,DIRECT"])")) << profile.dump();
    bool refused = false;
    try {
        co_await core->getConfig(QStringLiteral("missing"));
    } catch (const std::runtime_error&) {
        refused = true;
    }
    EXPECT_TRUE(refused) << "the engine's error text is raised";

    const quint16 port = closedPort();
    SetupParams setup;
    setup.config = engineConfig(port);
    // DIRECT is the second member of 0Proxy. Selecting it here makes the later switch to "up" a
    // real change, not a repeat of the current choice.
    setup.selectedMap = {{QStringLiteral("0Proxy"), QStringLiteral("DIRECT")}};
    setup.testUrl = QStringLiteral("http://127.0.0.1:9/gen");
    const QString setupError = co_await core->setupConfig(setup);
    EXPECT_EQ(setupError, QString());
    UpdateParams update;
    // The same port as in the setup.
    update.mixedPort = port;
    const QString updateError = co_await core->updateConfig(update);
    EXPECT_EQ(updateError, QString());

    std::vector<Group> groups = co_await core->getProxiesGroups();
    std::vector<QString> names;
    for (const Group& group : groups)
        names.push_back(group.name);
    // GLOBAL comes first, then the groups in the order of the configuration.
    EXPECT_EQ(names, (std::vector<QString>{"GLOBAL", "0Proxy", "auto"}));
    const ChangeProxyParams choice{QStringLiteral("0Proxy"), QStringLiteral("up")};
    const QString changeError = co_await core->changeProxy(choice);
    EXPECT_EQ(changeError, QString());
    // The groups are read again because the earlier list is a copy from before the switch.
    groups = co_await core->getProxiesGroups();
    EXPECT_EQ(groups[1].now, QStringLiteral("up"));
    EXPECT_EQ(groups[1].all.size(), 2u);
    // EXPECT_EQ carries on after a failure, so the size is tested again before the second member
    // is read.
    if (groups[1].all.size() == 2) {
        EXPECT_EQ(groups[1].all[1].type, QStringLiteral("Direct"));
    }

    co_await core->startListener();
    const Traffic traffic = co_await core->getTraffic();
    EXPECT_EQ(traffic.up.value, 0);
    const Traffic total = co_await core->getTotalTraffic();
    EXPECT_EQ(total.down.value, 0);
    const std::vector<ExternalProvider> providers = co_await core->getExternalProviders();
    EXPECT_TRUE(providers.empty());
    const std::optional<ExternalProvider> provider =
        co_await core->getExternalProvider(QStringLiteral("none"));
    // An unknown provider name gives an empty optional, not an error.
    EXPECT_FALSE(provider.has_value());
    const qint64 memory = co_await core->getMemory();
    EXPECT_GT(memory, 0);
    // Sent without waiting; the next awaited call follows them on the line.
    core->resetTraffic();
    core->startLog();
    core->stopLog();
    core->closeConnections();
    co_await core->requestGc();
    co_await core->stopListener();
}

TEST_F(ClashCoreTest, EveryActionAnswersWithItsType) {
    runTask(everyAction(core.get()), 20s);
}

// With the answers to these four methods dropped, the calls still return: zero for memory and
// traffic, empty lists for groups and providers. timeScale and the variable are set between the
// two services, so just the second one starts with them.
TEST_F(ClashCoreTest, EmptyAnswersParseToTheirEmptyValues) {
    service.reset();
    timeScale = 0.01;
    EnvVar drop("NUVORA_ENGINE_FAULT_DROP", "getMemory,getTraffic,getProxies,getExternalProviders");
    service = startService();
    core = std::make_unique<ClashCore>(*service);
    ASSERT_TRUE(waitConnected(*service));
    EXPECT_EQ(runTask(core->getMemory()), 0);
    const Traffic traffic = runTask(core->getTraffic());
    EXPECT_EQ(traffic.up.value + traffic.down.value, 0);
    EXPECT_TRUE(runTask(core->getProxiesGroups()).empty());
    EXPECT_TRUE(runTask(core->getExternalProviders()).empty());
}

// GLOBAL's list decides both which groups appear and their order. Of its five members "ghost" and
// "hiddenGroup" have no object, which leaves b, a and leaf. leaf is a plain proxy and makes no
// group, so the result is GLOBAL, b, a. "unlisted" is a Selector but is not named by GLOBAL, so it
// is missing.
TEST(ClashCoreParsing, GroupsComeFromGlobalsListWithMissingMembersDropped) {
    const Json proxies = Json::parse(R"({
        "GLOBAL": {"name": "GLOBAL", "type": "Fallback", "all": ["b", "a", "ghost", "leaf", "hiddenGroup"], "now": "a"},
        "a": {"name": "a", "type": "Selector", "all": ["leaf", "gone"], "now": "leaf"},
        "b": {"name": "b", "type": "URLTest"},
        "leaf": {"name": "leaf", "type": "Socks5"},
        "unlisted": {"name": "unlisted", "type": "Selector", "all": ["leaf"]}})");
    const std::vector<Group> groups = ClashCore::groupsFromProxies(proxies);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].name, QStringLiteral("GLOBAL"));
    EXPECT_EQ(groups[0].type, GroupType::Fallback);
    ASSERT_EQ(groups[0].all.size(), 3u) << "members without an object are left out";
    EXPECT_EQ(groups[1].name, QStringLiteral("b"));
    EXPECT_TRUE(groups[1].all.empty()) << "an absent list counts as empty";
    EXPECT_EQ(groups[2].name, QStringLiteral("a"));
    // "gone" has no object and is dropped here too, which leaves leaf.
    ASSERT_EQ(groups[2].all.size(), 1u);
    EXPECT_EQ(groups[2].all[0].name, QStringLiteral("leaf"));

    // No proxies at all is an empty result, but proxies without a GLOBAL entry are an error.
    EXPECT_TRUE(ClashCore::groupsFromProxies(Json::object()).empty());
    EXPECT_THROW(ClashCore::groupsFromProxies(Json::parse(R"({"a": {"name": "a", "type": "Selector"}})")),
                 std::runtime_error);
}

TEST(ClashCoreParsing, TrafficTextAndMalformedAnswers) {
    // An empty text counts as zero traffic, while text that is not JSON throws.
    EXPECT_EQ(ClashCore::trafficFromText(QString()).up.value, 0);
    const Traffic sample = ClashCore::trafficFromText(QStringLiteral(R"({"up": 5, "down": 7})"));
    EXPECT_EQ(sample.up.value, 5);
    EXPECT_EQ(sample.down.value, 7);
    EXPECT_ANY_THROW(ClashCore::trafficFromText(QStringLiteral("{not json")));
}

class GeoDataTest : public testing::Test {
protected:
    // Lies under the temporary root, so the user's real files are not touched.
    QString home = TempEnv::current()->root() + QStringLiteral("/geo-home");
    QString asset(const char* name) const {
        // The ":/" prefix names a Qt resource, the built-in copy that the seeded files are
        // compared with.
        return QStringLiteral(":/assets/data/") + QString::fromLatin1(name);
    }
};

TEST_F(GeoDataTest, MissingFilesAreCopiedAndExistingOnesNeverReplaced) {
    writeFile(home + QStringLiteral("/GeoIP.dat"), "the user's own file");
    // seedGeoData returns an error or nothing, so false means success.
    ASSERT_FALSE(ClashCore::seedGeoData(home));
    EXPECT_EQ(readFile(home + QStringLiteral("/GeoIP.dat")), "the user's own file");
    for (const char* name : ClashCore::geoFileNames) {
        // This one keeps the user's content, checked above, and would not match the asset.
        if (QLatin1String(name) == QLatin1String("GeoIP.dat"))
            continue;
        EXPECT_EQ(readFile(home + u'/' + QString::fromLatin1(name)), readFile(asset(name))) << name;
    }
    // All present: a second run writes nothing.
    writeFile(home + QStringLiteral("/ASN.mmdb"), "changed");
    ASSERT_FALSE(ClashCore::seedGeoData(home));
    EXPECT_EQ(readFile(home + QStringLiteral("/ASN.mmdb")), "changed");
    // Two empty reads would compare equal in the loop above, so one asset is checked to have
    // content.
    EXPECT_FALSE(readFile(asset("geoip.metadb")).isEmpty());
}

TEST_F(GeoDataTest, ErrorsSayWhetherTheHomeDirectoryOrACopyFailed) {
    writeFile(home, "a file where the folder should be");
    // A path taken by a plain file and a missing path both count as failures of the home
    // directory.
    for (const QString& dir : {home, QString()}) {
        const auto error = ClashCore::seedGeoData(dir);
        ASSERT_TRUE(error) << dir.toStdString();
        EXPECT_TRUE(error->atHomeDir) << error->text.toStdString();
    }
    // This folder exists, so the failure can only come from the source folder, which does not.
    QDir().mkpath(home + QStringLiteral("2"));
    const auto copyError = ClashCore::seedGeoData(home + QStringLiteral("2"), QStringLiteral("/nonexistent"));
    ASSERT_TRUE(copyError);
    EXPECT_FALSE(copyError->atHomeDir);
}

} // namespace
} // namespace nuvora::test
