/*
 * Covers the records shown from the engine's output: groups, log lines, connections, traffic
 * counters and IP lookups, along with the Result type that carries an outcome. Most tests read
 * literal JSON and check the defaults, the conversions and which input is refused. The connection
 * tests build records by hand and check the derived texts and the filter. Decoding and lookup
 * failures are finally shown to share the base type Error.
 */
#include "models/engine_view.h"
#include "models/result.h"

#include "support/files.h"

#include <gtest/gtest.h>

using namespace nuvora;
using nuvora::test::parse;

namespace {

// Process and chains may be left out because only some tests look at them. The other metadata
// keeps its defaults, so the uid is set separately where it matters.
TrackerInfo connection(QString network,
                       QString host,
                       QString ip,
                       QString port,
                       QString process = {},
                       std::vector<QString> chains = {}) {
    TrackerInfo t;
    t.metadata.network = std::move(network);
    t.metadata.host = std::move(host);
    t.metadata.destinationIP = std::move(ip);
    t.metadata.destinationPort = std::move(port);
    t.metadata.process = std::move(process);
    t.chains = std::move(chains);
    return t;
}

} // namespace

TEST(EngineViewTest, GroupReading) {
    const Group g = fromJson<Group>(
        parse(R"({"type":"URLTest","name":"auto","all":[{"name":"a","type":"Shadowsocks"}]})"));
    // Groups reported by the engine use the enumerator spelling, URLTest or Selector. The
    // configuration spelling "select" is refused below, so the two readers are not
    // interchangeable.
    EXPECT_EQ(g.type, GroupType::URLTest);
    EXPECT_EQ(g.icon, "");
    ASSERT_EQ(g.all.size(), 1u);
    EXPECT_EQ(g.all[0], (Proxy{"a", "Shadowsocks", std::nullopt}));
    // A missing member list reads as empty, while a member that is plain text instead of an object
    // fails the whole group.
    EXPECT_EQ(fromJson<Group>(parse(R"({"type":"Selector","name":"x"})")).all.size(), 0u);

    EXPECT_THROW(fromJson<Group>(parse(R"({"type":"select","name":"x"})")), DecodeError);
    EXPECT_THROW(fromJson<Group>(parse(R"({"type":"Selector"})")), DecodeError);
    EXPECT_THROW(fromJson<Group>(parse(R"({"type":"Selector","name":"x","all":["a"]})")), DecodeError);
}

TEST(EngineViewTest, LogLinesAreStampedWhenRead) {
    const Log log =
        fromJson<Log>(parse(R"({"LogLevel":"warning","Payload":"x","dateTime":"2000-01-01 00:00:00"})"));
    EXPECT_EQ(log.logLevel, LogLevel::warning);
    EXPECT_EQ(log.payload, "x");
    // The 2000 date in the input is ignored, and the line gets the time of reading. Nineteen
    // characters fit a date and time such as 2000-01-01 00:00:00.
    EXPECT_EQ(log.dateTime.size(), 19);
    EXPECT_TRUE(log.dateTime.startsWith(QString::number(QDate::currentDate().year())));

    const Log empty = fromJson<Log>(parse("{}"));
    // Missing keys give the info level and an empty payload, but a level that is present and
    // unknown is an error.
    EXPECT_EQ(empty.logLevel, LogLevel::info);
    EXPECT_EQ(empty.payload, "");
    EXPECT_THROW(fromJson<Log>(parse(R"({"LogLevel":"verbose"})")), DecodeError);

    EXPECT_EQ(Log::app("hi").logLevel, LogLevel::info);
    EXPECT_EQ(toJson(Log::app("hi")).begin().key(), "LogLevel");
}

