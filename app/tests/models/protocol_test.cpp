/*
 * Checks the JSON records exchanged with the engine, from requests and replies to providers,
 * tunnel parameters and VPN options. Replies are decoded by fromJson and then turned by toResult
 * into either data or an error message, while requests are compared with their exact written text,
 * key order included. holding and expectAlike run one comparison over four record types that carry
 * free-form JSON. The last test feeds integer readers numbers too large for a signed 64-bit value.
 * Malformed input is expected to surface as DecodeError.
 */
#include "models/protocol.h"

#include "support/files.h"

#include <gtest/gtest.h>

using namespace nuvora;
using nuvora::test::parse;

namespace {} // namespace

TEST(ProtocolTest, ReplyReading) {
    // ok tells whether decoding must succeed. code is compared for the successful cases alone,
    // which is why the failing ones leave it out.
    struct Case {
        const char* json;
        bool ok;
        ResultType code = ResultType::success;
    };
    // A missing or null code reads as success and -1 as error, while 1 and the text "0" are
    // refused. The method has to be present, not null, and a known name.
    for (const auto& c : std::vector<Case>{
             {R"({"method":"getIsInit","data":true,"id":"a"})", true, ResultType::success},
             {R"({"method":"getConfig","data":"bad","id":"a","code":-1})", true, ResultType::error},
             {R"({"method":"getConfig","data":"x","id":"a","code":0})", true, ResultType::success},
             {R"({"method":"getConfig","data":"x","id":"a","code":null})", true, ResultType::success},
             {R"({"method":"getConfig","id":"a","code":1})", false},
             {R"({"method":"getConfig","id":"a","code":"0"})", false},
             {R"({"data":1,"id":"a"})", false},
             {R"({"method":null,"id":"a"})", false},
             {R"({"method":"nope","id":"a"})", false},
         }) {
        SCOPED_TRACE(c.json);
        if (!c.ok) {
            EXPECT_THROW(fromJson<ActionResult>(parse(c.json)), DecodeError);
            continue;
        }
        EXPECT_EQ(fromJson<ActionResult>(parse(c.json)).code, c.code);
    }
    // An explicit null id is accepted and stays unset, and data keeps its JSON object as it came.
    const auto noId = fromJson<ActionResult>(parse(R"({"method":"message","data":{},"id":null})"));
    EXPECT_FALSE(noId.id.has_value());
    EXPECT_TRUE(noId.data.is_object());
}

TEST(ProtocolTest, ToResult) {
    // There is no code key, so the reply counts as a success and data is handed on as the payload
    // of the result.
    const auto ok = fromJson<ActionResult>(parse(R"({"method":"getConfig","data":{"a":1}})")).toResult();
    EXPECT_TRUE(ok.isSuccess());
    EXPECT_EQ((*ok.data)["a"], 1);
    const auto failed =
        fromJson<ActionResult>(parse(R"({"method":"getConfig","data":"boom","code":-1})")).toResult();
    // In an error reply, data holds the message, so its text moves to message.
    EXPECT_EQ(failed.message, "boom");
    // An error reply has to carry its message as text; an object in data makes the chain throw.
    EXPECT_THROW(fromJson<ActionResult>(parse(R"({"method":"getConfig","data":{},"code":-1})")).toResult(),
                 DecodeError);
}

TEST(ProtocolTest, RequestsCarryArgumentsAsText) {
    // The arguments are turned into JSON text first, so data is written as a string with its
    // quotes escaped and not as a nested object.
    const Action action{ActionMethod::changeProxy,
                        toJsonText(ChangeProxyParams{"GLOBAL", "node A"}).toStdString(),
                        "changeProxy#1"};
    EXPECT_EQ(
        toJson(action).dump(),
        R"({"method":"changeProxy","data":"{\"group-name\":\"GLOBAL\",\"proxy-name\":\"node A\"}","id":"changeProxy#1"})");
    // An action without arguments still writes the data key, with null as its value.
    EXPECT_EQ(toJson(Action{ActionMethod::getIsInit, nullptr, "x"}).dump(),
              R"({"method":"getIsInit","data":null,"id":"x"})");
    EXPECT_EQ(toJson(SetupParams{}).dump(), R"({"config":{},"selected-map":{},"test-url":""})");
}

TEST(ProtocolTest, DelayAndMessage) {
    // A real loses its fraction, 12.7 becoming 12. The next check leaves value out and expects it
    // unset, which keeps a missing delay distinct from a delay of 0.
    EXPECT_EQ(fromJson<Delay>(parse(R"({"name":"a","url":"u","value":12.7})")).value, 12);
    EXPECT_FALSE(fromJson<Delay>(parse(R"({"name":"a","url":"u"})")).value.has_value());
    EXPECT_THROW(fromJson<Delay>(parse(R"({"name":"a"})")), DecodeError);
    EXPECT_EQ(fromJson<AppMessage>(parse(R"({"type":"loaded","data":"p"})")).type, AppMessageType::loaded);
    EXPECT_THROW(fromJson<AppMessage>(parse(R"({"data":"p"})")), DecodeError);
}

