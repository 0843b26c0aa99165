/*
 * Checks how the domain records read from JSON, write back and compare. Texts go through parse and
 * then fromJson, and a DecodeError is the one sign of a bad text; the helpers turn it into true or
 * false so that tables of cases can list it. Most records read strictly, where one bad element
 * fails the whole record, while the last test covers records that skip list entries which are not
 * objects. Records that can be written also go through a round trip.
 */
#include "network/domain/account_profile.h"
#include "network/domain/content.h"
#include "network/domain/node_list.h"
#include "network/domain/purchase.h"
#include "network/domain/service_config.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace nuvora;
using nuvora::test::parse;

namespace {

// Whether `text` reads as R; on success `check` sees the record.
template <typename R>
bool reads(const char* text, const std::function<void(const R&)>& check = {}) {
    // Only DecodeError counts as a refusal. Any other exception leaves the helper and fails the
    // test, so a reader that throws the wrong type is noticed.
    try {
        const R record = fromJson<R>(parse(text));
        // An empty std::function throws when called, so the check is run only if one was given. It
        // is not reached when reading fails.
        if (check)
            check(record);
        return true;
    } catch (const DecodeError&) {
        return false;
    }
}

// The counterpart of reads() for records that offer a static fromJson member. It takes nothing but
// the text, so every instance has the same signature and can sit in a table of function pointers.
template <typename R>
bool readsLeniently(const char* text) {
    try {
        R::fromJson(parse(text));
        return true;
    } catch (const DecodeError&) {
        return false;
    }
}

// Written and read back, equal and of the same text.
template <typename R>
void expectRoundTrip(const R& record) {
    // Comparing the records alone would miss a field that equality or reading leaves out of
    // account. Comparing the two dumps also catches a change in member order or number format.
    const Json written = toJson(record);
    EXPECT_EQ(fromJson<R>(written), record);
    EXPECT_EQ(toJson(fromJson<R>(written)).dump(), written.dump());
}

// Holds the special cases the profile tests rely on: level is written as 1.0 for an integer field,
// bandwidthRestDate is null and levelRestDate is absent altogether.
constexpr const char* kUser = R"({"id": 7, "username": "ann", "nickname": "Ann", "avatar": "/a.png",
    "email": "ann@example.org", "countryCode": "+1", "phone": "555", "level": 1.0, "packageBandwidth": 100,
    "usedBandwidth": 20, "bandwidthRestDate": null, "coins": 3, "isAnonymous": false})";
constexpr const char* kDevice = R"({"id": 2, "deviceId": "d", "selfInviteCode": "S", "bindInviteCode": "",
    "inviteCount": 0, "freeTime": 3600, "connectTime": 60, "dailyTraffic": 5, "dailyTrafficLimit": 10})";

std::string profileText(const std::string& user, const std::string& device) {
    return R"({"user": )" + user + R"(, "device": )" + device + "}";
}

// The port has a fraction to show how integers are read, and protocolConfig is an escaped JSON
// text. Tests that damage a node search for "443.9" and for the quote before the brace, so both
// must stay in this form.
constexpr const char* kNode = R"({"id": 5, "name": "Tokyo", "icon": "jp.png", "server": "127.0.0.1",
    "port": 443.9, "protocolConfig": "{\"tls\":false,\"path\":\"\",\"network\":\"\"}", "level": 0, "status": 1,
    "category1": "Asia", "category2": ""})";

} // namespace