TEST(EngineViewTest, TrackerInfoReading) {
    // The counters carry fractions and the start time has nine fractional digits, so this sample
    // covers the lenient number reading and the time parser at once.
    const char* text = R"({"id":"c1","upload":10.9,"start":"2024-01-02T03:04:05.123456789+08:00",
        "metadata":{"uid":1000.5,"network":"tcp","dnsMode":"fake-ip"},"chains":["DIRECT"],
        "rule":"Match","rulePayload":""})";
    const TrackerInfo t = fromJson<TrackerInfo>(parse(text));
    // Fractions are cut off, not rounded: 10.9 becomes 10, and the uid 1000.5 becomes 1000.
    EXPECT_EQ(t.upload, 10);
    EXPECT_EQ(t.metadata.uid, 1000);
    EXPECT_EQ(t.metadata.dnsMode, DnsMode::fakeIp);
    EXPECT_TRUE(t.start.isValid());
    // The +08:00 offset is honoured: 03:04:05 less eight hours is 19:04:05 on the day before.
    EXPECT_EQ(t.start.toUTC().toString(Qt::ISODate), "2024-01-01T19:04:05Z");
    EXPECT_FALSE(t.downloadSpeed.has_value());
    EXPECT_EQ(fromJson<TrackerInfo>(toJson(t)), t);

    // Each broken version starts from a fresh parse, so it has one fault and that fault alone
    // explains the error.
    Json missingRule = parse(text);
    missingRule.erase("rule");
    EXPECT_THROW(fromJson<TrackerInfo>(missingRule), DecodeError);
    Json badStart = parse(text);
    badStart["start"] = "yesterday";
    EXPECT_THROW(fromJson<TrackerInfo>(badStart), DecodeError);
    Json badDns = parse(text);
    badDns["metadata"]["dnsMode"] = "fakeIp";
    EXPECT_THROW(fromJson<TrackerInfo>(badDns), DecodeError);
}

TEST(EngineViewTest, ConnectionTexts) {
    TrackerInfo t = connection("tcp", "", "1.1.1.1", "443", "chrome.exe");
    // An empty host leaves just the address. With a host set, the text below becomes
    // host/address:port, and the uid joins the process name in brackets.
    EXPECT_EQ(t.desc(), "tcp://1.1.1.1:443");
    EXPECT_EQ(t.progressText(), "chrome.exe");
    t.metadata.host = "a.b";
    t.metadata.uid = 1000;
    EXPECT_EQ(t.desc(), "tcp://a.b/1.1.1.1:443");
    EXPECT_EQ(t.progressText(), "chrome.exe(1000)");
}

TEST(EngineViewTest, ConnectionFilter) {
    TrackerInfosState state;
    state.trackerInfos = {connection("tcp", "", "1.1.1.1", "443", "", {"DIRECT"}),
                          connection("udp", "x1.1.1.1y.example", "9.9.9.9", "53", "", {"Proxy"})};
    // The network name is enough to identify an entry here, because one connection is tcp and the
    // other udp.
    const auto ids = [&] {
        std::vector<QString> out;
        for (const auto& t : state.list())
            out.push_back(t.metadata.network);
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<QString>{"tcp", "udp"}));
    state.query = " 1.1.1.1 "; // the IP is compared with the untrimmed query, the host with the trimmed one
    // The first connection has no host, and its address lacks the surrounding spaces of the query.
    // The second matches because its host contains the trimmed 1.1.1.1.
    EXPECT_EQ(ids(), (std::vector<QString>{"udp"}));
    state.query = "";
    // With the query cleared, the keyword alone decides, and it is found in the chain of the first
    // connection.
    state.keywords = {"DIRECT"};
    EXPECT_EQ(ids(), (std::vector<QString>{"tcp"}));
    state.keywords = {"direct"}; // keywords compare exactly
    EXPECT_TRUE(ids().empty());
}

TEST(EngineViewTest, TrafficDisplay) {
    struct Case {
        qint64 bytes;
        const char* text;
    };
    // A value moves to the next unit only when it is above 1024, so 1024 stays in bytes and
    // 1048576 shows as 1024KB. One byte more gives 1MB, as the tiny fraction disappears in the
    // rounding and no trailing zeros are shown.
    for (const auto& c : std::vector<Case>{{0, "0B"},
                                           {1024, "1024B"},
                                           {1025, "1KB"},
                                           {1536, "1.5KB"},
                                           {1048576, "1024KB"},
                                           {1048577, "1MB"},
                                           {5368709120LL, "5GB"},
                                           {(1LL << 40) * 3 / 2, "1.5TB"}})
        EXPECT_EQ(toText(TrafficValue{c.bytes}), c.text) << c.bytes;
    // show() puts a space between number and unit, unlike the compact text form.
    EXPECT_EQ(TrafficValue{1536}.show(), "1.5 KB");
    EXPECT_EQ(toText(Traffic(1536, 20)), "1.5KB↑ 20B↓");
}