TEST(ProtocolTest, ExternalProvider) {
    // The input spells the subscription key with a capital, Upload, and gives count as the real
    // 3.0; both must be understood. The date carries a fraction of a second and a zone offset.
    const char* text = R"({"name":"p","type":"Proxy","count":3.0,"vehicle-type":"HTTP",
        "update-at":"2024-03-01T10:00:00.5+08:00","subscription-info":{"Upload":5}})";
    const auto provider = fromJson<ExternalProvider>(parse(text));
    EXPECT_FALSE(provider.isUpdating);
    EXPECT_EQ(provider.count, 3);
    EXPECT_EQ(provider.subscriptionInfo, (SubscriptionInfo{5, 0, 0, 0}));
    EXPECT_TRUE(provider.updateAt.isValid());
    // Written back in the subscription record's own form.
    EXPECT_EQ(toJson(provider)["subscription-info"].dump(),
              R"({"upload":5,"download":0,"total":0,"expire":0})");

    // Each bad input starts as a fresh copy of the valid text and changes one key, so the
    // exception can be put down to that key.
    Json badDate = parse(text);
    badDate["update-at"] = "soon";
    EXPECT_THROW(fromJson<ExternalProvider>(badDate), DecodeError);
    Json badInfo = parse(text);
    badInfo["subscription-info"]["Total"] = "x";
    EXPECT_THROW(fromJson<ExternalProvider>(badInfo), DecodeError);
    Json noVehicle = parse(text);
    noVehicle.erase("vehicle-type");
    EXPECT_THROW(fromJson<ExternalProvider>(noVehicle), DecodeError);
}

TEST(ProtocolTest, UpdateParamsCarryTheRealTun) {
    UpdateParams params;
    // A default Tun yields an empty route-address for bypassPrivate, and the comparison at the end
    // of the test expects the same result for config.
    params.tun = Tun{}.getRealTun(RouteMode::bypassPrivate);
    EXPECT_EQ(
        toJson(params).dump(),
        R"({"tun":{"enable":false,"device":"Nuvora","auto-route":true,"stack":"mixed","dns-hijack":["any:53"],)"
        R"("route-address":[]},"mixed-port":7890,"allow-lan":false,"find-process-mode":"off","mode":"rule",)"
        R"("log-level":"error","ipv6":false,"tcp-concurrent":true,"external-controller":"","unified-delay":true})");
    EXPECT_EQ(Tun{}.getRealTun(RouteMode::config), Tun{}.getRealTun(RouteMode::bypassPrivate));
}

TEST(ProtocolTest, CoreStateAndVpnOptions) {
    // The outer keys are hyphenated, while those inside vpn-props use camel case, as in
    // allowBypass. Making the two spellings uniform would change the written form and fail here.
    EXPECT_EQ(
        toJson(CoreState{}).dump(),
        R"({"vpn-props":{"enable":true,"systemProxy":true,"ipv6":false,"allowBypass":true,"accessControl":)"
        R"({"enable":false,"mode":"rejectSelected","acceptList":[],"rejectList":[],"sort":"none",)"
        R"("isFilterSystemApp":true,"isFilterNonInternetApp":true}},"only-statistics-proxy":false,)"
        R"("current-profile-name":"","bypass-domain":[]})");
    const char* options =
        R"({"enable":true,"port":7890,"allowBypass":true,"systemProxy":true,"bypassDomain":[],
        "ipv4Address":"172.19.0.1/30","ipv6Address":"","dnsServerAddress":"172.19.0.2"})";
    const auto parsed = fromJson<AndroidVpnOptions>(parse(options));
    // routeAddress and accessControl are not in the text: the first falls back to an empty list,
    // the second stays unset. ipv4Address has no such fallback, so removing it below makes
    // decoding fail.
    EXPECT_TRUE(parsed.routeAddress.empty());
    EXPECT_FALSE(parsed.accessControl.has_value());
    Json missing = parse(options);
    missing.erase("ipv4Address");
    EXPECT_THROW(fromJson<AndroidVpnOptions>(missing), DecodeError);
}

namespace {

// The records whose data is free-form JSON, each built around one JSON value.
template <typename R>
R holding(const Json& value) {
    R record;
    // SetupParams keeps its JSON in config, the other records in data. if constexpr discards the
    // branch that does not fit R, which would not compile if it were instantiated.
    if constexpr (std::is_same_v<R, SetupParams>)
        record.config = value;
    else
        record.data = value;
    return record;
}

// Builds one record type around both values and compares the results. Hashes are checked for equal
// records alone, because unequal ones are allowed to collide.
template <typename R>
void expectAlike(const Json& a, const Json& b, bool equal) {
    SCOPED_TRACE(R::typeName);
    const R x = holding<R>(a);
    const R y = holding<R>(b);
    EXPECT_EQ(x == y, equal);
    if (equal) {
        EXPECT_EQ(std::hash<R>{}(x), std::hash<R>{}(y));
    }
}

} // namespace

