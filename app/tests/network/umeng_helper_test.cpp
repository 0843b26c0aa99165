/*
 * Checks the events UmengHelper hands to its analytics sink, comparing the id and the ordered list
 * of key and value pairs as text. The helper works over real stores in a temporary folder, and a
 * recording sink keeps what was sent. Where a caller leaves out the user id or level, the helper
 * takes it from the profile cached in the encrypted store, or falls back to an empty id and level
 * "0". The encrypted store has to be opened before a profile can be cached; the last test leaves
 * that step out on purpose.
 */
#include "common/analytics_sink.h"
#include "network/umeng_helper.h"
#include "storage/kv_stores.h"
#include "storage/secret_store.h"
#include "storage/store_values.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

using nuvora::test::runTask;
using nuvora::test::TempEnv;

namespace nuvora {

// GoogleTest finds this by argument-dependent lookup, so it stands in the namespace nuvora and
// outside the unnamed one. Without it, a failed comparison would not show the event in readable
// form.
void PrintTo(const AnalyticsEvent& event, std::ostream* os) {
    *os << event.id.toStdString() << " {";
    for (const auto& [key, value] : event.params)
        *os << ' ' << key.toStdString() << '=' << value.toStdString() << ';';
    *os << " }";
}

namespace {

// Id 731 and level 2 differ from the explicit ids and levels in the cases below, so an expected
// event shows which source a value came from.
const QString cachedProfile = QStringLiteral(
    R"({"user":{"id":731,"username":"u","nickname":"n","avatar":"","email":"","countryCode":"","phone":"",)"
    R"("level":2,"packageBandwidth":0,"usedBandwidth":0,"bandwidthRestDate":null,"levelRestDate":null,)"
    R"("coins":0,"isAnonymous":false},"device":{"id":5,"deviceId":"d","selfInviteCode":"","bindInviteCode":"",)"
    R"("inviteCount":0,"freeTime":0,"connectTime":0,"dailyTraffic":0,"dailyTrafficLimit":0}})");

// The helper over real stores in the test's folder, its encrypted store open,
// sending into a recording sink.
class Analytics : public testing::Test {
protected:
    // The members are initialised in this order: root comes first because both stores build their
    // paths from it, and helper comes last because it is built from sink and stores.
    QString root = TempEnv::current()->root();
    FileSecretStore secrets{root + QStringLiteral("/secrets")};
    KvStores stores{root + QStringLiteral("/mmkv")};
    RecordingAnalyticsSink sink;
    UmengHelper helper{sink, stores};