// A part that is missing or null takes its defaults, while a part or value of another kind fails
// the whole read instead of falling back.
TEST(ServiceConfigTest, EveryPartIsOptionalAndAPartOfAnotherKindFails) {
    const ConfigWarp defaults;
    // The default is 23 and not 0, which lets the cases below tell a missing target from one sent
    // as 0: an empty inviteSteps gives 23, an explicit 0 stays 0.
    EXPECT_EQ(defaults.conf.member.inviteSteps.target, 23);
    struct Case {
        const char* text;
        bool ok;
        std::function<void(const ConfigWarp&)> check;
    };
    // A whole number is accepted for a decimal field, so 1 reads as 1.0. There is no conversion
    // between kinds: the text "1" is no number and the number 1 is no boolean.
    const Case cases[] = {
        {"{}", true, [&](const ConfigWarp& c) { EXPECT_EQ(c, defaults); }},
        {R"({"conf": null})", true, [&](const ConfigWarp& c) { EXPECT_EQ(c, defaults); }},
        {R"({"conf": {"member": {"inviteSteps": {}}}})",
         true,
         [](const ConfigWarp& c) { EXPECT_EQ(c.conf.member.inviteSteps.target, 23); }},
        {R"({"conf": {"member": {"inviteSteps": {"target": 0}}}})",
         true,
         [](const ConfigWarp& c) { EXPECT_EQ(c.conf.member.inviteSteps.target, 0); }},
        {R"({"conf": {"member": {"coinExchangeRate": 1}}})",
         true,
         [](const ConfigWarp& c) { EXPECT_EQ(c.conf.member.coinExchangeRate, 1.0); }},
        {R"({"conf": {"urls": {"privacy": "https://p"}}})",
         true,
         [](const ConfigWarp& c) {
             // Compares the whole part and not just privacy, so it also shows that one given
             // address leaves the others at their defaults.
             Urls expected;
             expected.privacy = QStringLiteral("https://p");
             EXPECT_EQ(c.conf.urls, expected);
         }},
        {R"({"conf": {"nodes": {}}})",
         true,
         [](const ConfigWarp& c) { EXPECT_FALSE(c.conf.nodes.allowAnonymous); }},
        {R"({"conf": {"member": {"coinExchangeRate": "1"}}})", false, {}},
        {R"({"conf": {"nodes": []}})", false, {}},
        {R"({"conf": {"debug": {"on": 1}}})", false, {}},
        {R"({"conf": 3})", false, {}},
    };
    // Cases expected to fail carry an empty check, since no record exists to look at.
    for (const Case& c : cases)
        EXPECT_EQ(reads<ConfigWarp>(c.text, c.check), c.ok) << c.text;
}

TEST(ServiceConfigTest, WritesEveryFieldInOrderAndReadsBackEqual) {
    // Changes a decimal, a text and a boolean away from their defaults, so a field that is not
    // written or read back would show as a difference.
    ConfigWarp config;
    config.conf.member.coinExchangeRate = 0.25;
    config.conf.member.inviteSteps.gt = QStringLiteral("+1");
    config.conf.debug.autoUploadLog = true;
    expectRoundTrip(config);
    const Json written = toJson(ConfigWarp{});
    std::string keys;
    // Iterating follows the order in which members were written, so the joined keys pin down the
    // order of the parts as well as their names.
    for (const auto& [key, value] : written["conf"].items())
        keys += key + " ";
    EXPECT_EQ(keys, "member vip promotion urls nodes debug ");
    // back() is the last member written, so this holds only while the nested inviteSteps follows
    // the plain fields of member.
    EXPECT_EQ(written["conf"]["member"].back(), toJson(InviteSteps{})); // nested last
    EXPECT_TRUE(toText(config.conf.member).startsWith(QStringLiteral("Member(coinExchangeRate: ")));
}

// Starts from one valid profile and damages a single member at a time, so each refusal has exactly
// one cause.
TEST(AccountProfileTest, RequiredMembersAndKindsDecideTheRead) {
    const Json good = parse(profileText(kUser, kDevice).c_str());
    const auto profile = fromJson<AccountProfile>(good);
    EXPECT_EQ(profile.user.level, 1);
    // The two dates reach the same empty state by different ways: this one is null in the text,
    // the next is not there at all.
    EXPECT_FALSE(profile.user.bandwidthRestDate);
    EXPECT_FALSE(profile.user.levelRestDate);
    EXPECT_EQ(profile.device.freeTime, 3600);

    auto change = [&](const std::function<void(Json&)>& edit) {
        // Works on a copy, because the same good profile is the starting point for every case.
        Json changed = good;
        edit(changed);
        return changed;
    };
    // Covers a missing part, a missing member, a number for a boolean, a text for a number, null
    // for a required number and an array for an object.
    const Json failing[] = {
        change([](Json& j) { j.erase("device"); }),
        change([](Json& j) { j["user"].erase("isAnonymous"); }),
        change([](Json& j) { j["user"]["isAnonymous"] = 1; }),
        change([](Json& j) { j["user"]["level"] = "1"; }),
        change([](Json& j) { j["device"]["dailyTrafficLimit"] = nullptr; }),
        change([](Json& j) { j["user"] = Json::array(); }),
    };
    for (const Json& json : failing)
        EXPECT_THROW(fromJson<AccountProfile>(json), DecodeError) << json.dump();
}

