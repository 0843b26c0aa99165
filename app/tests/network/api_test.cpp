/*
 * Drives the account calls end to end: each test cans an answer for a path on the loopback server,
 * runs the call with runTask, then checks the result, the stored token, the recorded hooks and the
 * exact bytes the server received. A canned answer keeps serving its path until the test replaces
 * it. The server's request list and the hook counters only grow unless a test clears them, so
 * later expectations build on earlier steps and the order of the blocks matters.
 */
#include "network_test_support.h"

using namespace nuvora;
using namespace nuvora::test;

namespace {

class ApiTest : public NetworkFixture {};

} // namespace

TEST_F(ApiTest, EqualCallsInFlightShareOneRequestAndOthersSendTheirOwn) {
    // The 150 ms delay keeps the first login unanswered while the next two calls are made.
    server.answer("/api/v1/auth/login",
                  {200, envelope(0, Json{{"token", "t"}}), {}, std::chrono::milliseconds(150)});
    // All three tasks are created before one is run to its end; running each at once would finish
    // it before the next could join it.
    auto a = api->emailLogin(QStringLiteral("a@x"), QStringLiteral("pw"));
    auto b = api->emailLogin(QStringLiteral("a@x"), QStringLiteral("pw"));
    auto c = api->emailLogin(QStringLiteral("b@x"), QStringLiteral("pw"));
    EXPECT_TRUE(runTask(std::move(a)));
    EXPECT_TRUE(runTask(std::move(b)));
    EXPECT_TRUE(runTask(std::move(c)));
    // The first two calls have equal arguments and share a request, the third has another email:
    // two requests for three successes.
    EXPECT_EQ(server.requests().size(), 2);
    // After completion the key is free again.
    EXPECT_TRUE(runTask(api->emailLogin(QStringLiteral("a@x"), QStringLiteral("pw"))));
    EXPECT_EQ(server.requests().size(), 3);
    // A call without parameters has its bare name as key; otherwise "#" and the compact JSON of
    // the parameters follow.
    EXPECT_EQ(API::apiKey(QStringLiteral("getConfig")), QStringLiteral("getConfig"));
    EXPECT_EQ(API::apiKey(QStringLiteral("getPayOrders"), Json::array({1, 20})),
              QStringLiteral("getPayOrders#[1,20]"));
}

TEST_F(ApiTest, LoginsReportWhyTheyFailed) {
    struct Case {
        CannedAnswer answer;
        bool result;
        QString error;
        QStringList toasts;
    };
    // A refusal reports the service's own message both as error and as toast. Code 0 without a
    // token sets the fallback error but shows no toast, while an empty 204 answer shows the same
    // text as a toast too.
    const Case cases[] = {
        {{200, envelope(0, Json{{"token", "t"}})}, true, {}, {}},
        {{200, envelope(1234, nullptr, QStringLiteral("wrong password"))},
         false,
         "wrong password",
         {"wrong password"}},
        {{200, envelope(0, Json{{"user", 1}})}, false, "登录失败", {}},
        {{500}, false, "the service answered HTTP status 500", {"the service answered HTTP status 500"}},
        {{204}, false, "登录失败", {"登录失败"}},
    };
    for (const Case& c : cases) {
        server.answer("/api/v1/auth/login", c.answer);
        // The hooks collect toasts across rows, so each row has to start from an empty list.
        hooks.toasts.clear();
        EXPECT_EQ(runTask(api->phoneLogin(QStringLiteral("+1"), QStringLiteral("555"), QStringLiteral("pw"))),
                  c.result);
        EXPECT_EQ(api->lastLoginError().value_or(QString()), c.error);
        EXPECT_EQ(hooks.toasts, c.toasts);
    }
    // Every row sends the same arguments, so the last request can stand for all. The comparison is
    // by bytes and therefore fixes the member order as well.
    const ReceivedRequest& sent = server.requests().last();
    EXPECT_EQ(sent.body, QByteArray(R"({"countryCode":"+1","phone":"555","password":"pw"})"));
}

TEST_F(ApiTest, ASignUpStoresItsTokenAndKeepsTheOldOneOtherwise) {
    setToken(QStringLiteral("device"));
    server.answer("/api/v1/auth/register", {200, envelope(0, Json{{"token", "member"}})});
    EXPECT_TRUE(
        runTask(api->emailSignUp(QStringLiteral("a@x"), QStringLiteral("pw"), QStringLiteral("123456"))));
    EXPECT_EQ(token(), QStringLiteral("member"));
    EXPECT_EQ(server.requests().last().body,
              QByteArray(R"({"email":"a@x","password":"pw","code":"123456"})"));

    // A token that is a number counts as no token: the sign-up fails with the fallback text
    // although the code is 0.
    server.answer("/api/v1/auth/register", {200, envelope(0, Json{{"token", 5}})});
    EXPECT_FALSE(runTask(api->phoneSignUp(
        QStringLiteral("+1"), QStringLiteral("5"), QStringLiteral("p"), QStringLiteral("1"))));
    EXPECT_EQ(hooks.toasts.last(), QStringLiteral("注册失败"));
    EXPECT_EQ(api->lastSignUpError(), QStringLiteral("注册失败"));
    server.answer("/api/v1/auth/register", {200, envelope(0, Json{{"ok", true}})});
    EXPECT_FALSE(runTask(api->phoneSignUp(
        QStringLiteral("+1"), QStringLiteral("5"), QStringLiteral("p"), QStringLiteral("1"))));
    // Neither failed sign-up touched the token stored by the successful one.
    EXPECT_EQ(token(), QStringLiteral("member"));
}