TEST(EngineViewTest, TrafficFromMap) {
    // A missing direction counts as zero.
    const Traffic t = Traffic::fromMap(parse("{}"));
    EXPECT_EQ(t.up.value, 0);
    EXPECT_EQ(t.down.value, 0);
    EXPECT_EQ(Traffic::fromMap(parse(R"({"up":5,"down":7})")).down.value, 7);
    EXPECT_THROW(Traffic::fromMap(parse(R"({"up":"5"})")), DecodeError);
    // Unlike the connection counters, traffic values must be whole numbers: 1.5 is refused rather
    // than cut to 1.
    EXPECT_THROW(Traffic::fromMap(parse(R"({"up":1.5})")), DecodeError);
}

TEST(EngineViewTest, IpInfoReaders) {
    // The sources name the country differently, country_code here and country for the fourth one,
    // so each has its own reader into the same record.
    const IpInfo a = IpInfo::fromFirstSourceJson(parse(R"({"ip":"203.0.113.7","country_code":"JP"})"));
    EXPECT_EQ(toText(a), "IpInfo{ip: 203.0.113.7, countryCode: JP}");
    EXPECT_EQ(IpInfo::fromFourthSourceJson(parse(R"({"ip":"x","country":"DE"})")).countryCode, "DE");
    for (const char* bad :
         {R"({"ip":"x"})", R"({"ip":1,"country_code":"JP"})", R"({"ip":null,"country_code":"JP"})", "[]"}) {
        // Caught by hand because the message is part of the contract. Reaching the line after the
        // call means the bad input was accepted, and another exception type would fail the test
        // too.
        try {
            IpInfo::fromSecondSourceJson(parse(bad));
            ADD_FAILURE() << bad;
        } catch (const FormatError& e) {
            EXPECT_STREQ(e.what(), "invalid json");
        }
    }
}

TEST(EngineViewTest, ResultValues) {
    const auto ok = Result<Json>::success(Json::object());
    // Success leaves the message empty, and an error has no data, so a caller can tell a failed
    // bool from a false one.
    EXPECT_TRUE(ok.isSuccess());
    EXPECT_EQ(ok.message, "");
    const auto failed = Result<bool>::error("boom");
    EXPECT_FALSE(failed.data.has_value());
    EXPECT_EQ(toText(failed), "Result<bool>(data: null, type: ResultType.error, message: boom)");
}

// A code tells apart failures with the same text, and shows in the text form only when given.
TEST(EngineViewTest, ResultCodes) {
    const auto coded = Result<QString>::error("expired", 401);
    EXPECT_EQ(coded.code, 401);
    EXPECT_FALSE(Result<QString>::error("expired").code.has_value());
    // The type is printed as String for a QString, and the code follows the message. The earlier
    // error without a code ends after the message.
    EXPECT_EQ(toText(coded),
              "Result<String>(data: null, type: ResultType.error, message: expired, code: 401)");
    EXPECT_EQ(coded, Result<QString>::error("expired", 401));
    EXPECT_NE(coded, Result<QString>::error("expired", 402));
    // A missing code differs from any given one, and the hash follows the same distinction.
    EXPECT_NE(coded, Result<QString>::error("expired"));
    EXPECT_EQ(hashOf(coded), hashOf(Result<QString>::error("expired", 401)));
    EXPECT_NE(hashOf(coded), hashOf(Result<QString>::error("expired")));
}

// Every failure the app raises can be caught as one type.
TEST(EngineViewTest, FailuresShareOneBase) {
    // A decoding failure and a lookup failure come from different readers, yet one handler for
    // Error catches both.
    EXPECT_THROW(fromJson<int>(Json("x")), Error);
    EXPECT_THROW(IpInfo::fromFirstSourceJson(Json::object()), Error);
}