TEST(AccountProfileTest, WrittenWithNullDatesAndACoinCopyDiffersOnlyInCoins) {
    const auto profile = fromJson<AccountProfile>(parse(profileText(kUser, kDevice).c_str()));
    expectRoundTrip(profile);
    const Json written = toJson(profile);
    EXPECT_TRUE(written["user"]["bandwidthRestDate"].is_null());
    EXPECT_TRUE(written["user"]["levelRestDate"].is_null());
    // The text read had 13 user members. Writing gives 14 because the absent levelRestDate is
    // written as null instead of being left out.
    EXPECT_EQ(written["user"].size(), 14u);
    EXPECT_EQ(written["device"].size(), 9u);
    // A text cut short no longer reads.
    const QString stored = toJsonText(profile);
    // Removing three characters takes away the closing braces, so the text is no longer JSON. Such
    // a syntax error must also arrive as DecodeError, so callers need to handle only one type.
    EXPECT_THROW(fromJsonText<AccountProfile>(stored.left(stored.size() - 3)), DecodeError);
    EXPECT_EQ(fromJsonText<AccountProfile>(stored), profile);

    AccountProfile refreshed = profile;
    // Coins go from 3 to 40 and back. Equality returning with the old value shows that the coins
    // were the only difference.
    refreshed.user.coins = 40;
    EXPECT_NE(refreshed, profile);
    refreshed.user.coins = profile.user.coins;
    EXPECT_EQ(refreshed, profile);
    EXPECT_TRUE(toText(profile.user).startsWith(QStringLiteral("UserInfo(id: 7, ")));
    EXPECT_TRUE(toText(profile.device).startsWith(QStringLiteral("DeviceInfo(id: ")));
}

