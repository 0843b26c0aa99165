/*
 * Pins the text form and JSON value of enumeration members, the parsing of group type names, and
 * the platforms of dashboard widgets. expectRoundTrip sends a value out through enumText and
 * enumToJson and back through enumFromJson, so a table entry that writes one name and reads
 * another fails. The later tests cover input outside the tables and the order in which enumValues
 * yields the members. The tests share no state, so none depends on another having run.
 */
#include "enum/enums.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace nuvora;

namespace {

struct EnumCase {
    const char* text; // text form
    Json json;        // JSON name
};

// E is deduced from value alone, so callers can pass the case as a bare braced list. The text form
// is streamed into the JSON checks to tell which call failed, since the failing line in this
// helper is the same for all callers.
template <Enumeration E>
void expectRoundTrip(E value, const EnumCase& c) {
    EXPECT_EQ(enumText(value), QString::fromUtf8(c.text));
    EXPECT_EQ(enumToJson(value), c.json) << c.text;
    EXPECT_EQ(enumFromJson<E>(c.json), value) << c.text;
}

} // namespace

TEST(EnumTest, TextFormsAndJsonNames) {
    expectRoundTrip(Mode::rule, {"Mode.rule", "rule"});
    expectRoundTrip(Mode::direct, {"Mode.direct", "direct"});
    expectRoundTrip(DnsMode::fakeIp, {"DnsMode.fakeIp", "fake-ip"});
    expectRoundTrip(DnsMode::redirHost, {"DnsMode.redirHost", "redir-host"});
    expectRoundTrip(DnsMode::hosts, {"DnsMode.hosts", "hosts"});
    // ResultType is written as an integer, 0 or -1, so its cases hold a number where the others
    // hold a text.
    expectRoundTrip(ResultType::success, {"ResultType.success", 0});
    expectRoundTrip(ResultType::error, {"ResultType.error", -1});
    // An empty text is a value of its own here: it must read back as close and not count as a
    // missing value.
    expectRoundTrip(ExternalControllerStatus::close, {"ExternalControllerStatus.close", ""});
    expectRoundTrip(ExternalControllerStatus::open, {"ExternalControllerStatus.open", "127.0.0.1:9090"});
    // delete is a C++ keyword, so the member carries a trailing underscore that must appear in
    // neither the text form nor the JSON name.
    expectRoundTrip(ChipType::delete_, {"ChipType.delete", "delete"});
    expectRoundTrip(GroupType::URLTest, {"GroupType.URLTest", "URLTest"});
    expectRoundTrip(ActionMethod::getCurrentProfileName,
                    {"ActionMethod.getCurrentProfileName", "getCurrentProfileName"});
}

TEST(EnumTest, ReadingOutsideTheTable) {
    // The member name fakeIp is refused because its JSON name is fake-ip; the two spellings are
    // not interchangeable.
    EXPECT_THROW(enumFromJson<DnsMode>(Json("fakeIp")), DecodeError);
    EXPECT_THROW(enumFromJson<ResultType>(Json(1)), DecodeError);
    EXPECT_THROW(enumFromJson<ResultType>(Json("0")), DecodeError); // a text is not the integer
    EXPECT_THROW(enumFromJson<Mode>(Json("Rule")), DecodeError);    // exact comparison
    // With a second argument, a name outside the table gives that value instead of throwing.
    EXPECT_EQ(enumFromJson<FindProcessMode>(Json("strict"), FindProcessMode::always),
              FindProcessMode::always);
    try {
        enumFromJson<Mode>(Json("x"));
        // Without this line a call that returns normally would skip the handler, and the test
        // would pass with the message unchecked.
        FAIL();
    } catch (const DecodeError& e) {
        EXPECT_STREQ(e.what(), R"(Mode: "x" is not one of the supported values "rule", "global", "direct")");
    }
}

// The engine protocol speaks the method names in this order's members, each read back by name.
TEST(EnumTest, MembersInDeclarationOrder) {
    const std::vector<std::string> methods{"message",
                                           "initClash",
                                           "getIsInit",
                                           "forceGc",
                                           "shutdown",
                                           "validateConfig",
                                           "updateConfig",
                                           "getConfig",
                                           "getProxies",
                                           "changeProxy",
                                           "getTraffic",
                                           "getTotalTraffic",
                                           "resetTraffic",
                                           "asyncTestDelay",
                                           "getConnections",
                                           "closeConnections",
                                           "resetConnections",
                                           "closeConnection",
                                           "getExternalProviders",
                                           "getExternalProvider",
                                           "updateGeoData",
                                           "updateExternalProvider",
                                           "sideLoadExternalProvider",
                                           "startLog",
                                           "stopLog",
                                           "startListener",
                                           "stopListener",
                                           "getCountryCode",
                                           "getMemory",
                                           "crash",
                                           "setupConfig",
                                           "setState",
                                           "startTun",
                                           "stopTun",
                                           "getRunTime",
                                           "updateDns",
                                           "getAndroidVpnOptions",
                                           "getCurrentProfileName"};
    // Collected in the order enumValues yields them and then compared as a whole, so a missing,
    // extra or moved member fails even when its own round trip succeeds.
    std::vector<std::string> written;
    for (ActionMethod method : enumValues<ActionMethod>()) {
        written.push_back(enumToJson(method).get<std::string>());
        EXPECT_EQ(enumFromJson<ActionMethod>(enumToJson(method)), method) << written.back();
    }
    EXPECT_EQ(written, methods);
    EXPECT_EQ(enumValues<LogLevel>()[2], LogLevel::warning);
}

TEST(EnumTest, GroupTypeParsing) {
    // Profile spellings map to members with other names, such as select to Selector and url-test
    // to URLTest. A member name given as input is refused, as is a spelling in another case.
    EXPECT_EQ(parseProfileType("select"), GroupType::Selector);
    EXPECT_EQ(parseProfileType("url-test"), GroupType::URLTest);
    EXPECT_EQ(parseProfileType("fallback"), GroupType::Fallback);
    EXPECT_EQ(parseProfileType("load-balance"), GroupType::LoadBalance);
    EXPECT_EQ(parseProfileType("relay"), GroupType::Relay);
    EXPECT_THROW(parseProfileType("Selector"), DecodeError);
    EXPECT_THROW(parseProfileType("SELECT"), DecodeError);
    EXPECT_EQ(groupTypeValueList(), QStringList({"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"}));
}

TEST(EnumTest, DashboardWidgetPlatforms) {
    using P = SupportPlatform;
    const auto platforms = [](DashboardWidget widget) {
        const auto span = dashboardWidgetInfo(widget).platforms;
        // A set drops order and duplicates, so the checks depend on which platforms are listed and
        // not on how they are listed.
        return std::set<P>(span.begin(), span.end());
    };
    const std::set<P> all{P::Windows, P::MacOS, P::Linux, P::Android};
    const std::set<P> desktop{P::Windows, P::MacOS, P::Linux};
    EXPECT_EQ(dashboardWidgetInfo(DashboardWidget::networkSpeed).span, 8);
    EXPECT_EQ(platforms(DashboardWidget::vpnButton), std::set<P>{P::Android});
    EXPECT_EQ(platforms(DashboardWidget::tunButton), desktop);
    EXPECT_EQ(platforms(DashboardWidget::systemProxyButton), desktop);
    EXPECT_EQ(platforms(DashboardWidget::memoryInfo), all);
    // Only a desktop offers the desktop switches.
    EXPECT_FALSE(platforms(DashboardWidget::tunButton).count(P::Android));
}
