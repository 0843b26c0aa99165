/*
 * Drives the proxy channel from the client end against GNOME's or KDE's own settings store and
 * compares what the desktop's command line tools then read back. The parameterised suite runs its
 * cases once per desktop through a DesktopCase, whose two functions reduce both stores to one Seen
 * value. A case writes the user's proxy or notes the untouched settings, starts ours, then stops
 * or recovers, and compares again. The saved-settings file links start, stop and recovery, so its
 * presence is checked along with the settings. The remaining suites cover an unsupported desktop,
 * malformed calls, an unregistered channel and the replaceable platform behind the facade.
 */
#include "common/native_channels.h"
#include "common/proxy_bypass.h"
#include "proxy/system_proxy_plugin.h"

#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <memory>

using namespace nuvora;
using namespace nuvora::test;

namespace {

// A failed run is recorded without ending the test, since GoogleTest's fatal checks cannot leave a
// function that returns a value; the caller goes on with whatever was printed. Trimming drops the
// tool's final newline, so that callers can compare whole strings.
QString runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    // waitForFinished() is false for a program that could not start as well as for one that ran
    // past 5 seconds, so a missing tool is reported here by its name.
    EXPECT_TRUE(process.waitForFinished(5000)) << program.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << ": "
                                     << process.readAllStandardError().toStdString();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// What a desktop's settings show, in one shape for both desktops.
struct Seen {
    bool manual = false;
    QString http; // "host:port", "" when unset
    QString https;
    QString socks;
    QStringList bypass;
    // Compares member by member. The bypass entries count in their order, so a reordered list is a
    // difference.
    bool operator==(const Seen&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages in place of a
// dump of the object's bytes.
void PrintTo(const Seen& seen, std::ostream* out) {
    *out << (seen.manual ? "manual " : "off ") << seen.http.toStdString() << ' ' << seen.https.toStdString()
         << ' ' << seen.socks.toStdString() << " [" << seen.bypass.join(',').toStdString() << ']';
}

// gsettings prints a string as quoted GVariant text, so 'proxy.corp' with its quotes becomes
// proxy.corp. The size check keeps a single quote character from being taken for both ends.
QString unquote(QString text) {
    if (text.size() >= 2 && text.startsWith(u'\'') && text.endsWith(u'\''))
        text = text.mid(1, text.size() - 2);
    return text;
}

namespace gnome {

// The schema argument is a suffix: "" reads the base schema, ".http" reads
// org.gnome.system.proxy.http.
QString get(const QString& schema, const QString& key) {
    return runTool("gsettings", {"get", "org.gnome.system.proxy" + schema, key});
}
// The value is GVariant text as well, so strings bring their own quotes ("'manual'") while a port
// is a bare number.
void set(const QString& schema, const QString& key, const QString& value) {
    runTool("gsettings", {"set", "org.gnome.system.proxy" + schema, key, value});
}
// The host alone decides whether an endpoint is set. The port is a separate key that can hold a
// number while the host is empty, and such a leftover must not show up as a proxy.
QString endpoint(const QString& child) {
    const QString host = unquote(get("." + child, "host"));
    return host.isEmpty() ? QString() : host + u':' + get("." + child, "port");
}

Seen seen() {
    Seen out;
    out.manual = get("", "mode") == "'manual'";
    out.http = endpoint("http");
    out.https = endpoint("https");
    out.socks = endpoint("socks");
    QString list = get("", "ignore-hosts");
    // An empty string array is printed with its type, as "@as []", because it has no element to
    // show it. Any other list loses its brackets and is split: "['a', 'b']" gives a and b once the
    // quotes are off.
    if (list != "@as []") {
        list = list.mid(1, list.size() - 2);
        for (const QString& item : list.split(", "))
            out.bypass << unquote(item);
    }
    return out;
}

void setUserProxy(const QString& host) {
    set(".http", "host", "'" + host + "'");
    set(".http", "port", "3128");
    set(".https", "host", "'" + host + "'");
    set(".https", "port", "3129");
    set(".socks", "host", "''");
    set("", "ignore-hosts", "['corp.local']");
    set("", "mode", "'manual'");
}

} // namespace gnome

namespace kde {

// The same file and group serve read() and write(). A key that is absent prints an empty line, so
// it reads as "" and counts as unset.
QString read(const char* key) {
    return runTool("kreadconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key});
}
void write(const char* key, const QString& value) {
    runTool("kwriteconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value});
}
// "http://host port" -> "host:port"
QString endpoint(const char* key) {
    QString value = read(key);
    value.remove(QRegularExpression("^[a-z]+://"));
    return value.replace(u' ', u':');
}

Seen seen() {
    Seen out;
    out.manual = read("ProxyType") == "1";
    out.http = endpoint("httpProxy");
    out.https = endpoint("httpsProxy");
    out.socks = endpoint("socksProxy");
    const QString list = read("NoProxyFor");
    // Splitting an empty string would give one empty entry instead of no entries, and the
    // comparison with an empty bypass list would fail.
    out.bypass = list.isEmpty() ? QStringList() : list.split(u',');
    return out;
}

void setUserProxy(const QString& host) {
    write("httpProxy", "http://" + host + " 3128");
    write("httpsProxy", "http://" + host + " 3129");
    write("socksProxy", "");
    write("NoProxyFor", "corp.local");
    write("ProxyType", "1");
}

} // namespace kde

// One desktop under test. The desktop text goes into the channel options and selects the
// implementation, while the two functions reach the same settings from outside through the
// desktop's tools.
struct DesktopCase {
    const char* name;
    const char* desktop; // XDG_CURRENT_DESKTOP
    Seen (*seen)();
    void (*setUserProxy)(const QString& host);
};

void PrintTo(const DesktopCase& desktop, std::ostream* out) {
    *out << desktop.name;
}

// A manual proxy of the user's own, as the desktop's settings page writes it.
Seen userProxy(const QString& host) {
    // HTTP and HTTPS use different ports so that a mix-up of the two shows in the comparison. The
    // values have to match what both setUserProxy() functions write.
    return {true, host + ":3128", host + ":3129", "", {"corp.local"}};
}

// Our proxy puts the one local port into all three endpoints, including SOCKS, which the user's
// proxy leaves empty.
Seen ours(int port, const QStringList& bypass) {
    const QString endpoint = "127.0.0.1:" + QString::number(port);
    return {true, endpoint, endpoint, endpoint, bypass};
}

const QStringList defaultBypass = {"*zhihu.com", "localhost", "*.local", "127.*",
                                   "10.*",       "172.16.*",  "172.2*",  "192.168.*"};

// The expectation is built with translateBypassPatterns() itself, so comparing with it shows that
// its output reaches the desktop complete and in order. Whether a translation is right needs a
// literal, as the first test has for 172.2*.
QStringList translated(const QStringList& patterns) {
    std::vector<std::string> in;
    for (const QString& pattern : patterns)
        in.push_back(pattern.toStdString());
    QStringList out;
    for (const std::string& entry : translateBypassPatterns(in))
        out << QString::fromStdString(entry);
    return out;
}

// Each case gets its own registry and client over one saved-settings path. The environment changes
// in SetUp() are inherited by the tools that runTool() starts, so what a test reads comes from the
// keyfile too.
class SystemProxyTest : public testing::TestWithParam<DesktopCase> {
protected:
    void SetUp() override {
        // gsettings writes a keyfile under this test's XDG_CONFIG_HOME, never the session's settings.
        qputenv("GSETTINGS_BACKEND", "keyfile");
        // Without this address the child processes are not pointed at the bus of the session that
        // runs the tests.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        // The options have to be complete before startClient(), which hands them to
        // registerNativeChannels().
        _options = {TempEnv::current()->appData() + "/system_proxy_saved", GetParam().desktop};
        startClient();
    }

    // A second call within a test stands for a new process after a crash: both objects are
    // replaced without a stop, while the saved file and the desktop's settings stay as they were.
    void startClient() {
        _registry = std::make_unique<ChannelRegistry>();
        registerNativeChannels(*_registry, _options);
        _client = std::make_unique<MethodChannelProxy>(*_registry);
    }

    std::optional<bool> start(int port, const QStringList& bypass) {
        return runTask(_client->startProxy(port, bypass), 20s);
    }
    std::optional<bool> stop() { return runTask(_client->stopProxy(), 20s); }

    Seen seen() const { return GetParam().seen(); }
    bool savedFileExists() const { return QFile::exists(_options.savedProxySettingsPath); }

    NativeChannelOptions _options;
    // Members are destroyed in reverse order, so the client goes before the registry it was built
    // on.
    std::unique_ptr<ChannelRegistry> _registry;
    std::unique_ptr<MethodChannelProxy> _client;
};

TEST_P(SystemProxyTest, SetsOursThenPutsTheUsersManualProxyBack) {
    GetParam().setUserProxy("proxy.corp");
    // A fatal check, because the later comparisons with the user's proxy would prove nothing had
    // it not been stored in the first place.
    ASSERT_EQ(seen(), userProxy("proxy.corp"));

    EXPECT_EQ(start(7890, defaultBypass), true);
    EXPECT_EQ(seen(), ours(7890, translated(defaultBypass)));
    // A literal that does not depend on translated(): a /14 that begins at 172.20 spans 172.20 to
    // 172.23, part of what 172.2* stands for.
    EXPECT_TRUE(seen().bypass.contains("172.20.0.0/14"));
    EXPECT_TRUE(savedFileExists());

    // A second start (new port, an empty list) must not take our proxy for the user's.
    EXPECT_EQ(start(7891, {}), true);
    EXPECT_EQ(seen(), ours(7891, {}));

    EXPECT_EQ(stop(), true);
    EXPECT_EQ(seen(), userProxy("proxy.corp"));
    // The file's absence marks that there is nothing to put back, which is why the further stop
    // below answers true and changes nothing.
    EXPECT_FALSE(savedFileExists());

    // Nothing of ours is set: a further stop leaves the user's change alone.
    GetParam().setUserProxy("other.corp");
    EXPECT_EQ(stop(), true);
    EXPECT_EQ(seen(), userProxy("other.corp"));
}

TEST_P(SystemProxyTest, StopTurnsAProxyTheUserNeverSetOffAgain) {
    // The whole state is kept, not just the mode, so endpoints and bypass list must return to
    // their earlier values as well. The test needs a desktop with no manual proxy, hence the fatal
    // check.
    const Seen before = seen();
    ASSERT_FALSE(before.manual);
    EXPECT_EQ(start(7890, {"localhost"}), true);
    EXPECT_EQ(seen(), ours(7890, {"localhost"}));
    EXPECT_EQ(stop(), true);
    EXPECT_EQ(seen(), before);
}

TEST_P(SystemProxyTest, RecoveryAfterACrashPutsTheUsersSettingsBack) {
    GetParam().setUserProxy("proxy.corp");
    EXPECT_EQ(start(7890, defaultBypass), true);
    startClient(); // the client is gone without its StopProxy; the next start recovers
    // Recovery gets the options and no client, so what it knows of the crashed run comes from the
    // saved file and the desktop's present settings.
    runTask(restoreSystemProxyAfterCrash(_options), 20s);
    EXPECT_EQ(seen(), userProxy("proxy.corp"));
    EXPECT_FALSE(savedFileExists());

    // Nothing saved now: a later start changes nothing.
    GetParam().setUserProxy("other.corp");
    runTask(restoreSystemProxyAfterCrash(_options), 20s);
    EXPECT_EQ(seen(), userProxy("other.corp"));
}

TEST_P(SystemProxyTest, RecoveryKeepsWhatTheUserSetSinceTheCrash) {
    GetParam().setUserProxy("proxy.corp");
    EXPECT_EQ(start(7890, {}), true);
    startClient();
    GetParam().setUserProxy("changed.corp");
    runTask(restoreSystemProxyAfterCrash(_options), 20s);
    EXPECT_EQ(seen(), userProxy("changed.corp"));
    // The stale copy is gone: a stop no longer puts it back.
    EXPECT_FALSE(savedFileExists());
    EXPECT_EQ(stop(), true);
    EXPECT_EQ(seen(), userProxy("changed.corp"));
}

// XDG_CURRENT_DESKTOP is a colon-separated list, so "ubuntu:GNOME" needs GNOME to be found as one
// of its entries. The last argument turns the name field into the test's suffix, which GoogleTest
// wants unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Desktops, SystemProxyTest,
                         testing::Values(DesktopCase{"Gnome", "ubuntu:GNOME", gnome::seen,
                                                     gnome::setUserProxy},
                                         DesktopCase{"Kde", "KDE", kde::seen, kde::setUserProxy}),
                         [](const testing::TestParamInfo<DesktopCase>& info) { return info.param.name; });

TEST(SystemProxyChannelTest, AnotherDesktopAnswersAnErrorAndStopHasNothingToDo) {
    qputenv("GSETTINGS_BACKEND", "keyfile");
    const NativeChannelOptions options{TempEnv::current()->appData() + "/system_proxy_saved", "XFCE"};
    ChannelRegistry registry;
    registerNativeChannels(registry, options);
    MethodChannelProxy client(registry);
    // Caught by hand rather than with EXPECT_THROW, because both the kind and the text of the
    // error are examined.
    try {
        runTask(client.startProxy(7890, {"localhost"}), 20s);
        ADD_FAILURE() << "StartProxy succeeded on XFCE";
    } catch (const ChannelError& e) {
        EXPECT_EQ(e.kind(), ChannelError::Kind::failed);
        EXPECT_TRUE(e.message().contains("GNOME and KDE")) << e.what();
    }
    EXPECT_EQ(runTask(client.stopProxy(), 20s), true);
    EXPECT_FALSE(QFile::exists(options.savedProxySettingsPath));
    // Neither desktop's settings file may appear: the refused start must fail before it writes to
    // either store.
    EXPECT_FALSE(QFile::exists(TempEnv::current()->root() + "/home/.config/kioslaverc"));
    EXPECT_FALSE(QFile::exists(TempEnv::current()->root() + "/home/.config/glib-2.0/settings/keyfile"));
}

TEST(SystemProxyChannelTest, MalformedCallsAreRefused) {
    ChannelRegistry registry;
    registerNativeChannels(registry, {TempEnv::current()->appData() + "/saved", "GNOME"});
    // Ports 0 and 70000 lie outside 1 to 65535; the other rows lack arguments or hold a value of
    // the wrong type. Bad arguments give failed, and an unknown method name gives notImplemented,
    // so a caller can tell the two apart.
    const std::vector<std::pair<MethodCall, ChannelError::Kind>> cases{
        {{"StartProxy", Json::object()}, ChannelError::Kind::failed},
        {{"StartProxy", {{"port", 0}, {"bypassDomain", Json::array()}}}, ChannelError::Kind::failed},
        {{"StartProxy", {{"port", 70000}, {"bypassDomain", Json::array()}}}, ChannelError::Kind::failed},
        {{"StartProxy", {{"port", 7890}, {"bypassDomain", {1}}}}, ChannelError::Kind::failed},
        {{"StartProxy", {{"port", "7890"}, {"bypassDomain", Json::array()}}}, ChannelError::Kind::failed},
        {{"Restart", nullptr}, ChannelError::Kind::notImplemented},
    };
    for (const auto& [call, kind] : cases) {
        try {
            runTask(registry.callNative("proxy", call));
            ADD_FAILURE() << call.arguments.dump();
        } catch (const ChannelError& e) {
            EXPECT_EQ(e.kind(), kind) << call.arguments.dump();
        }
    }
    EXPECT_FALSE(QFile::exists(TempEnv::current()->appData() + "/saved"));
}

TEST(SystemProxyChannelTest, WithoutANativeHalfTheCallFails) {
    // registerNativeChannels() is not called here, so the channel has no handler. That has its own
    // error kind, apart from a handler that does not know the method.
    ChannelRegistry registry;
    MethodChannelProxy client(registry);
    try {
        runTask(client.stopProxy());
        ADD_FAILURE() << "StopProxy answered without a native half";
    } catch (const ChannelError& e) {
        EXPECT_EQ(e.kind(), ChannelError::Kind::noNativeHalf);
    }
}

// Answers what it is told to, counting calls.
class FakePlatform final : public ProxyPlatform {
public:
    explicit FakePlatform(const void* token)
        : ProxyPlatform(token) {}
    // Hands out verificationToken() so that a test, which is not a subclass, can build an instance
    // that setInstance() accepts.
    static const void* token() { return verificationToken(); }
    QCoro::Task<std::optional<bool>> startProxy(int port, QStringList bypass) override {
        lastPort = port;
        lastBypass = bypass;
        // The false here and the nullopt from stopProxy() differ from the usual true, so a facade
        // that made up its own answer would be noticed.
        co_return false;
    }
    QCoro::Task<std::optional<bool>> stopProxy() override { co_return std::nullopt; }
    int lastPort = 0;
    QStringList lastBypass;
};

TEST(SystemProxyPluginTest, ReplacingThePlatformNeedsTheTokenAndTheFacadeForwardsAnswersUnchanged) {
    EXPECT_THROW(ProxyPlatform::setInstance(std::make_shared<FakePlatform>(nullptr)), std::invalid_argument);
    // The token is compared as an address. This object has an address of its own, so it is refused
    // just as null is.
    static const char otherToken = 0;
    EXPECT_THROW(ProxyPlatform::setInstance(std::make_shared<FakePlatform>(&otherToken)),
                 std::invalid_argument);

    auto fake = std::make_shared<FakePlatform>(FakePlatform::token());
    ProxyPlatform::setInstance(fake);
    EXPECT_EQ(runTask(proxy().startProxy(7890, {"localhost"})), false);
    EXPECT_EQ(fake->lastPort, 7890);
    EXPECT_EQ(fake->lastBypass, QStringList{"localhost"});
    EXPECT_EQ(runTask(proxy().stopProxy()), std::nullopt);
    // The instance is shared by the process and outlives this test; without this line later users
    // of proxy() would reach the fake.
    ProxyPlatform::setInstance(std::make_shared<MethodChannelProxy>());
}

// The answers the facade hands back unchanged, and one it cannot.
TEST(SystemProxyPluginTest, ChannelAnswersArePassedOnAndOthersFail) {
    ChannelRegistry registry;
    const std::vector<Json> answers{true, false, nullptr, "yes"};
    for (const Json& answer : answers) {
        // The answer is passed to the inner coroutine as a parameter because parameters are copied
        // into the coroutine's frame. A capture would live in the lambda object, which may be gone
        // when the coroutine resumes.
        registry.setNativeHandler("proxy", [answer](MethodCall) -> QCoro::Task<Json> {
            return [](Json value) -> QCoro::Task<Json> { co_return value; }(answer);
        });
        MethodChannelProxy client(registry);
        // A text is neither a bool nor null, so it must raise an error instead of being read as
        // true.
        if (answer.is_string()) {
            EXPECT_THROW(runTask(client.stopProxy()), ChannelError);
            continue;
        }
        const std::optional<bool> expected =
            answer.is_null() ? std::nullopt : std::optional<bool>(answer.get<bool>());
        EXPECT_EQ(runTask(client.stopProxy()), expected) << answer.dump();
    }
}

} // namespace