// A missing or null treeList reads as an empty list, but within it nothing is forgiven: a category
// needs its nodes member, and a good node does not save a list that also holds a bad one.
TEST(NodeListTest, TheTreeReadsStrictlyAndOneBadNodeFailsTheWholeList) {
    const std::string node = kNode;
    auto tree = [](const std::string& nodes) {
        return R"({"treeList": [{"id": 1, "name": "Asia", "icon": "a.png", "nodes": )" + nodes + "}]}";
    };
    struct Case {
        std::string text;
        bool ok;
    };
    std::string nestedObject = node;
    // The first quote followed by a brace is the start of the protocolConfig text. The length to
    // replace is taken from the same escaped text spelled out again, so it must match kNode
    // character for character.
    nestedObject.replace(nestedObject.find("\"{"),
                         std::string(R"("{\"tls\":false,\"path\":\"\",\"network\":\"\"}")").size(),
                         R"({"tls": false, "path": "", "network": ""})");
    std::string textPort = node;
    textPort.replace(textPort.find("443.9"), 5, "\"443\"");
    std::string badText = node;
    // Doubles only the inner brace. The outer JSON stays valid and the error appears when the
    // protocolConfig text itself is decoded.
    badText.replace(badText.find("\"{"), 2, "\"{{");
    // The fourth and fifth texts differ from valid ones in the elements alone: a number in place
    // of a category, and a category without nodes. An empty nodes array is accepted.
    const Case cases[] = {
        {"{}", true},
        {R"({"treeList": null})", true},
        {R"({"treeList": {}})", false},
        {R"({"treeList": [1]})", false},
        {R"({"treeList": [{"id": 1, "name": "Asia", "icon": "a.png"}]})", false}, // no nodes
        {tree("[]"), true},
        {tree("[" + node + "]"), true},
        {tree("[" + node + "," + textPort + "]"), false},
        {tree("[" + nestedObject + "]"), false},
        {tree("[" + badText + "]"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(reads<ClashCategoryNodeList>(c.text.c_str()), c.ok) << c.text;
}

TEST(NodeListTest, ANodeWritesItsProtocolConfigAsTextAndReadsBackEqual) {
    const auto single = fromJson<SingleNode>(parse((std::string(R"({"node": )") + kNode + "}").c_str()));
    // 443.9 becomes 443: the fraction is dropped, and the node is not refused for it.
    EXPECT_EQ(single.node.port, 443);
    expectRoundTrip(single);
    const Json written = toJson(single.node);
    // ASSERT stops the test here if the value is an object, because the next comparison makes
    // sense only for a text. That text keeps the order tls, path, network.
    ASSERT_TRUE(written["protocolConfig"].is_string());
    EXPECT_EQ(written["protocolConfig"], R"({"tls":false,"path":"","network":""})");
    EXPECT_TRUE(toText(single).startsWith(QStringLiteral("SingleNode(node: ClashNode(id: 5, ")));

    ClashNode other = single.node;
    other.protocolConfig.path = QStringLiteral("/ws");
    EXPECT_NE(other, single.node);
    // Extra members of the text are ignored; a missing one fails.
    EXPECT_EQ(protocolConfigFromText(R"({"network":"ws","tls":true,"path":"/x","more":1})").network,
              QStringLiteral("ws"));
    EXPECT_THROW(protocolConfigFromText(R"({"tls":true,"path":"/x"})"), DecodeError);
    // Valid JSON, but an array: parsing alone is not enough, the text has to hold an object.
    EXPECT_THROW(protocolConfigFromText("[1]"), DecodeError);
    // Decoded texts are remembered: each still gives its own value, a bad one fails every time.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(protocolConfigFromText(R"({"tls":true,"path":"/a","network":"ws"})").path,
                  QStringLiteral("/a"));
        EXPECT_EQ(protocolConfigFromText(R"({"tls":true,"path":"/b","network":"ws"})").path,
                  QStringLiteral("/b"));
        EXPECT_THROW(protocolConfigFromText(R"({"tls":true,"path":"/x"})"), DecodeError);
    }
}

TEST(NodeListTest, ClashInfoContentIsOptionalText) {
    EXPECT_FALSE(ClashInfo::fromJson(parse("{}")).content);
    EXPECT_FALSE(ClashInfo::fromJson(parse(R"({"content": null})")).content);
    EXPECT_EQ(ClashInfo::fromJson(parse(R"({"content": "mixed-port: 1"})")).content,
              QStringLiteral("mixed-port: 1"));
    // Missing and null mean no content, but a number is an error and is not turned into text.
    EXPECT_THROW(ClashInfo::fromJson(parse(R"({"content": 5})")), DecodeError);
}

// In the package list only emergency is required; the other lists may be missing or null and are
// then empty. An empty plans list therefore fails without emergency, and a plans entry that is not
// an object fails with it.
TEST(PurchaseTest, ReadingFollowsTheRequiredAndOptionalMembers) {
    constexpr const char* emergency = R"("emergency": {"unitPrice": 2, "name": "Pack", "desc": ""})";
    const std::string only = std::string("{") + emergency + "}";
    const std::string plansOf = std::string(R"({"plans": [1], )") + emergency + "}";
    const std::string nullPlans = std::string(R"({"plans": null, )") + emergency + "}";
    EXPECT_TRUE(reads<BuyPackageListV2>(only.c_str(), [](const BuyPackageListV2& c) {
        EXPECT_TRUE(c.plans.isEmpty() && c.durations.isEmpty() && c.goldPrices.isEmpty());
        EXPECT_EQ(c.emergency.unitPrice, 2.0);
    }));
    EXPECT_FALSE(reads<BuyPackageListV2>(R"({"plans": []})"));
    EXPECT_FALSE(reads<BuyPackageListV2>(plansOf.c_str()));
    EXPECT_TRUE(reads<BuyPackageListV2>(nullPlans.c_str()));
    // The months 12.5 are cut to 12, while the rate, a decimal field, takes the whole number 1 as
    // 1.0.
    EXPECT_TRUE(reads<BuyDuration>(
        R"({"months": 12.5, "paidMonths": 10, "rate": 1, "label": "", "recommended": true})",
        [](const BuyDuration& d) {
            EXPECT_EQ(d.months, 12);
            EXPECT_EQ(d.rate, 1.0);
        }));

    // Only ok and orderNo are given here; the address, the parameters and the amount fall back to
    // empty or zero.
    EXPECT_TRUE(reads<PayOrderResult>(R"({"ok": true, "orderNo": "N1"})", [](const PayOrderResult& r) {
        EXPECT_TRUE(r.approvalUrl.isEmpty());
        EXPECT_TRUE(r.payParams.isEmpty());
        EXPECT_EQ(r.amount, 0.0);
    }));
    EXPECT_TRUE(reads<PayOrderResult>(
        R"({"ok": true, "orderNo": "N1", "payParams": {"alipayOrderStr": "x"}})",
        [](const PayOrderResult& r) {
            EXPECT_EQ(r.payParams.value(QStringLiteral("alipayOrderStr")), QStringLiteral("x"));
            expectRoundTrip(r);
        }));
    // Every value in payParams has to be a text, so a number fails the read, as does an array in
    // place of the object.
    EXPECT_FALSE(reads<PayOrderResult>(R"({"ok": true, "orderNo": "N1", "payParams": {"n": 1}})"));
    EXPECT_FALSE(reads<PayOrderResult>(R"({"ok": true, "orderNo": "N1", "payParams": []})"));

    // Holds all the fields of a payment but not the wrapper around them, and the reader does not
    // accept the inner form on its own. The next text is the same payment inside "data", where
    // status 1 counts as paid.
    EXPECT_FALSE(reads<PayResultWarp>(R"({"id": 1, "orderNo": "N", "userId": 1, "packageId": 1, "amount": 1,
        "status": 1})")); // the inner "data" is missing
    EXPECT_TRUE(reads<PayResultWarp>(R"({"data": {"id": 1, "orderNo": "N", "userId": 1, "packageId": 1,
        "amount": 1, "status": 1}})",
                                     [](const PayResultWarp& w) { EXPECT_TRUE(w.data.isPaid()); }));
    // Here the list itself is required, unlike the lists of the package record above.
    EXPECT_FALSE(reads<PaymentMethodList>("{}"));
    EXPECT_TRUE(reads<PaymentMethodList>(R"({"list": [{"code": "card", "name": "Card", "type": "web"}]})"));
}

