/*
 * Checks how a profile is created, written to JSON, read back, compared, and asked whether it is
 * due for a download, plus the parsing of the subscription header. Most tests start from
 * Profile::normal, change a few fields, and then pass the record through toJson and fromJson or
 * query it directly. Override data is followed from its JSON form to the rules that runningRule
 * returns. Times are passed in as arguments or bracketed by two clock readings, so results do not
 * hang on when the tests run.
 */
#include "models/profile.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace nuvora;
using nuvora::test::parse;

TEST(ProfileTest, NormalGivesTheDefaultsOfANewProfile) {
    // The generated id is a millisecond clock reading written as digits, so readings taken just
    // before and just after the call must enclose it.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const Profile p = Profile::normal();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    bool digits = false;
    const qint64 id = p.id.toLongLong(&digits);
    // ASSERT ends the test here, because a failed conversion leaves id at 0 and the range checks
    // would only add a misleading failure.
    ASSERT_TRUE(digits) << p.id.toStdString();
    EXPECT_GE(id, before);
    EXPECT_LE(id, after);
    EXPECT_EQ(p.url, "");
    EXPECT_FALSE(p.label.has_value());
    EXPECT_TRUE(p.autoUpdate);
    EXPECT_EQ(p.autoUpdateDuration, std::chrono::seconds(86400));
    EXPECT_TRUE(p.selectedMap.isEmpty());
    EXPECT_TRUE(p.unfoldSet.empty());
    EXPECT_FALSE(p.overrideData.enable);
    EXPECT_EQ(p.overrideData.rule.type, OverrideRuleType::added);

    const Profile named = Profile::normal({.id = "7", .label = "Work", .url = "https://example.test/sub"});
    EXPECT_EQ(named.id, "7");
    EXPECT_EQ(named.label, "Work");
    EXPECT_EQ(named.url, "https://example.test/sub");
}

TEST(ProfileTest, WritesElevenKeysWithoutTheRunTimeFlag) {
    Profile p = Profile::normal({.id = "1"});
    // Set to true so that its absence from the text below shows the key is left out even when the
    // flag is on.
    p.isUpdating = true;
    p.unfoldSet = {"b", "a"};
    p.selectedMap = {{"GLOBAL", "node"}};
    // The default interval of 86400 seconds is written in microseconds: 86400 x 1000000 =
    // 86400000000. The set was filled as b, a and comes out sorted, which keeps the text stable
    // enough to compare as a whole.
    EXPECT_EQ(
        toJson(p).dump(),
        R"({"id":"1","label":null,"currentGroupName":null,"url":"","lastUpdateDate":null,)"
        R"("autoUpdateDuration":86400000000,"subscriptionInfo":null,"autoUpdate":true,)"
        R"("selectedMap":{"GLOBAL":"node"},"unfoldSet":["a","b"],)"
        R"("overrideData":{"enable":false,"rule":{"type":"added","overrideRules":[],"addedRules":[]}}})");
}

TEST(ProfileTest, ReadsBackWhatItWrites) {
    Profile p = Profile::normal({.id = "2", .label = "Home", .url = "http://127.0.0.1/sub"});
    p.currentGroupName = "Proxy";
    // The 10 milliseconds make the round trip fail if the date is cut to whole seconds.
    p.lastUpdateDate = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 10));
    p.autoUpdateDuration = std::chrono::minutes(90);
    p.subscriptionInfo = SubscriptionInfo{1, 2, 3, 4};
    p.autoUpdate = false;
    p.selectedMap = {{"Proxy", "a"}, {"Auto", "b"}};
    p.unfoldSet = {"Proxy"};
    p.overrideData.enable = true;
    p.overrideData.rule.type = OverrideRuleType::override;
    p.overrideData.rule.overrideRules = {Rule{"r1", "DOMAIN,a.test,DIRECT"}};
    p.overrideData.rule.addedRules = {Rule{"r2", "MATCH,Proxy"}};

    const Profile back = fromJson<Profile>(toJson(p));
    EXPECT_EQ(back, p);
}

TEST(ProfileTest, ReaderRules) {
    struct Case {
        const char* name;
        const char* json;
        std::function<void(const Profile&)> check; // empty: a decoding error is expected
    };
    const std::vector<Case> cases = {
        {"only the two required keys",
         R"({"id":"3","autoUpdateDuration":1000000})",
         [](const Profile& p) {
             EXPECT_EQ(p.autoUpdateDuration, std::chrono::seconds(1));
             EXPECT_TRUE(p.autoUpdate);
             EXPECT_FALSE(p.subscriptionInfo.has_value());
             EXPECT_EQ(p.overrideData, OverrideData{});
         }},
        {"the run-time flag is never read",
         R"({"id":"3","autoUpdateDuration":0,"isUpdating":true})",
         [](const Profile& p) { EXPECT_FALSE(p.isUpdating); }},
        {"quota counts: null is 0, reals truncate",
         R"({"id":"3","autoUpdateDuration":0,"subscriptionInfo":{"upload":null,"download":2.9,"total":3}})",
         [](const Profile& p) {
             // upload is null and gives 0, 2.9 loses its fraction and gives 2, and expire, which
             // is not in the input, stays 0.
             EXPECT_EQ(p.subscriptionInfo, (SubscriptionInfo{0, 2, 3, 0}));
         }},
        {"an ISO date",
         R"({"id":"3","autoUpdateDuration":0,"lastUpdateDate":"2024-05-06T07:08:09.010"})",
         [](const Profile& p) {
             EXPECT_EQ(p.lastUpdateDate, QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 10)));
         }},
        {"no id", R"({"autoUpdateDuration":0})", nullptr},
        {"no interval", R"({"id":"3"})", nullptr},
        {"a date that is not ISO-8601",
         R"({"id":"3","autoUpdateDuration":0,"lastUpdateDate":"yesterday"})",
         nullptr},
        {"an override type outside the table",
         R"({"id":"3","autoUpdateDuration":0,"overrideData":{"rule":{"type":"replace"}}})",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty std::function tests false, which sends the cases built with nullptr to the
        // branch that expects DecodeError.
        if (c.check)
            c.check(fromJson<Profile>(parse(c.json)));
        else
            EXPECT_THROW(fromJson<Profile>(parse(c.json)), DecodeError);
    }
}