    void SetUp() override {
        stores.initialize();
        // Opening the encrypted store is a coroutine, so it is run to its end here and the test
        // bodies find the store open.
        runTask(stores.initializeEncrypted(secrets));
    }
    // std::nullopt means no entry, while an empty QString is an entry with empty text. The two are
    // read back as different values.
    void cacheProfile(const std::optional<QString>& text) {
        EncryptedStoreValues(stores.encryptedStore()).setProfile(text);
    }
    // This uses EXPECT because ASSERT cannot be used in a function that returns a value. With no
    // event recorded, value(0) gives a default event, so the test fails without reading past the
    // list.
    AnalyticsEvent onlyEvent() const {
        EXPECT_EQ(sink.events().size(), 1);
        return sink.events().value(0);
    }
};

// One call on the helper and the exact event it has to produce. The name marks the row in a
// failure message.
struct SendCase {
    const char* name;
    std::function<void(UmengHelper&)> send;
    AnalyticsEvent expected;
};

// The spellings are part of what is checked: "Um_Key_UserlD" has a small L, "Um_Key_UseriD" a
// small i, and both occur. Tidying one would send a different key. The order of the pairs counts
// too.
TEST_F(Analytics, EachSenderSendsItsIdAndKeysLetterForLetter) {
    // The profile stays cached for the whole table. Rows that pass both id and level show that it
    // is then ignored, and the row that passes only the id shows that each value is filled in on
    // its own: id "8" is kept and level "2" comes from the cache.
    cacheProfile(cachedProfile);
    const std::vector<SendCase> cases = {
        {"modular click",
         [](UmengHelper& h) { h.send(um_events::modularClick, umModularClickParams("连接", "7", "1")); },
         {"Um_Event_ModularClick",
          {{"Um_Key_ButtonName", "连接"},
           {"Um_Key_SourcePage", "首页"},
           {"Um_Key_SourceLocation", "首页"},
           {"Um_Key_UserlD", "7"},
           {"Um_Key_UserLevel", "1"}}}},
        {"vip click, default location",
         [](UmengHelper& h) { h.trackVipClick("7", "1"); },
         {"Um_Event_Vipclick",
          {{"Um_Key_VipLocation", "首页会员中心"}, {"Um_Key_UserlD", "7"}, {"Um_Key_UserLevel", "1"}}}},
        {"vip click, given location",
         [](UmengHelper& h) { h.trackVipClick("7", "1", um_vip_locations::memberPageHeader); },
         {"Um_Event_Vipclick",
          {{"Um_Key_VipLocation", "会员页头部"}, {"Um_Key_UserlD", "7"}, {"Um_Key_UserLevel", "1"}}}},
        {"vip failed, explicit account",
         [](UmengHelper& h) { h.trackVipFailed("declined", "8", "3"); },
         {"Um_Event_VipFailed",
          {{"Um_Key_Reasons", "declined"}, {"Um_Key_UserlD", "8"}, {"Um_Key_UserLevel", "3"}}}},
        {"vip failed, account from the cached profile",
         [](UmengHelper& h) { h.trackVipFailed("declined"); },
         {"Um_Event_VipFailed",
          {{"Um_Key_Reasons", "declined"}, {"Um_Key_UserlD", "731"}, {"Um_Key_UserLevel", "2"}}}},
        {"vip failed, only the level from the cached profile",
         [](UmengHelper& h) { h.trackVipFailed("declined", "8"); },
         {"Um_Event_VipFailed",
          {{"Um_Key_Reasons", "declined"}, {"Um_Key_UserlD", "8"}, {"Um_Key_UserLevel", "2"}}}},
        {"vip success, explicit account wins over the cache",
         [](UmengHelper& h) { h.trackVipSuccess("9", "4", "1个月", "0", "黄金会员"); },
         {"Um_Event_VipSuc",
          {{"Um_Key_VipType", "黄金会员"},
           {"Um_Key_VipMoney", "0"},
           {"Um_Key_VipDate", "1个月"},
           {"Um_Key_UserlD", "9"},
           {"Um_Key_UserLevel", "4"}}}},
        {"vip success, account from the cached profile",
         [](UmengHelper& h) { h.trackVipSuccess(std::nullopt, std::nullopt, "12个月", "99.9", "黄金会员"); },
         {"Um_Event_VipSuc",
          {{"Um_Key_VipType", "黄金会员"},
           {"Um_Key_VipMoney", "99.9"},
           {"Um_Key_VipDate", "12个月"},
           {"Um_Key_UserlD", "731"},
           {"Um_Key_UserLevel", "2"}}}},
        {"favourite",
         [](UmengHelper& h) {
             // The arguments are not in the order of the sent pairs: category, id and name go in,
             // and name, id and category come out. The publisher keys are sent with empty values,
             // as no argument fills them.
             h.onEvent(UmEventType::Um_Event_ContentFavorite,
                       umContentEventParams("cat", "42", "Tokyo", "tag", "7", "1"));
         },
         {"Um_Event_ContentFavorite",
          {{"Um_Key_ContentName", "Tokyo"},
           {"Um_Key_ContentiD", "42"},
           {"Um_Key_Contentcategory", "cat"},
           {"Um_Key_ContentTag", "tag"},
           {"Um_Key_PublisherlD", ""},
           {"Um_Key_PublisherType", ""},
           {"Um_Key_UserlD", "7"},
           {"Um_Key_UserLevel", "1"}}}},
        {"unfavourite",
         [](UmengHelper& h) {
             // An empty user id is sent as empty text; its key is not dropped.
             h.onEvent(UmEventType::Um_Event_ContentUnfavorite,
                       umContentEventParams("c", "1", "n", "t", "", "0"));
         },
         {"Um_Event_ContentUnfavorite",
          {{"Um_Key_ContentName", "n"},
           {"Um_Key_ContentiD", "1"},
           {"Um_Key_Contentcategory", "c"},
           {"Um_Key_ContentTag", "t"},
           {"Um_Key_PublisherlD", ""},
           {"Um_Key_PublisherType", ""},
           {"Um_Key_UserlD", ""},
           {"Um_Key_UserLevel", "0"}}}},
        {"share",
         [](UmengHelper& h) {
             // A share uses the same parameters as a favourite, with the link put in the tag. The
             // event id is spelled with a small s in "Contentshare".
             h.send(um_events::contentShare,
                    umContentEventParams("promotion", "INV1", "Invite", "https://x/i", "7", "1"));
         },
         {"Um_Event_Contentshare",
          {{"Um_Key_ContentName", "Invite"},
           {"Um_Key_ContentiD", "INV1"},
           {"Um_Key_Contentcategory", "promotion"},
           {"Um_Key_ContentTag", "https://x/i"},
           {"Um_Key_PublisherlD", ""},
           {"Um_Key_PublisherType", ""},
           {"Um_Key_UserlD", "7"},
           {"Um_Key_UserLevel", "1"}}}},
        {"login success",
         [](UmengHelper& h) { h.send(um_events::loginSuccess, umLoginSuccessParams("手机", "7")); },
         {"Um_Event_LoginSuc", {{"Um_Key_LoginType", "手机"}, {"Um_Key_UseriD", "7"}}}},
        {"login failed",
         [](UmengHelper& h) { h.send(um_events::loginFailed, umLoginFailedParams("登录失败")); },
         {"Um_Event_LoginFailed", {{"Um_Key_Reasons", "登录失败"}}}},
        {"register success",
         [](UmengHelper& h) { h.send(um_events::registerSuccess, umRegisterSuccessParams("邮箱", "7")); },
         {"Um_Event_RegisterSuc", {{"Um_Key_RegisterType", "邮箱"}, {"Um_Key_UseriD", "7"}}}},
        {"register failed",
         [](UmengHelper& h) { h.send(um_events::registerFailed, umLoginFailedParams("注册失败")); },
         {"Um_Event_RegisterFailed", {{"Um_Key_Reasons", "注册失败"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sink keeps the events of earlier rows, and onlyEvent() expects exactly one.
        sink.clear();
        c.send(helper);
        EXPECT_EQ(onlyEvent(), c.expected);
    }
}

// No entry, empty text, broken JSON and a record with a text where the id should be a number lead
// to the same event, and none of them stops it from being sent.
TEST_F(Analytics, AMissingOrUnreadableProfileGivesEmptyIdAndLevelZero) {
    const std::vector<std::pair<const char*, std::optional<QString>>> cases = {
        {"no profile", std::nullopt},
        {"empty text", QString()},
        {"not JSON", QStringLiteral("{user")},
        {"a record it cannot read", QStringLiteral(R"({"user":{"id":"x"}})")},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        cacheProfile(text);
        sink.clear();
        helper.trackVipFailed("r");
        EXPECT_EQ(
            onlyEvent().params,
            (AnalyticsParams{{"Um_Key_Reasons", "r"}, {"Um_Key_UserlD", ""}, {"Um_Key_UserLevel", "0"}}));
        // Reading the profile directly gives nothing as well, so the empty id and the "0" above
        // are defaults and not values from a record.
        EXPECT_FALSE(helper._readCachedProfile());
        // The entry belongs to the profile's owner: reading it never removes it.
        EXPECT_EQ(EncryptedStoreValues(stores.encryptedStore()).profile(), text);
    }
}

TEST(AnalyticsBeforeStartUp, TheStoreNotYetOpenGivesTheDefaults) {
    // Neither initialize() nor initializeEncrypted() is called, so the helper meets a store that
    // is not open. The event still has to go out.
    KvStores closed{TempEnv::current()->root() + QStringLiteral("/mmkv")};
    RecordingAnalyticsSink sink;
    UmengHelper helper{sink, closed};
    helper.trackVipSuccess(std::nullopt, std::nullopt, "1个月", "0", "黄金会员");
    ASSERT_EQ(sink.events().size(), 1);
    // The type, money and date take places 0 to 2, so the id is at 3 and the level at 4.
    EXPECT_EQ(sink.events()[0].params.value(3), std::make_pair(QString("Um_Key_UserlD"), QString()));
    EXPECT_EQ(sink.events()[0].params.value(4), std::make_pair(QString("Um_Key_UserLevel"), QString("0")));
}

} // namespace
} // namespace nuvora