// Equal plans must also give equal hashes, or a hash container would fail to find a plan that is
// in it. Changing baseSuper from 4 to 5 is enough to make two plans differ.
TEST(PurchaseTest, PlansCompareByEveryValue) {
    const char* text =
        R"({"plan": 10, "name": "Basic", "baseGold": 3, "baseSuper": 4, "recommended": false})";
    const Plan a = fromJson<Plan>(parse(text));
    const Plan b = fromJson<Plan>(parse(text));
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Plan>{}(a), std::hash<Plan>{}(b));
    Plan c = a;
    c.baseSuper = 5;
    EXPECT_NE(a, c);
    EXPECT_TRUE(toText(a).startsWith(QStringLiteral("Plan(plan: 10, ")));
}

// The records differ in what they demand: GuideInfo needs its list and each entry its navigations,
// AnnouncementInfo accepts a null list, and UpdateConfig reads from an empty object with its
// defaults.
TEST(ContentTest, ValueRecordsReadStrictly) {
    EXPECT_FALSE(reads<GuideInfo>("{}"));
    EXPECT_TRUE(reads<GuideInfo>(R"({"list": [{"id": 1, "icon": "", "name": "Start", "navigations": [
        {"id": 2, "name": "Site", "icon": "", "url": "https://x", "openType": "app", "isSensitive": 1}]}]})",
                                 [](const GuideInfo& g) {
                                     EXPECT_EQ(g.list.at(0).navigations.at(0).openType,
                                               QStringLiteral("app"));
                                     expectRoundTrip(g);
                                 }));
    EXPECT_FALSE(reads<GuideInfo>(R"({"list": [{"id": 1, "icon": "", "name": "Start"}]})"));
    EXPECT_TRUE(reads<AnnouncementInfo>(R"({"list": null})"));
    EXPECT_FALSE(reads<AnnouncementInfo>(R"({"list": "x"})"));
    EXPECT_FALSE(reads<AnnouncementInfo>(R"({"list": [2]})"));
    EXPECT_TRUE(reads<AnnouncementInfo>(
        R"({"list": [{"id": 3, "title": "T", "type": "link", "content": "https://x"}]})",
        [](const AnnouncementInfo& a) {
            // The text has no dialog member, so the field takes 0.
            EXPECT_EQ(a.list.at(0).dialog, 0);
            EXPECT_TRUE(toText(a.list.at(0)).startsWith(QStringLiteral("Announcement(id: 3")));
        }));
    EXPECT_TRUE(reads<UpdateConfig>("{}", [](const UpdateConfig& u) { EXPECT_EQ(u, UpdateConfig{}); }));
    EXPECT_FALSE(reads<UpdateConfig>(R"({"needUpdate": "yes"})"));
}

