#include "enum/enums.h"

#include <gtest/gtest.h>

using namespace nuvora;

namespace {

struct EnumCase {
    const char* text; // text form
    Json json;        // JSON name
};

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
    expectRoundTrip(ResultType::success, {"ResultType.success", 0});
    expectRoundTrip(ResultType::error, {"ResultType.error", -1});
    expectRoundTrip(ExternalControllerStatus::close, {"ExternalControllerStatus.close", ""});
    expectRoundTrip(ExternalControllerStatus::open, {"ExternalControllerStatus.open", "127.0.0.1:9090"});
    expectRoundTrip(ChipType::delete_, {"ChipType.delete", "delete"});
    expectRoundTrip(GroupType::URLTest, {"GroupType.URLTest", "URLTest"});
    expectRoundTrip(ActionMethod::getCurrentProfileName,
                    {"ActionMethod.getCurrentProfileName", "getCurrentProfileName"});
}

TEST(EnumTest, ReadingOutsideTheTable) {
    EXPECT_THROW(enumFromJson<DnsMode>(Json("fakeIp")), DecodeError);
    EXPECT_THROW(enumFromJson<ResultType>(Json(1)), DecodeError);
    EXPECT_THROW(enumFromJson<ResultType>(Json("0")), DecodeError); // a text is not the integer
    EXPECT_THROW(enumFromJson<Mode>(Json("Rule")), DecodeError);    // exact comparison
    EXPECT_EQ(enumFromJson<FindProcessMode>(Json("strict"), FindProcessMode::always),
              FindProcessMode::always);
    try {
        enumFromJson<Mode>(Json("x"));
        FAIL();
    } catch (const DecodeError& e) {
        EXPECT_STREQ(e.what(), R"(Mode: "x" is not one of the supported values "rule", "global", "direct")");
    }
}

TEST(EnumTest, MembersInDeclarationOrder) {
    EXPECT_EQ(enumValues<ActionMethod>().size(), 38u);
    EXPECT_EQ(enumValues<FunctionTag>().size(), 12u);
    EXPECT_EQ(enumValues<DashboardWidget>().size(), 10u);
    EXPECT_EQ(enumValues<LogLevel>()[2], LogLevel::warning);
}

TEST(EnumTest, GroupTypeParsing) {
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
    EXPECT_EQ(dashboardWidgetInfo(DashboardWidget::networkSpeed).span, 8);
    EXPECT_EQ(dashboardWidgetInfo(DashboardWidget::vpnButton).platforms.size(), 1u);
    EXPECT_EQ(dashboardWidgetInfo(DashboardWidget::tunButton).platforms.size(), 3u);
    EXPECT_EQ(dashboardWidgetInfo(DashboardWidget::memoryInfo).platforms.size(), 4u);
}