TEST_F(ApiTest, CodeRequestsToastOnlyForThePhone) {
    server.answer("/api/v1/auth/code/send", {200, envelope(1234, nullptr, QStringLiteral("too often"))});
    EXPECT_FALSE(
        runTask(api->sendPhoneCode(QStringLiteral("login"), QStringLiteral("+1"), QStringLiteral("5"))));
    EXPECT_EQ(hooks.toasts, QStringList{"too often"});
    EXPECT_FALSE(runTask(api->sendEmailCode(QStringLiteral("login"), QStringLiteral("a@x"))));
    // The list still holds just the phone's toast, so the failed email request added none.
    EXPECT_EQ(hooks.toasts, QStringList{"too often"});
    server.answer("/api/v1/auth/code/send", {200, envelope(0, Json{{"ok", true}})});
    EXPECT_TRUE(runTask(api->sendEmailCode(QStringLiteral("register"), QStringLiteral("a@x"))));
    EXPECT_EQ(server.requests().last().body, QByteArray(R"({"scene":"register","email":"a@x"})"));
}

TEST_F(ApiTest, DeviceLoginSendsTheLogicalScreenAndLoadsTheProfile) {
    // The token arrives encrypted here, so finding "anon" in the store also proves that the data
    // was decrypted on the way.
    server.answer("/api/v1/auth/devlogin", {200, encryptedEnvelope(Json{{"token", "anon"}})});
    EXPECT_TRUE(runTask(api->deviceLogin()));
    EXPECT_EQ(token(), QStringLiteral("anon"));
    EXPECT_EQ(hooks.profileLoads, 1);
    // The version "6" and the 1066 by 640 size are what the hooks return, not the "6.1.0" of the
    // fixture's device context.
    EXPECT_EQ(server.requests().last().body,
              QByteArray(R"({"os":"linux","osVersion":"6","screenWidth":1066,"screenHeight":640})"));
    // An answer without a token is no success.
    server.answer("/api/v1/auth/devlogin", {200, envelope(0, Json{{"ok", true}})});
    EXPECT_FALSE(runTask(api->deviceLogin()));
    EXPECT_EQ(hooks.profileLoads, 1);
}

TEST_F(ApiTest, LogoutEndsTheSessionOnlyWhenTheServiceAgrees) {
    setToken(QStringLiteral("member"));
    // Code 0 alone is not agreement: with "ok" false the logout fails and the token stays.
    server.answer("/api/v1/auth/logout", {200, envelope(0, Json{{"ok", false}})});
    EXPECT_FALSE(runTask(api->logout()));
    EXPECT_EQ(token(), QStringLiteral("member"));

    // Agreed, but the device login then fails: no token and no profile.
    server.answer("/api/v1/auth/logout", {200, envelope(0, Json{{"ok", true}})});
    server.answer("/api/v1/auth/devlogin", {500});
    EXPECT_TRUE(runTask(api->logout()));
    EXPECT_EQ(token(), QString());
    EXPECT_EQ(hooks.profileClears, 1);

    server.answer("/api/v1/auth/delete", {200, envelope(0, Json{{"ok", true}})});
    server.answer("/api/v1/auth/devlogin", {200, encryptedEnvelope(Json{{"token", "anon"}})});
    EXPECT_TRUE(runTask(api->cancelAccount(QStringLiteral("9999"))));
    EXPECT_EQ(token(), QStringLiteral("anon"));
    // Still 1 from the logout above: when the device login succeeds, the profile is not cleared
    // through the hook.
    EXPECT_EQ(hooks.profileClears, 1);
}

TEST_F(ApiTest, AnExpiredLogoutEndsTheSessionLocally) {
    setToken(QStringLiteral("member"));
    // Unlike the refusal with "ok" false, code 61 drops the token even though logout returns
    // false, and no device login follows through the hooks.
    server.answer("/api/v1/auth/logout", {200, envelope(61)});
    EXPECT_FALSE(runTask(api->logout()));
    EXPECT_EQ(token(), QString());
    EXPECT_EQ(hooks.deviceLogins, 0);
}