// These records forgive the shape of a list but not the kind of a field inside an entry.
TEST(ContentTest, PlainRecordsSkipWhatIsNotAnObjectAndFailOnAWrongKind) {
    // Of the four entries the number and the text are skipped and the two objects stay in their
    // order, so index 1 is the entry that came fourth. extraJson is kept as text and not decoded.
    const auto notices = NotificationInfo::fromJson(parse(R"({"list": [1, {"id": 4, "title": "Hi",
        "extraJson": "{\"not\": \"parsed\"}"}, "x", {"notificationId": 9, "isRead": 1}]})"));
    ASSERT_EQ(notices.list.size(), 2);
    EXPECT_EQ(notices.list[0].id, 4);
    EXPECT_EQ(notices.list[0].extraJson, QStringLiteral(R"({"not": "parsed"})"));
    EXPECT_EQ(notices.list[1].notificationId, 9);
    // An object in place of the list gives an empty list here, where the strict records would
    // fail.
    EXPECT_TRUE(NotificationInfo::fromJson(parse(R"({"list": {"id": 1}})")).list.isEmpty());
    EXPECT_TRUE(NotificationInfo::fromJson(parse("{}")).list.isEmpty());

    const auto coins =
        CoinLogResponse::fromJson(parse(R"({"coins": 12.7, "list": [{"amount": -3, "remark": "VIP"}]})"));
    EXPECT_EQ(coins.coins, 12);
    EXPECT_EQ(coins.list.at(0).amount, -3);
    // A null amount reads as 0, while the text "12" in the failing cases below is refused.
    EXPECT_EQ(CoinLogResponse::fromJson(parse(R"({"coins": null})")).coins, 0);

    const auto page =
        PayOrderList::fromJson(parse(R"({"total": 31, "list": [{"packageName": "Pro", "amount": 9,
        "status": 1, "paidAt": "2026-01-02"}]})"));
    EXPECT_EQ(page.total, 31);
    EXPECT_EQ(page.list.at(0).amount, 9.0);

    // A plain function pointer is enough because the record type is chosen when the helper is
    // instantiated, so one table can hold cases for different records.
    struct Case {
        const char* text;
        bool (*read)(const char*);
    };
    // The bad field sits inside a proper object in three of these cases, so the entry is not
    // skipped and the whole read fails. In the other two a text or a boolean stands where a number
    // is required.
    const Case failing[] = {
        {R"({"list": [{"title": 5}]})", &readsLeniently<NotificationInfo>},
        {R"({"coins": "12"})", &readsLeniently<CoinLogResponse>},
        {R"({"list": [{"balance": "x"}]})", &readsLeniently<CoinLogResponse>}, // read for its kind only
        {R"({"list": [{"orderNo": 5}]})", &readsLeniently<PayOrderList>},
        {R"({"total": true})", &readsLeniently<PayOrderList>},
    };
    for (const Case& c : failing)
        EXPECT_FALSE(c.read(c.text)) << c.text;
}