TEST(ProfileTest, EqualityIgnoresTheOrderASetWasBuiltIn) {
    Profile a = Profile::normal({.id = "1"});
    Profile b = a;
    // The set and the map get equal contents in opposite orders. The hashes must agree too, or a
    // hashed container would keep two equal profiles apart.
    a.unfoldSet = {"x", "y"};
    b.unfoldSet = {"y", "x"};
    a.selectedMap = {{"G1", "a"}, {"G2", "b"}};
    b.selectedMap = {{"G2", "b"}, {"G1", "a"}};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Profile>{}(a), std::hash<Profile>{}(b));
    // Rules form a list in which position counts, so the same two rules swapped make the profiles
    // differ.
    a.overrideData.rule.addedRules = {Rule{"1", "A"}, Rule{"2", "B"}};
    b.overrideData.rule.addedRules = {Rule{"2", "B"}, Rule{"1", "A"}};
    EXPECT_NE(a, b);
}

TEST(ProfileTest, RunningRulesFollowTheOverrideType) {
    OverrideData data;
    data.rule.overrideRules = {Rule{"1", "DOMAIN,a.test,DIRECT"}, Rule{"2", "MATCH,REJECT"}};
    data.rule.addedRules = {Rule{"3", "GEOIP,CN,DIRECT"}};

    EXPECT_TRUE(data.runningRule().isEmpty()) << "disabled: nothing, whatever the lists hold";
    // The type is still at its default, added, so the rules come from addedRules alone. Switching
    // to override below picks overrideRules instead; the two lists are not merged.
    data.enable = true;
    EXPECT_EQ(data.runningRule(), (QList<QString>{"GEOIP,CN,DIRECT"}));
    data.rule.type = OverrideRuleType::override;
    EXPECT_EQ(data.runningRule(), (QList<QString>{"DOMAIN,a.test,DIRECT", "MATCH,REJECT"}));
}

TEST(ProfileTest, DueForUpdate) {
    const QDateTime now(QDate(2024, 1, 2), QTime(12, 0));
    Profile p = Profile::normal({.url = "http://127.0.0.1/sub"});
    EXPECT_TRUE(p.isDueForUpdate(now)) << "never saved";
    // The default interval is 86400 seconds. Adding 60 puts the last save 23 h 59 min back, one
    // minute short of it; subtracting 60 further down puts it 24 h 1 min back, which is due.
    p.lastUpdateDate = now.addSecs(-86400 + 60);
    EXPECT_FALSE(p.isDueForUpdate(now)) << "saved less than a day ago";
    p.lastUpdateDate = now.addSecs(-86400 - 60);
    EXPECT_TRUE(p.isDueForUpdate(now));
    p.autoUpdate = false;
    EXPECT_FALSE(p.isDueForUpdate(now));
    // Switched back on so that the empty url is the one remaining reason for a false result.
    p.autoUpdate = true;
    p.url.clear();
    EXPECT_FALSE(p.isDueForUpdate(now)) << "saved from a text: nothing to download";
}

TEST(SubscriptionInfoTest, FormHString) {
    struct Case {
        const char* name;
        // An absent header and an empty one are separate inputs, and both give four zeros.
        std::optional<QString> header;
        SubscriptionInfo expected;
    };
    // The expected numbers stand for upload, download, total and expire, in that order. A repeated
    // key replaces the earlier value even when the later one does not convert, so total=1;total=x
    // ends at 0 and not at 1.
    const std::vector<Case> cases = {
        {"no header", std::nullopt, {0, 0, 0, 0}},
        {"all four", "upload=1;download=2;total=3;expire=4", {1, 2, 3, 4}},
        {"blanks after the separators", "upload=1; download=2; total=3; expire=4", {1, 2, 3, 4}},
        {"a value that is not a number counts as none", "upload=abc;total=5", {0, 0, 5, 0}},
        {"keys are case-sensitive", "Upload=1", {0, 0, 0, 0}},
        {"a trailing separator and a part without =", "upload=1;junk;total=2;", {1, 0, 2, 0}},
        {"the last value of a key wins", "total=1;total=9", {0, 0, 9, 0}},
        {"a later value that is not a number clears the key", "total=1;total=x", {0, 0, 0, 0}},
        {"text after a second = is ignored", "upload=7=8", {7, 0, 0, 0}},
        {"unknown keys are ignored", "foo=1;expire=1700000000", {0, 0, 0, 1700000000}},
        {"counts beyond 32 bits", "total=10737418240", {0, 0, 10737418240LL, 0}},
        {"an empty header", "", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SubscriptionInfo::formHString(c.header), c.expected);
    }
}