TEST(ProtocolTest, FreeFormDataComparesAndHashesAsAMap) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Key order must not matter, in nested objects either, and 1 equals 1.0, so the hashes have to
    // agree for those pairs as well. 18446744073709551615 has the same 64 bits as -1, yet the two
    // must compare unequal.
    const Case cases[] = {
        {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
        {R"({"n":{"x":[1,{"p":1,"q":2}],"y":null},"m":"t"})",
         R"({"m":"t","n":{"y":null,"x":[1,{"q":2,"p":1}]}})",
         true},
        {R"({"a":1})", R"({"a":1.0})", true},
        {R"({"a":1})", R"({"a":1,"b":2})", false},
        {R"({"a":1,"c":2})", R"({"a":1,"b":2})", false},
        {R"({"a":[1,2]})", R"({"a":[2,1]})", false}, // lists keep their order
        {R"({"a":18446744073709551615})", R"({"a":-1})", false},
        {R"({"a":"1"})", R"({"a":1})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        const Json a = parse(c.a);
        const Json b = parse(c.b);
        expectAlike<Action>(a, b, c.equal);
        expectAlike<ActionResult>(a, b, c.equal);
        expectAlike<AppMessage>(a, b, c.equal);
        expectAlike<SetupParams>(a, b, c.equal);
    }
    // Inside a collection too.
    const std::vector<Action> first{holding<Action>(parse(R"({"a":1,"b":2})"))};
    // std::vector compares elements with Action's own operator==, so this fails if the comparison
    // that ignores key order is not built into that operator.
    const std::vector<Action> second{holding<Action>(parse(R"({"b":2,"a":1})"))};
    EXPECT_EQ(first, second);
}

// Every integer reader refuses a count above the signed 64-bit range instead
// of wrapping it to a negative value; the largest signed value still reads.
TEST(ProtocolTest, UnsignedNumbersBeyondTheSignedRangeAreRefused) {
    // Each reader takes one number, wraps it in a small record where the type needs one, and drops
    // the result; what counts is whether it throws.
    const std::vector<std::pair<const char*, std::function<void(const Json&)>>> readers = {
        {"ActionResult.code",
         [](const Json& n) {
             fromJson<ActionResult>(Json{{"method", "getConfig"}, {"code", n}});
         }},
        {"ResultType", [](const Json& n) { fromJson<ResultType>(n); }},
        {"Traffic.up",
         [](const Json& n) {
             Traffic::fromMap(Json{{"up", n}});
         }},
        {"Traffic.down",
         [](const Json& n) {
             Traffic::fromMap(Json{{"down", n}});
         }},
        {"SubscriptionInfo",
         [](const Json& n) {
             fromJson<SubscriptionInfo>(Json{{"total", n}});
         }},
        {"subscription-info of a provider",
         [](const Json& n) {
             subscriptionInfoFormCore(Json{{"Expire", n}});
         }},
        {"TrackerInfo.upload",
         [](const Json& n) {
             // The other keys are filled in so that upload is the field put to the test.
             fromJson<TrackerInfo>(Json{{"id", "1"},
                                        {"upload", n},
                                        {"start", "2024-03-10T12:00:00.000"},
                                        {"metadata", Json::object()},
                                        {"chains", Json::array()},
                                        {"rule", ""},
                                        {"rulePayload", ""}});
         }},
        {"a duration", [](const Json& n) { fromJson<std::chrono::microseconds>(n); }},
    };
    for (const auto& [name, read] : readers) {
        SCOPED_TRACE(name);
        // These are 2^64 - 1 and 2^63, the top of the unsigned 64-bit range and the first value
        // past the signed one. Wrapped to 64 signed bits they would become -1 and the lowest
        // negative number.
        for (const char* tooLarge : {"18446744073709551615", "9223372036854775808"})
            EXPECT_THROW(read(parse(tooLarge)), DecodeError) << tooLarge;
    }
    // 2^63 - 1 is the last value that fits, so the limit is tested from both sides.
    EXPECT_EQ(Traffic::fromMap(parse(R"({"up":9223372036854775807})")).up.value,
              std::numeric_limits<qint64>::max());
    // This has the shape used by the first reader, method and code alone, with a number that fits.
    // It decodes, so the refusal above is due to the number and not to the absent data or id.
    EXPECT_EQ(fromJson<ActionResult>(parse(R"({"method":"getConfig","code":0})")).code, ResultType::success);
}
