/*
 * Checks how ConfigGeneration turns the current profile's file and the client's settings into the
 * configuration the engine receives. Its dependencies are callbacks, so a config installed with
 * use() or an engine started later applies from the next call on. A case usually writes a profile
 * with settingsWith(), edits the returned config, installs it with use(), then calls generate()
 * for the result or failure() for the error text. Tests that read a profile start the engine
 * first, since the engine parses the file. The two tests without an engine cover paths that must
 * not ask for it.
 */
#include "state_fixture.h"

#include "common/ext/extensions.h"
#include "models/json_codec.h"
#include "state/config_generation.h"
#include "storage/kv_store.h"
#include "storage/store_values.h"
#include "support/files.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

namespace nuvora::test {
namespace {

using namespace std::chrono_literals;

// Far below the 10 seconds of kScriptTimeLimit, so the rows with endless scripts take 0.3 seconds
// each before they are interrupted.
constexpr auto kScriptLimit = 300ms;

// The generation over the test's state, the real engine (once started), the
// process's paths and an encrypted store in the test's folder.
class GenerationTest : public StateTest {
protected:
    KvStore encrypted{root + QStringLiteral("/mmkv"), QStringLiteral("encrypted_kv"),
                      QStringLiteral("0123456789abcdef")};
    ConfigGeneration generation{
        ConfigGeneration::Dependencies{
            [this]() -> const Config& { return state->config(); },
            [this]() -> ClashCore& {
                // An unexpected request for the engine becomes an exception with a plain text
                // instead of a null dereference, which lets a test show that no engine was needed.
                if (!core)
                    throw Error("the engine was asked");
                return *core;
            },
            []() -> const AppPath& { return appPath(); },
            [this]() -> KvStore& { return encrypted; },
        },
        ConfigGeneration::Settings{kScriptLimit},
    };

    // Settings whose current profile is `id`, its file holding `yaml`.
    Config settingsWith(const QString& id, const QByteArray& yaml) {
        // Writes the file at once but leaves the state alone: the returned config takes effect
        // through use(), so a test can change it in between.
        writeFile(appPath().getProfilePath(id).data.value(), yaml);
        Config config;
        Profile profile = Profile::normal({.id = id});
        // A marker that has to arrive unchanged in the selectedMap of the setup parameters.
        profile.selectedMap.insert(QStringLiteral("0Proxy"), QStringLiteral("up"));
        config.profiles = {profile};
        config.currentProfileId = id;
        return config;
    }
    // Takes the config by value, so a test can go on reading and changing its own copy. Later
    // changes to that copy need another use().
    void use(Config config) { StateMirrorAccess::writeConfig(*state, std::move(config)); }
    // Both settings are needed: the list holds the script, and currentId selects it by the same
    // id.
    static void addScript(Config& config, const QString& content) {
        config.scriptProps.scripts = {Script{QStringLiteral("s"), QStringLiteral("mine"), content}};
        config.scriptProps.currentId = QStringLiteral("s");
    }

    Json generate(ClashConfig patch = {}) { return runTask(generation.patchRawConfig(std::move(patch))); }
    // The generation's error text; empty when it succeeded.
    QString failure(ClashConfig patch = {}) {
        // A success gives an empty text. Checks that expect an error compare with a non-empty
        // text, so they also fail when the generation unexpectedly works.
        try {
            generate(std::move(patch));
        } catch (const std::exception& error) {
            return QString::fromUtf8(error.what());
        }
        return {};
    }
    QString providersDir(const QString& id) { return appPath().getProvidersDirPath(id).data.value(); }
    // The real engine, initialised with its home directory.
    void startInitialisedEngine() {
        // Sets core, which the engine callback above returns. A fatal check in a helper leaves the
        // helper alone, so the calling test still continues after a failure here.
        startEngine();
        ASSERT_TRUE(core);
        ASSERT_TRUE(runTask(core->init(false, 6)));
    }
};

// Lists the keys as the map iterates them. The order test depends on Json keeping the order of
// insertion, as its expected list is not alphabetical.
std::vector<std::string> keysOf(const Json& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

TEST_F(GenerationTest, NoCurrentProfileGivesAnEmptyConfigurationWithoutAskingTheEngine) {
    Config config;
    config.appSetting.testUrl = QStringLiteral("http://127.0.0.1:9/t");
    use(config);
    // No engine was started, so a request for one would throw out of this call. The test address
    // is still filled in from the settings.
    const SetupParams params = runTask(generation.getSetupParams(ClashConfig{}));
    EXPECT_EQ(params.config, Json::object());
    EXPECT_TRUE(params.selectedMap.empty());
    EXPECT_EQ(params.testUrl, QStringLiteral("http://127.0.0.1:9/t"));
}

TEST_F(GenerationTest, ClientKeysFollowTheProfileInOrderAndTheEngineTakesTheResult) {
    startInitialisedEngine();
    // The profile's own secret lets the test tell a replaced value from a kept one, first with the
    // controller open and then closed.
    Config config = settingsWith(QStringLiteral("p1"), "proxies: []\nsecret: own\n");
    config.patchClashConfig.externalController = ExternalControllerStatus::open;
    use(config);
    // The patch is a copy that goes its own way from here: the values below are set on it alone,
    // and the result must show them although the state does not have them.
    ClashConfig patch = config.patchClashConfig;
    patch.mixedPort = 0; // the engine keeps its own port
    patch.mode = Mode::global;
    patch.logLevel = LogLevel::warning;
    patch.findProcessMode = FindProcessMode::always;
    patch.geodataLoader = GeodataLoader::standard;
    patch.globalUa = QStringLiteral("ua/1");
    patch.keepAliveInterval = 15;

    const SetupParams params = runTask(generation.getSetupParams(patch));
    const Json& raw = params.config;
    // The profile's two keys stay in front, and secret keeps its second place although its value
    // is replaced. The client's keys follow in the order they are written, and rule comes last
    // even though the profile has no rules.
    EXPECT_EQ(keysOf(raw), (std::vector<std::string>{"proxies",
                                                     "secret",
                                                     "external-controller",
                                                     "external-ui",
                                                     "interface-name",
                                                     "external-ui-url",
                                                     "tcp-concurrent",
                                                     "unified-delay",
                                                     "ipv6",
                                                     "log-level",
                                                     "port",
                                                     "socks-port",
                                                     "keep-alive-interval",
                                                     "mixed-port",
                                                     "redir-port",
                                                     "tproxy-port",
                                                     "find-process-mode",
                                                     "allow-lan",
                                                     "mode",
                                                     "tun",
                                                     "geodata-loader",
                                                     "profile",
                                                     "geox-url",
                                                     "global-ua",
                                                     "hosts",
                                                     "dns",
                                                     "rule"}));
    EXPECT_EQ(raw["external-controller"], "127.0.0.1:9090");
    // Read after the generation, because that call is what makes the secret and puts it into the
    // store.
    const std::optional<QString> secret = EncryptedStoreValues(encrypted).externalControllerSecret();
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 32);
    EXPECT_EQ(raw["secret"], secret->toStdString()) << "the profile's own secret is replaced while open";
    EXPECT_EQ(raw["external-ui"], "");
    EXPECT_EQ(raw["log-level"], "warning");
    EXPECT_EQ(raw["mode"], "global");
    EXPECT_EQ(raw["find-process-mode"], "always");
    EXPECT_EQ(raw["keep-alive-interval"], 15);
    EXPECT_EQ(raw["mixed-port"], 0);
    // The profile has no tun section, so the whole section comes from the client.
    EXPECT_EQ(raw["tun"], parse(R"({"enable":false,"device":"Nuvora","dns-hijack":["any:53"],"stack":"mixed",
                                    "route-address":[],"auto-route":true})"));
    EXPECT_EQ(raw["geodata-loader"], "standard");
    EXPECT_EQ(raw["profile"], parse(R"({"store-selected":false})"));
    EXPECT_EQ(raw["geox-url"], toJson(GeoXUrl{}));
    EXPECT_EQ(raw["global-ua"], "ua/1");
    EXPECT_EQ(raw["rule"], Json::array());
    EXPECT_EQ(params.selectedMap, (std::map<QString, QString>{{"0Proxy", "up"}}));

    // setupConfig() answers with an error text, so an empty one means that the engine took the
    // configuration.
    const QString accepted = runTask(core->setupConfig(params));
    EXPECT_EQ(accepted, QString());

    // The secret is made once; a closed controller keeps the profile's own.
    EXPECT_EQ(generate(patch)["secret"], secret->toStdString());
    // Closing the controller empties its address and leaves the secret alone, so the value from
    // the file shows again.
    patch.externalController = ExternalControllerStatus::close;
    const Json closed = generate(patch);
    EXPECT_EQ(closed["external-controller"], "");
    EXPECT_EQ(closed["secret"], "own");
}

TEST_F(GenerationTest, ProfileSectionsAreEditedInPlaceKeepingTheirOtherKeys) {
    startInitialisedEngine();
    // Relative to the engine's home directory and inside the profile's own provider folder; a path
    // elsewhere would be refused and fail the whole generation.
    const QString inside = QStringLiteral("profiles/providers/p2/proxies/kept.yaml");
    // Each section here mixes keys that the client overwrites with keys it has to leave alone.
    // QUIC has no value at all, which must pass without an error.
    Config config = settingsWith(QStringLiteral("p2"), QByteArray(R"(
tun: {enable: true, mtu: 9000, stack: system}
sniffer:
  enable: true
  sniff:
    HTTP: {ports: [80, 8080-8880], override-destination: true}
    TLS: {ports: [443]}
    QUIC:
profile: {store-fake-ip: true}
proxy-providers:
  web: {type: http, url: "https://example.com/a.yaml", path: ./anywhere.yaml, interval: 3600}
  nourl: {type: http, path: )") + inside.toUtf8() + R"(}
  bare: {type: file}
rule-providers:
  ads: {type: http, url: "https://example.com/r.yaml", behavior: domain}
hosts:
  own.example: 10.0.0.9
  multi.example: 10.0.0.1
rules:
  - DOMAIN,a.example,DIRECT
  - MATCH,DIRECT
)");
    config.patchClashConfig.hosts.entries = {
        {QStringLiteral("multi.example"), QStringLiteral("1.1.1.1, 2.2.2.2;3.3.3.3")},
        {QStringLiteral("one.example"), QStringLiteral(" 4.4.4.4")},
    };
    use(config);

    const Json raw = generate(config.patchClashConfig);
    EXPECT_EQ(raw["tun"]["mtu"], 9000) << "the profile's other TUN keys stay";
    // The profile says true and system; the patch's values win for the keys that the client
    // writes.
    EXPECT_EQ(raw["tun"]["enable"], false);
    EXPECT_EQ(raw["tun"]["stack"], "mixed");
    // Ports become texts, so that the single port 80 and the range 8080-8880 have the same type in
    // the list.
    EXPECT_EQ(raw["sniffer"]["sniff"]["HTTP"],
              parse(R"({"ports":["80","8080-8880"],"override-destination":true})"));
    EXPECT_EQ(raw["sniffer"]["sniff"]["TLS"]["ports"], parse(R"(["443"])"));
    EXPECT_EQ(raw["profile"], parse(R"({"store-fake-ip":true,"store-selected":false})"));

    const Json& providers = raw["proxy-providers"];
    // An http provider with a url is stored under the MD5 of that url in the profile's folder,
    // whatever path the file named: ./anywhere.yaml is gone.
    EXPECT_EQ(QString::fromStdString(providers["web"]["path"].get<std::string>()),
              providersDir(QStringLiteral("p2")) + QStringLiteral("/proxies/") +
                  toMd5(QStringLiteral("https://example.com/a.yaml")));
    EXPECT_EQ(providers["web"]["interval"], 3600);
    EXPECT_EQ(providers["nourl"]["path"], inside.toStdString())
        << "an http provider without url keeps its path";
    // A provider without url and path is left as it is; no path is made up for it.
    EXPECT_EQ(providers["bare"], parse(R"({"type":"file"})"));
    EXPECT_EQ(QString::fromStdString(raw["rule-providers"]["ads"]["path"].get<std::string>()),
              providersDir(QStringLiteral("p2")) + QStringLiteral("/rules/") +
                  toMd5(QStringLiteral("https://example.com/r.yaml")));

    EXPECT_EQ(raw["hosts"],
              parse(R"({"own.example":"10.0.0.9","multi.example":["1.1.1.1","2.2.2.2","3.3.3.3"],
                                      "one.example":" 4.4.4.4"})"));
    // The profile's rules move to the key rule, and the old key must not remain beside it.
    EXPECT_EQ(raw["rule"], parse(R"(["DOMAIN,a.example,DIRECT","MATCH,DIRECT"])"));
    EXPECT_FALSE(raw.contains("rules"));
}

// The engine's parse of a profile file is kept while the file stays as it was.
TEST_F(GenerationTest, AnUnchangedProfileFileIsParsedOnceAndAnyChangeIsReadAgain) {
    startInitialisedEngine();
    int asked = 0;
    // A separate instance that starts with nothing kept. Each parse fetches the engine through
    // this callback, so the counter tells how many parses took place.
    ConfigGeneration counted(ConfigGeneration::Dependencies{
        [this]() -> const Config& { return state->config(); },
        [this, &asked]() -> ClashCore& {
            ++asked;
            return *core;
        },
        []() -> const AppPath& { return appPath(); },
        [this]() -> KvStore& { return encrypted; },
    });
    // Reads the file's secret back through the generated configuration. This works with a closed
    // controller, as an open one would put the client's secret in its place.
    const auto secretOf = [&counted](const Config& config) {
        ClashConfig patch = config.patchClashConfig;
        patch.externalController = ExternalControllerStatus::close; // the profile's secret shows through
        return runTask(counted.patchRawConfig(std::move(patch)))["secret"].get<std::string>();
    };
    const QString path = appPath().getProfilePath(QStringLiteral("c1")).data.value();
    const QByteArray nativePath = QFile::encodeName(path);
    Config config = settingsWith(QStringLiteral("c1"), "proxies: []\nsecret: aaaa\n");
    use(config);

    const Json first = runTask(counted.patchRawConfig(config.patchClashConfig));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(runTask(counted.patchRawConfig(config.patchClashConfig)), first)
        << "the kept parse gives the same configuration";
    EXPECT_EQ(asked, 1) << "an unchanged file is not parsed again";

    struct ChangeCase {
        const char* name;
        std::function<void()> change;
        std::string secret;
    };
    // The rows build on each other, each starting from the file the one before left. The first
    // keeps the size, and the second also sets the modification time back, so size and
    // modification time together cannot reveal the change. Setting the times updates the file's
    // change time, which utimensat() cannot set.
    const std::vector<ChangeCase> cases = {
        {"the same size, new content", [&] { writeFile(path, "proxies: []\nsecret: bbbb\n"); }, "bbbb"},
        {"new content, the modification time set back",
         [&] {
             struct stat kept {};
             ASSERT_EQ(::stat(nativePath.constData(), &kept), 0);
             writeFile(path, "proxies: []\nsecret: cccc\n");
             // utimensat() takes the access time and the modification time together, so both are
             // kept from before the write.
             const timespec times[2] = {kept.st_atim, kept.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, nativePath.constData(), times, 0), 0);
         },
         "cccc"},
        {"a longer file", [&] { writeFile(path, "proxies: []\nsecret: dddddd\n"); }, "dddddd"},
    };
    for (const ChangeCase& item : cases) {
        SCOPED_TRACE(item.name);
        const int was = asked;
        item.change();
        EXPECT_EQ(secretOf(config), item.secret);
        EXPECT_EQ(asked, was + 1);
        // Asked a second time without a change, so the counter has to stand still: the new parse
        // replaced the old one.
        EXPECT_EQ(secretOf(config), item.secret);
        EXPECT_EQ(asked, was + 1) << "the new state is kept in turn";
    }

    // Another profile with the same bytes is its own file.
    Config other = settingsWith(QStringLiteral("c2"), "proxies: []\nsecret: dddddd\n");
    use(other);
    const int was = asked;
    EXPECT_EQ(secretOf(other), "dddddd");
    EXPECT_EQ(asked, was + 1);
}

// One row of the DNS table: what the profile says, whether the client overrides, and which section
// must come out. The last flag has no meaning when the profile's section is kept.
struct DnsCase {
    const char* name;
    const char* profileDns; // YAML of the profile's "dns", none: absent
    bool overrideDns;
    bool profileKept;
    bool systemLast; // with the patch's DNS: "system://" appended
};

TEST_F(GenerationTest, DnsIsThePatchsUnlessTheProfileEnablesItAndNothingOverrides) {
    startInitialisedEngine();
    const std::vector<DnsCase> cases = {
        {"profile enables, no override", "{enable: true, listen: ':53', nameserver: [9.9.9.9]}", false, true,
         false},
        {"profile enables, override", "{enable: true, listen: ':53', nameserver: [9.9.9.9]}", true, false,
         false},
        {"no dns", nullptr, false, false, true},
        {"enable is a text", "{enable: 'true', nameserver: [9.9.9.9]}", false, false, true},
        {"disabled, override", "{enable: false}", true, false, true},
    };
    ClashConfig patch;
    // One entry with two servers and one with a single server, since the two take different forms
    // in the result.
    patch.dns.nameserverPolicy.entries = {{QStringLiteral("+.corp"), QStringLiteral("10.0.0.1;10.0.0.2")},
                                          {QStringLiteral("geosite:cn"), QStringLiteral("223.5.5.5")}};
    for (const DnsCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A row without DNS still needs some valid content, so the file gets an unrelated key.
        const QByteArray yaml = row.profileDns ? QByteArray("dns: ") + row.profileDns + "\n" : "mode: rule\n";
        Config config = settingsWith(QStringLiteral("dns"), yaml);
        config.overrideDns = row.overrideDns;
        use(config);
        const Json dns = generate(patch)["dns"];
        if (row.profileKept) {
            // The section is compared whole, which shows that nothing of the patch is mixed into a
            // kept one.
            EXPECT_EQ(dns, parse(R"({"enable":true,"listen":":53","nameserver":["9.9.9.9"]})"));
            continue;
        }
        // Starts from the patch's own JSON and applies the two changes the generation makes, so
        // any other difference fails the row.
        Json expected = toJson(patch.dns);
        if (row.systemLast)
            expected["nameserver"].push_back("system://");
        expected["nameserver-policy"] =
            parse(R"({"+.corp":["10.0.0.1","10.0.0.2"],"geosite:cn":"223.5.5.5"})");
        EXPECT_EQ(dns, expected) << dns.dump();
    }
}

struct OverrideCase {
    const char* name;
    bool enable;
    OverrideRuleType type;
    Json rules;
};

TEST_F(GenerationTest, OverrideRulesReplaceOrLeadTheProfilesRules) {
    startInitialisedEngine();
    // Added rules go in front of the profile's. Rules are tried from the top and MATCH takes
    // everything, so a rule placed after it would have no effect.
    const std::vector<OverrideCase> cases = {
        {"added", true, OverrideRuleType::added, parse(R"(["DOMAIN,own,REJECT","MATCH,DIRECT"])")},
        {"override", true, OverrideRuleType::override, parse(R"(["DOMAIN,mine,DIRECT"])")},
        {"disabled", false, OverrideRuleType::added, parse(R"(["MATCH,DIRECT"])")},
    };
    for (const OverrideCase& row : cases) {
        SCOPED_TRACE(row.name);
        Config config = settingsWith(QStringLiteral("o"), "rules: ['MATCH,DIRECT']\n");
        // A reference into the config, so the changes below have to come before use() copies it
        // into the state.
        OverrideData& data = config.profiles[0].overrideData;
        data.enable = row.enable;
        data.rule.type = row.type;
        // Both lists are filled in each row, so the result shows that the type picks one of them
        // and that a disabled override uses neither.
        data.rule.addedRules = {Rule{QStringLiteral("1"), QStringLiteral("DOMAIN,own,REJECT")}};
        data.rule.overrideRules = {Rule{QStringLiteral("2"), QStringLiteral("DOMAIN,mine,DIRECT")}};
        use(config);
        EXPECT_EQ(generate()["rule"], row.rules);
    }
}

TEST_F(GenerationTest, AScriptRewritesTheConfigurationBeforeTheClientsKeys) {
    startInitialisedEngine();
    Config config = settingsWith(QStringLiteral("js"), "mode: rule\nrules: ['MATCH,DIRECT']\n");
    config.profiles[0].overrideData.enable = true; // not applied under a script
    config.profiles[0].overrideData.rule.addedRules = {
        Rule{QStringLiteral("1"), QStringLiteral("DOMAIN,x,REJECT")}};
    // A top-level const works as well as a declaration.
    addScript(config, QStringLiteral(R"(
const main = (config) => {
  console.log("rewriting", Object.keys(config).length);
  return Object.assign({}, config, {
    seen: [typeof config.rule, config.rules, config["proxy-providers"]],
    rules: ["DOMAIN,script,DIRECT"].concat(config.rules),
    "mixed-port": 1,
    "log-level": "debug",
  });
})"));
    // The script notes in seen what it was given, and it sets two keys that the client writes
    // later.
    use(config);
    ClashConfig patch;
    patch.mixedPort = 7899;
    const Json raw = generate(patch);
    // The script runs before rules is renamed to rule, so it finds the list under its old name. It
    // also finds an empty proxy-providers map although the profile has none.
    EXPECT_EQ(raw["seen"], parse(R"(["undefined",["MATCH,DIRECT"],{}])"));
    // The rename takes the script's list, so its added rule leads. The profile's own added rule is
    // absent.
    EXPECT_EQ(raw["rule"], parse(R"(["DOMAIN,script,DIRECT","MATCH,DIRECT"])"));
    // The script's 1 and "debug" give way to the patch's 7899 and its default log level, because
    // the client's keys are written afterwards.
    EXPECT_EQ(raw["mixed-port"], 7899);
    EXPECT_EQ(raw["log-level"], "error");
    EXPECT_EQ(raw["proxy-providers"], Json::object());
}

// One failing script and how the error text must begin. The rows are compared by their start, so
// some name just the error's type and leave the rest open.
struct ScriptFailure {
    const char* name;
    const char* script;
    QString error; // the start of the generation's error text
};

TEST_F(GenerationTest, AFailingScriptFailsTheGenerationWithItsReason) {
    startInitialisedEngine();
    EXPECT_EQ(scriptTimeoutText(kScriptTimeLimit), QStringLiteral("the script ran longer than 10 seconds"));
    // The rows follow a script's life: loading it, finding main, calling it, and judging what it
    // returned. The timeout has to cover all of these, including a loop that catches its own
    // interruption. A returned promise is refused rather than awaited, and network objects do not
    // exist for a script.
    const std::vector<ScriptFailure> cases = {
        {"throws", "function main(c) { throw new Error('boom'); }", QStringLiteral("Error: boom")},
        {"throws a text", "function main(c) { throw 'plain'; }", QStringLiteral("plain")},
        {"no main", "const other = 1;", QStringLiteral("ReferenceError: main is not defined")},
        {"main is no function", "var main = 3;", QStringLiteral("TypeError: main is a number")},
        {"array", "function main(c) { return [c]; }", QStringLiteral("TypeError: main returned an array")},
        {"null", "function main(c) { return null; }", QStringLiteral("TypeError: main returned null")},
        {"promise", "function main(c) { return Promise.resolve(c); }",
         QStringLiteral("TypeError: main returned a promise")},
        {"fetch", "function main(c) { fetch('http://127.0.0.1:9/'); return c; }",
         QStringLiteral("ReferenceError: fetch is not defined")},
        {"request object", "function main(c) { new XMLHttpRequest(); return c; }",
         QStringLiteral("ReferenceError: XMLHttpRequest is not defined")},
        {"loops in main", "function main(c) { for (;;) {} }", scriptTimeoutText(kScriptLimit)},
        {"catches the interrupt", "function main(c) { for (;;) { try { for (;;) {} } catch (e) {} } }",
         scriptTimeoutText(kScriptLimit)},
        // Asked about the thrown or returned value, the script may loop too.
        {"its error's text loops", "throw {toString() { for (;;) {} }};", scriptTimeoutText(kScriptLimit)},
        {"its then getter loops", "function main(c) { return {get then() { for (;;) {} }}; }",
         scriptTimeoutText(kScriptLimit)},
        {"cyclic", "function main(c) { c.self = c; return c; }", QStringLiteral("TypeError")},
        {"loops at the top", "while (true) {}\nfunction main(c) { return c; }",
         scriptTimeoutText(kScriptLimit)},
        {"async", "async function main(c) { return c; }", QStringLiteral("SyntaxError")},
    };
    // Each row writes the same profile again and installs a fresh config, so no script carries
    // over to the next row.
    for (const ScriptFailure& row : cases) {
        SCOPED_TRACE(row.name);
        Config config = settingsWith(QStringLiteral("bad"), "mode: rule\n");
        addScript(config, QString::fromUtf8(row.script));
        use(config);
        const QString error = failure();
        EXPECT_TRUE(error.startsWith(row.error)) << error.toStdString();
    }
    // A fraction of a second is written as a decimal, 300 ms as 0.3, while the 10 seconds above
    // have no decimals.
    EXPECT_EQ(scriptTimeoutText(kScriptLimit), QStringLiteral("the script ran longer than 0.3 seconds"));
}

// A profile with one malformed section and the quoted name that the error has to contain.
struct SectionCase {
    const char* yaml;
    const char* named; // in the error text
};

TEST_F(GenerationTest, ASectionOfTheWrongKindFailsNamingIt) {
    startInitialisedEngine();
    // The error names the innermost section that is wrong, so a bad HTTP entry is reported as HTTP
    // and not as sniffer. A provider with a bad url is reported under the provider's name. Read as
    // booleans or as texts, on and off are not maps.
    const std::vector<SectionCase> cases = {
        {"tun: 5", "\"tun\""},
        {"sniffer: [1]", "\"sniffer\""},
        {"sniffer: {sniff: 3}", "\"sniff\""},
        {"sniffer: {sniff: {HTTP: [80]}}", "\"HTTP\""},
        {"profile: on", "\"profile\""},
        {"proxy-providers: [a]", "\"proxy-providers\""},
        {"rule-providers: {ads: 3}", "\"ads\""},
        {"proxy-providers: {web: {type: http, url: [x]}}", "\"web\""},
        {"hosts: [a]", "\"hosts\""},
        {"dns: off", "\"dns\""},
        {"rules: {a: 1}", "\"rules\""},
    };
    for (const SectionCase& row : cases) {
        SCOPED_TRACE(row.yaml);
        use(settingsWith(QStringLiteral("kind"), QByteArray(row.yaml) + "\n"));
        const QString error = failure();
        EXPECT_TRUE(error.contains(QString::fromUtf8(row.named))) << error.toStdString();
    }
}

TEST_F(GenerationTest, AProviderPathOutsideItsProfilesFolderFailsNamingTheProvider) {
    startInitialisedEngine();
    const QString folder = providersDir(QStringLiteral("pp"));
    // The folders and links have to exist on disk, because the check must follow links: escape
    // leads to an existing folder outside, and dangling to a target that does not exist.
    QDir().mkpath(folder + QStringLiteral("/proxies"));
    QDir().mkpath(root + QStringLiteral("/outside"));
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/outside"), folder + QStringLiteral("/proxies/escape")));
    ASSERT_TRUE(
        QFile::link(root + QStringLiteral("/outside/none"), folder + QStringLiteral("/proxies/dangling")));
    // A relative provider path counts from the engine's home directory, so the profile's folder is
    // expressed from there.
    const QString relative = QDir(appPath().homeDirPath()).relativeFilePath(folder);
    struct PathCase {
        QString path;
        bool allowed;
    };
    // The first path is allowed although its folder new does not exist yet, so existence is not
    // required. The last one is the provider folder itself, which is refused because a provider
    // needs a file inside it.
    const std::vector<PathCase> cases = {
        {relative + QStringLiteral("/proxies/new/list.yaml"), true},
        {folder + QStringLiteral("/proxies/list.yaml"), true},
        {relative + QStringLiteral("/../../elsewhere.yaml"), false},
        {QStringLiteral("/etc/passwd"), false},
        {relative + QStringLiteral("/proxies/escape/list.yaml"), false},
        {relative + QStringLiteral("/proxies/dangling"), false},
        {relative, false},
    };
    for (const PathCase& row : cases) {
        SCOPED_TRACE(row.path.toStdString());
        // A file provider keeps the path it names, so the path reaches the check as written. The
        // quotes keep YAML from reading anything into it.
        use(settingsWith(QStringLiteral("pp"),
                         "proxy-providers: {mine: {type: file, path: '" + row.path.toUtf8() + "'}}\n"));
        const QString error = failure();
        if (row.allowed)
            EXPECT_EQ(error, QString());
        else
            EXPECT_TRUE(error.contains(QStringLiteral("\"mine\""))) << error.toStdString();
    }
}

// Runs without an engine: the core state comes from the settings alone, and the callback would
// throw if it were asked.
TEST_F(GenerationTest, CoreStateNamesTheCurrentProfileByLabelThenId) {
    Config config;
    // The first profile has no label, so its id serves as the name; the second shows its label,
    // "Work", instead of b.
    config.profiles = {Profile::normal({.id = QStringLiteral("a")}),
                       Profile::normal({.id = QStringLiteral("b"), .label = QStringLiteral("Work")})};
    config.networkProps.bypassDomain = {QStringLiteral("*.lan"), QStringLiteral("10.*")};
    config.appSetting.onlyStatisticsProxy = true;
    config.vpnProps.ipv6 = true;
    const std::vector<std::pair<std::optional<QString>, QString>> names = {
        {std::nullopt, QString()}, {QStringLiteral("a"), QStringLiteral("a")}, {QStringLiteral("b"), "Work"}};
    for (const auto& [current, name] : names) {
        config.currentProfileId = current;
        use(config);
        const CoreState coreState = generation.getCoreState();
        EXPECT_EQ(coreState.currentProfileName, name);
        EXPECT_EQ(coreState.bypassDomain, (std::vector<QString>{"*.lan", "10.*"}));
        EXPECT_TRUE(coreState.onlyStatisticsProxy);
        EXPECT_EQ(coreState.vpnProps, config.vpnProps);
    }
}

} // namespace
} // namespace nuvora::test
