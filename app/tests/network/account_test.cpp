/*
 * Runs the account, notice, payment and upload calls of the API against a test server and checks
 * both ends: the request that arrives, and the value and log lines that come out. A test registers
 * a canned answer by path, runs the call's coroutine to its end with runTask, then looks at the
 * server's list of requests, which keeps growing during a test. Two tests are tables, one of good
 * answers and one of malformed ones. Error messages are read back from the shared log file through
 * ErrorLines, which has to be created before the call it watches.
 */
#include "network_test_support.h"

#include "log/logger.h"
#include "support/files.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <vector>

using namespace nuvora;
using namespace nuvora::test;

namespace {

// The error lines the process-wide logger writes from now on (their message
// line, without the level mark).
class ErrorLines {
public:
    // The flush comes first so that lines still buffered from earlier steps are in the file when
    // its size is taken. Otherwise they would land behind _start and be counted as new.
    ErrorLines() {
        logger().flush();
        _start = QFileInfo(logger().output().filePath()).size();
    }

    // Cuts the file at a byte offset before decoding it, because _start counts bytes and the log
    // holds multi-byte characters: the mark "⛔ " is 4 bytes in UTF-8 but 2 units in a QString.
    // With no error lines the result is an empty list, which tests compare against directly.
    QStringList lines() const {
        logger().flush();
        const QByteArray tail = readFile(logger().output().filePath()).mid(_start);
        const QString mark = QStringLiteral("⛔ ");
        QStringList found;
        for (const QString& line : QString::fromUtf8(tail).split(u'\n')) {
            // Lines of other levels, and further lines of a message that spans several, do not
            // begin with the mark and are dropped.
            if (line.startsWith(mark))
                found << line.mid(mark.size());
        }
        return found;
    }

private:
    // A byte position in the log file, meaningful as long as the file just grows while this object
    // is in use.
    qint64 _start = 0;
};

// Turns tasks with different result types into Task<void>, so they fit in one vector. The task is
// taken by value and so lives in this coroutine's frame until it has finished.
QCoro::Task<void> discard(auto task) {
    co_await std::move(task);
}

// Chosen for its number and null handling: level is written 1.0 but read as the integer 1,
// levelRestDate is null and must come out absent, and packageBandwidth, 10 × 1024³, does not fit
// in 32 bits. The malformed answers test spoils one field of a copy.
const Json kProfile = Json::parse(R"({
  "user": {"id": 7, "username": "alice", "nickname": "Al", "avatar": "/a/7.png", "email": "a@x.io",
           "countryCode": "+1", "phone": "5550100", "level": 1.0, "packageBandwidth": 10737418240,
           "usedBandwidth": 1024, "bandwidthRestDate": "2030-01-31T00:00:00Z", "levelRestDate": null,
           "coins": 120, "isAnonymous": false},
  "device": {"id": 3, "deviceId": "dev-1", "selfInviteCode": "SELF1", "bindInviteCode": "", "inviteCount": 2,
             "freeTime": 3600, "connectTime": 60, "dailyTraffic": 1000, "dailyTrafficLimit": 104857600}})");

// Prices mix whole and fractional numbers; baseSuper is the integer 6 here and must still be read
// as 6.0. The malformed answers test replaces plans in a copy.
const Json kPackages = Json::parse(R"({
  "plans": [{"plan": 100, "name": "Basic", "baseGold": 4.99, "baseSuper": 6, "recommended": true}],
  "durations": [{"months": 12, "paidMonths": 10, "rate": 0.8, "label": "Year", "recommended": false}],
  "goldPrices": [{"plan": 100, "months": 12, "price": 39.9, "cnyPrice": 288}],
  "emergency": {"unitPrice": 1.5, "name": "10G", "desc": "one-off"}})");

class AccountTest : public NetworkFixture {
protected:
    // Answers with status 200 and the data in an encrypted envelope. The path goes without
    // "/api/". Tests call it again for the same path to change the answer, and pass a delay when
    // calls have to overlap.
    void serve(const QByteArray& path, const Json& data, std::chrono::milliseconds delay = {}) {
        server.answer("/api/" + path, {200, encryptedEnvelope(data), {}, delay});
    }
    // Writes a file below the fixture's directory and returns its full path, so that a test can
    // check which part of the path reaches the server.
    QString file(const QString& relative, const QByteArray& bytes) {
        const QString path = dir.path() + u'/' + relative;
        writeFile(path, bytes);
        return path;
    }
};

TEST_F(AccountTest, EachOperationSendsItsRequestAndReadsTheAnswer) {
    struct Case {
        const char* label;
        QByteArray method;
        QByteArray path; // as sent, query included
        QByteArray body; // the exact bytes; empty: none
        Json data;       // the service's (encrypted) data
        // Must make exactly one call that sends exactly one request, because the loop below counts
        // them.
        std::function<void(API&)> callAndCheck;
    };
    // Bodies are compared byte for byte, so the order of keys counts. Numbers are read leniently:
    // an unread count of 3.9 gives 3, cut rather than rounded, and an answer without count gives
    // 0.
    const std::vector<Case> cases = {
        {"profile",
         "GET",
         "/api/v1/profile",
         "",
         kProfile,
         [](API& api) {
             const auto profile = runTask(api.getProfile());
             // A failing ASSERT leaves just this lambda, which protects the dereferences below;
             // the loop still goes on to check the request.
             ASSERT_TRUE(profile);
             EXPECT_EQ(profile->user.level, 1);
             EXPECT_EQ(profile->user.packageBandwidth, 10737418240);
             EXPECT_EQ(profile->user.bandwidthRestDate, QStringLiteral("2030-01-31T00:00:00Z"));
             EXPECT_FALSE(profile->user.levelRestDate);
             EXPECT_EQ(profile->device.dailyTrafficLimit, 104857600);
         }},
        {"profile update, nickname only",
         "PUT",
         "/api/v1/user/profile",
         R"({"nickname":"Neo"})",
         {{"ok", true}},
         [](API& api) { EXPECT_TRUE(runTask(api.updateUserProfile(QStringLiteral("Neo"), std::nullopt))); }},
        {"profile update, both",
         "PUT",
         "/api/v1/user/profile",
         R"({"nickname":"Neo","avatar":"/a/1.png"})",
         {{"ok", false}},
         [](API& api) {
             // The status is 200 but the data says ok is false, and the result follows the data.
             // With both arguments given both keys are in the body, whereas the row above leaves
             // the avatar key out entirely.
             EXPECT_FALSE(runTask(api.updateUserProfile(QStringLiteral("Neo"), QStringLiteral("/a/1.png"))));
         }},
        {"configuration",
         "GET",
         "/api/v1/conf",
         "",
         Json::parse(R"({"conf": {"member": {"coinExchangeRate": 1, "inviteSteps": {"lt": "a"}},
                          "urls": {"privacy": "https://p"}, "nodes": {"allowAnonymous": true}}})"),
         [](API& api) {
             const auto config = runTask(api.getConfig());
             ASSERT_TRUE(config);
             EXPECT_EQ(config->conf.member.coinExchangeRate, 1.0);
             // The answer gives inviteSteps without a target, so 23 is the value the field keeps
             // when its key is absent.
             EXPECT_EQ(config->conf.member.inviteSteps.target, 23);
             EXPECT_EQ(config->conf.urls.privacy, QStringLiteral("https://p"));
             EXPECT_TRUE(config->conf.nodes.allowAnonymous);
         }},
        // The build number of "1.2.3+4", and this platform's name.
        {"update check",
         "GET",
         "/api/v1/check-update?platform=linux&version=4",
         "",
         {{"needUpdate", true}, {"downloadUrl", "https://d/x"}, {"latestVersion", "1.3.0"}},
         [](API& api) {
             const UpdateConfig update = runTask(api.checkUpdate());
             EXPECT_TRUE(update.needUpdate);
             // forceUpdate is not in the answer and falls back to false.
             EXPECT_FALSE(update.forceUpdate);
             EXPECT_EQ(update.latestVersion, QStringLiteral("1.3.0"));
         }},
        {"announcements",
         "GET",
         "/api/v1/announcements",
         "",
         Json::parse(
             R"({"list": [{"id": 1, "title": "Hi", "type": "link", "content": "https://a", "dialog": 1},
                                  {"id": 2, "title": "Yo", "type": "text", "content": "body"}]})"),
         [](API& api) {
             const auto list = runTask(api.getAnnouncementInfo());
             ASSERT_EQ(list.size(), 2);
             EXPECT_EQ(list[0].dialog, 1);
             // The second entry has no dialog key and gets 0, so older or plain entries need not
             // carry it.
             EXPECT_EQ(list[1].dialog, 0);
             EXPECT_EQ(list[1].content, QStringLiteral("body"));
         }},
        {"guide",
         "GET",
         "/api/v1/navigation",
         "",
         Json::parse(R"({"list": [{"id": 1, "icon": "i", "name": "Start", "navigations": [
             {"id": 9, "name": "Docs", "icon": "d", "url": "https://docs", "openType": "app", "isSensitive": 1}]}]})"),
         [](API& api) {
             const auto guide = runTask(api.getGuideInfo());
             ASSERT_TRUE(guide);
             // ASSERT on both sizes, since the lines below index into the outer and the inner
             // list.
             ASSERT_EQ(guide->list.size(), 1);
             ASSERT_EQ(guide->list[0].navigations.size(), 1);
             EXPECT_EQ(guide->list[0].navigations[0].openType, QStringLiteral("app"));
         }},
        {"notices",
         "GET",
         "/api/v1/notifications",
         "",
         Json::parse(R"({"list": [1, {"id": 4, "notificationId": 40, "title": "t", "isRead": 1.0,
                                      "createdAt": "2024-05-01T10:00:00.000Z"}, {"title": "u"}]})"),
         [](API& api) {
             const auto list = runTask(api.getNotifications());
             // Three elements come in and two go out: the bare number 1 is skipped because it is
             // not an object, while the entry with nothing but a title is kept, its id being 0.
             ASSERT_EQ(list.size(), 2);
             EXPECT_EQ(list[0].notificationId, 40);
             EXPECT_EQ(list[0].isRead, 1);
             EXPECT_EQ(list[1].title, QStringLiteral("u"));
             EXPECT_EQ(list[1].id, 0);
         }},
        {"unread count",
         "GET",
         "/api/v1/notifications/unread-count",
         "",
         {{"count", 3.9}},
         [](API& api) { EXPECT_EQ(runTask(api.getNotificationsUnreadCount()), 3); }},
        {"unread count absent",
         "GET",
         "/api/v1/notifications/unread-count",
         "",
         Json::object(),
         [](API& api) { EXPECT_EQ(runTask(api.getNotificationsUnreadCount()), 0); }},
        {"mark read",
         "POST",
         "/api/v1/notifications/40/read",
         "",
         {{"ok", true}},
         [](API& api) { EXPECT_TRUE(runTask(api.markNotificationRead(40))); }},
        {"catalogue",
         "GET",
         "/api/v2/packages",
         "",
         kPackages,
         [](API& api) {
             const auto packages = runTask(api.getPackageListV2());
             ASSERT_TRUE(packages);
             ASSERT_EQ(packages->plans.size(), 1);
             // A whole number in the JSON is accepted for a floating-point field.
             EXPECT_EQ(packages->plans[0].baseSuper, 6.0);
             EXPECT_EQ(packages->goldPrices[0].price, 39.9);
             EXPECT_EQ(packages->emergency.name, QStringLiteral("10G"));
         }},
        {"payment methods",
         "GET",
         "/api/v1/pay/methods",
         "",
         Json::parse(R"({"list": [{"code": "alipay", "name": "Alipay", "type": "sdk"},
                                  {"code": "paypal", "name": "PayPal", "type": "web"}]})"),
         [](API& api) {
             const auto methods = runTask(api.getPaymentMethods());
             ASSERT_EQ(methods.size(), 2);
             EXPECT_EQ(methods[1].code, QStringLiteral("paypal"));
         }},
        {"order",
         "POST",
         "/api/v2/orders",
         R"({"vipType":"gold","plan":100,"duration":12,"method":"alipay","useCoins":true})",
         Json::parse(R"({"ok": true, "orderNo": "N1", "payParams": {"alipayOrderStr": "s"}, "amount": 30})"),
         [](API& api) {
             // The arguments become plan, duration, method and useCoins in that order. The vipType
             // "gold" in the expected body is not an argument; the call adds it.
             const PayOrderResult order = runTask(api.payOrderV2(100, 12, QStringLiteral("alipay"), true));
             EXPECT_TRUE(order.ok);
             EXPECT_EQ(order.orderNo, QStringLiteral("N1"));
             EXPECT_EQ(order.payParams.value(QStringLiteral("alipayOrderStr")), QStringLiteral("s"));
             EXPECT_EQ(order.amount, 30.0);
         }},
        {"data pack order",
         "POST",
         "/api/v2/emergency",
         R"({"quantity":2,"method":"paypal","useCoins":false})",
         {{"ok", true}, {"orderNo", "E1"}, {"approvalUrl", "https://pay/E1"}},
         [](API& api) {
             // No useCoins argument is passed, and the expected body still carries it as false.
             // This answer has an approvalUrl instead of payParams, which then come out as an
             // empty map.
             const PayOrderResult order = runTask(api.payEmergencyV2(2, QStringLiteral("paypal")));
             EXPECT_EQ(order.approvalUrl, QStringLiteral("https://pay/E1"));
             EXPECT_TRUE(order.payParams.isEmpty());
         }},
        {"order state",
         "GET",
         "/api/v1/pay/order/N1",
         "",
         Json::parse(R"({"data": {"id": 5, "orderNo": "N1", "userId": 7, "packageId": 100, "amount": 30,
                                  "status": 1}})"),
         [](API& api) {
             // The decrypted data holds the order inside a further "data" object, so the call has
             // to unwrap two levels. Status 1 counts as paid.
             const auto state = runTask(api.checkPayResult(QStringLiteral("N1")));
             ASSERT_TRUE(state);
             EXPECT_TRUE(state->isPaid());
             EXPECT_EQ(state->packageId, 100);
         }},
        {"order history",
         "GET",
         "/api/v1/pay/orders?page=3&pageSize=20",
         "",
         Json::parse(
             R"({"total": 41, "list": [{"id": 1, "orderNo": "N1", "packageName": "Basic", "amount": 30,
                                                "currency": "USD", "status": 1, "paidAt": "2024-05-01"}, "x"]})"),
         [](API& api) {
             // The page size of 20 in the expected query is not an argument but comes from the
             // call.
             const PayOrderList page = runTask(api.getPayOrders(3));
             // The total is taken from the service and not from the list: it stays 41 although the
             // page has one usable entry, the string "x" being dropped.
             EXPECT_EQ(page.total, 41);
             ASSERT_EQ(page.list.size(), 1);
             EXPECT_EQ(page.list[0].amount, 30.0);
             EXPECT_EQ(page.list[0].paidAt, QStringLiteral("2024-05-01"));
         }},
        {"coin ledger",
         "GET",
         "/api/v2/coins/logs",
         "",
         Json::parse(R"({"coins": 120, "list": [{"id": 1, "userId": 7, "amount": -30, "balance": 120,
                                                 "type": "exchange", "remark": "", "createdAt": "t"}]})"),
         [](API& api) {
             const CoinLogResponse ledger = runTask(api.getCoinLogs());
             EXPECT_EQ(ledger.coins, 120);
             ASSERT_EQ(ledger.list.size(), 1);
             // Spent coins arrive as a negative amount, and the sign must survive.
             EXPECT_EQ(ledger.list[0].amount, -30);
         }},
        {"invitation",
         "POST",
         "/api/v1/invite/bind",
         R"({"inviteCode":"SELF9"})",
         {{"success", true}},
         [](API& api) { EXPECT_TRUE(runTask(api.inviteBind(QStringLiteral("SELF9")))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Answers are registered without the query, so "/api/v1/pay/orders?page=3&pageSize=20" is
        // cut at the question mark here, while the check below compares the path as sent with its
        // query.
        server.answer(c.path.split('?').front(), {200, encryptedEnvelope(c.data)});
        // Requests of earlier rows stay in the list, so the count is compared with its value just
        // before the call.
        const qsizetype before = server.requests().size();
        c.callAndCheck(*api);
        // Has to stop the test on failure: with no new request, last() would show the previous
        // row's, or read from an empty list.
        ASSERT_EQ(server.requests().size(), before + 1);
        const ReceivedRequest& sent = server.requests().last();
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.path, c.path);
        EXPECT_EQ(sent.body, c.body);
    }
}

TEST_F(AccountTest, TheSignatureCoversTheOrderBodyAsSent) {
    serve("v2/orders", {{"ok", true}, {"orderNo", "N2"}});
    EXPECT_TRUE(runTask(api->payOrderV2(200, 1, QStringLiteral("paypal"), false)).ok);
    const ReceivedRequest& sent = server.requests().last();
    // The body is checked first because the signature covers its exact bytes; other spacing or
    // another key order would give another sign value.
    EXPECT_EQ(sent.body,
              QByteArray(R"({"vipType":"gold","plan":200,"duration":1,"method":"paypal","useCoins":false})"));
    // Rebuilds the signed text from what arrived: timestamp, salt, device id and body, in that
    // order and without separators. Taking the timestamp from the header keeps the check
    // independent of the clock.
    const QByteArray signedText =
        sent.headers.value("timestamp") + kTestSalt.toUtf8() + sent.headers.value("deviceid") + sent.body;
    EXPECT_EQ(sent.headers.value("sign"),
              QCryptographicHash::hash(signedText, QCryptographicHash::Sha1).toHex());
}

TEST_F(AccountTest, CallsInFlightShareARequestOnlyWithEqualArguments) {
    // Each answer is held back this long, so the calls of a group are still waiting when the last
    // of them starts.
    const auto slow = std::chrono::milliseconds(150);
    serve("v1/conf", Json::object(), slow);
    serve("v1/pay/orders", {{"total", 0}}, slow);
    serve("v1/pay/order/A",
          Json::parse(R"({"data": {"id": 1, "orderNo": "A", "userId": 1, "packageId": 1,
                                                       "amount": 1, "status": 0}})"),
          slow);
    serve("v1/pay/order/B",
          Json::parse(R"({"data": {"id": 2, "orderNo": "B", "userId": 1, "packageId": 1,
                                                       "amount": 1, "status": 1}})"),
          slow);
    serve("v2/orders", {{"ok", true}, {"orderNo", "N"}}, slow);
    serve("v1/notifications/5/read", {{"ok", true}}, slow);
    serve("v1/notifications/6/read", {{"ok", true}}, slow);
    serve("v1/user/profile", {{"ok", true}}, slow);
    serve("v1/invite/bind", {{"success", true}}, slow);

    // The requests sent for calls started together.
    using Calls = std::vector<QCoro::Task<void>>;
    // Counts the requests that a group of calls causes. QCoro tasks start running when they are
    // created, so start() has put the whole group in flight before the loop waits for the first
    // one. Waiting inside start() would run them one after another and defeat the check.
    auto sentFor = [&](const std::function<Calls()>& start) {
        const qsizetype before = server.requests().size();
        for (auto& task : start())
            runTask(std::move(task));
        return server.requests().size() - before;
    };
    EXPECT_EQ(sentFor([&] {
                  Calls calls;
                  calls.push_back(discard(api->getConfig()));
                  calls.push_back(discard(api->getConfig()));
                  return calls;
              }),
              1)
        << "configuration";
    // Three calls, two requests: both calls for page 3 share one, and page 4 needs its own.
    EXPECT_EQ(sentFor([&] {
                  Calls calls;
                  calls.push_back(discard(api->getPayOrders(3)));
                  calls.push_back(discard(api->getPayOrders(3)));
                  calls.push_back(discard(api->getPayOrders(4)));
                  return calls;
              }),
              2)
        << "order pages";
    EXPECT_EQ(sentFor([&] {
                  Calls calls;
                  calls.push_back(discard(api->markNotificationRead(5)));
                  calls.push_back(discard(api->markNotificationRead(5)));
                  calls.push_back(discard(api->markNotificationRead(6)));
                  return calls;
              }),
              2)
        << "read marks";
    // The third order differs from the others in useCoins alone, and that has to be enough to keep
    // it apart; the two equal calls place a single order.
    EXPECT_EQ(sentFor([&] {
                  Calls calls;
                  calls.push_back(discard(api->payOrderV2(1, 12, QStringLiteral("alipay"), false)));
                  calls.push_back(discard(api->payOrderV2(1, 12, QStringLiteral("alipay"), false)));
                  calls.push_back(discard(api->payOrderV2(1, 12, QStringLiteral("alipay"), true)));
                  return calls;
              }),
              2)
        << "orders";
    // An absent avatar is not an empty one.
    EXPECT_EQ(sentFor([&] {
                  Calls calls;
                  calls.push_back(discard(api->updateUserProfile(QStringLiteral("n"), std::nullopt)));
                  calls.push_back(discard(api->updateUserProfile(QStringLiteral("n"), std::nullopt)));
                  // QString() is a null string inside an optional that is set, so this is a
                  // present avatar. Treating null strings and an empty optional alike would merge
                  // it with the calls above and give 1 instead of 2.
                  calls.push_back(discard(api->updateUserProfile(QStringLiteral("n"), QString())));
                  return calls;
              }),
              2)
        << "profile updates";
    EXPECT_EQ(sentFor([&] {
                  Calls calls;
                  calls.push_back(discard(api->inviteBind(QStringLiteral("X"))));
                  calls.push_back(discard(api->inviteBind(QStringLiteral("X"))));
                  return calls;
              }),
              1)
        << "invitations";

    // Per order number: each caller gets its own order's state.
    const qsizetype before = server.requests().size();
    // All three are started before any is awaited. If sharing ignored the order number, the caller
    // asking for B would receive the state of A.
    auto a1 = api->checkPayResult(QStringLiteral("A"));
    auto a2 = api->checkPayResult(QStringLiteral("A"));
    auto b = api->checkPayResult(QStringLiteral("B"));
    EXPECT_EQ(runTask(std::move(a1))->orderNo, QStringLiteral("A"));
    EXPECT_EQ(runTask(std::move(a2))->orderNo, QStringLiteral("A"));
    EXPECT_EQ(runTask(std::move(b))->orderNo, QStringLiteral("B"));
    // One request for the two A calls and one for B.
    EXPECT_EQ(server.requests().size() - before, 2);

    // Both callers of one request see the same record; a later call sends again.
    serve("v1/conf", Json::parse(R"({"conf": {"vip": {"png": "https://v"}}})"), slow);
    auto first = api->getConfig();
    auto second = api->getConfig();
    const auto one = runTask(std::move(first));
    const auto two = runTask(std::move(second));
    ASSERT_TRUE(one);
    EXPECT_EQ(one, two);
    EXPECT_EQ(one->conf.vip.png, QStringLiteral("https://v"));
    // The shared request has finished by now, so a result kept beyond it would show up as an
    // unchanged count after the next call.
    const qsizetype sent = server.requests().size();
    EXPECT_TRUE(runTask(api->getConfig()));
    EXPECT_EQ(server.requests().size(), sent + 1);
}

TEST_F(AccountTest, AnAvatarIsUploadedUnderItsBaseNameAndSentAgainAfterAReLogin) {
    // The bytes include a non-text value and line ends, followed by 3000 more, so the contains
    // check below fails if the upload alters or cuts binary content.
    const QByteArray image = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(3000, 'p');
    const QString path = file(QStringLiteral("private/folder/face.png"), image);
    setToken(QStringLiteral("old"));
    // Stands in for the login: it puts a new token in place, which the repeated request is then
    // expected to carry.
    hooks.onDeviceLogin = [this] { setToken(QStringLiteral("fresh")); };
    // The first attempt gets this envelope, which leads to the one device login counted below and
    // to a second attempt.
    server.answer("/api/v1/user/avatar", {200, envelope(61)});
    int arrived = 0;
    // Changes the canned answer when the second upload arrives. This works because the hook runs
    // before the server picks its answer; otherwise the second attempt would get the first answer
    // again. Requests for other paths do not raise the counter.
    server.onRequest = [&](const ReceivedRequest& request) {
        if (request.path == "/api/v1/user/avatar" && ++arrived == 2)
            serve("v1/user/avatar", {{"ok", true}, {"url", "/avatars/7.png"}});
    };

    EXPECT_EQ(runTask(api->uploadAvatar(path)), QStringLiteral("/avatars/7.png"));
    // Exactly two requests, the refused one and its repeat.
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(hooks.deviceLogins, 1);
    // The repeat is held to the same checks as the first attempt, so it must again carry the
    // complete form with the image. The file name is the base name, and the folders of the local
    // path must not appear anywhere in the body.
    for (const ReceivedRequest& sent : server.requests()) {
        EXPECT_TRUE(sent.headers.value("content-type").startsWith("multipart/form-data; boundary="));
        EXPECT_TRUE(sent.body.contains(R"(name="file"; filename="face.png")"));
        EXPECT_TRUE(sent.body.contains(image));
        EXPECT_FALSE(sent.body.contains("private/folder"));
    }
    // Shows that the headers are made anew for the second attempt and do not reuse the token
    // "old".
    EXPECT_EQ(server.requests()[1].headers.value("token"), "fresh");
}

TEST_F(AccountTest, TheLogArchiveIsDeletedAfterEveryUploadAttempt) {
    const QString archive = file(QStringLiteral("logs/upload/app-2024-05-01-101500.zip"), "PK\x03\x04zip");
    serve("v1/logs/upload", {{"ok", false}});
    // Created right before the call, so the list below holds nothing but this upload's lines.
    ErrorLines log;
    // The service did answer, but with ok false; the result is false and the archive is gone all
    // the same.
    EXPECT_FALSE(runTask(api->uploadLog(archive)));
    EXPECT_FALSE(QFile::exists(archive));
    // The log line quotes the decrypted reply as compact JSON, so the comparison also depends on
    // how the reply is printed.
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral(R"(日志上传失败，回包: {"ok":false})")});
    const ReceivedRequest& sent = server.requests().last();
    EXPECT_EQ(sent.path, "/api/v1/logs/upload");
    EXPECT_TRUE(sent.body.contains(R"(name="file"; filename="app-2024-05-01-101500.zip")"));
    // The form has a second part next to the file: the part's name, an empty line, then the value
    // debug.
    EXPECT_TRUE(sent.body.contains("name=\"logType\"\r\n\r\ndebug\r\n"));

    // The attempt above deleted the archive, so it has to be written again before each further
    // upload.
    writeFile(archive, "PK\x03\x04zip");
    serve("v1/logs/upload", {{"ok", true}});
    EXPECT_TRUE(runTask(api->uploadLog(archive)));
    EXPECT_FALSE(QFile::exists(archive));

    // Refused by the service: deleted all the same.
    writeFile(archive, "PK\x03\x04zip");
    server.answer("/api/v1/logs/upload", {500});
    EXPECT_FALSE(runTask(api->uploadLog(archive)));
    EXPECT_FALSE(QFile::exists(archive));
}

TEST_F(AccountTest, CallsThatCannotBeSentAnswerAtOnce) {
    const QString gone = dir.path() + QStringLiteral("/gone.png");
    ErrorLines log;
    EXPECT_FALSE(runTask(api->uploadAvatar(gone)));
    // No path at all is a case of its own: it gives false like a missing file, but without a log
    // line.
    EXPECT_FALSE(runTask(api->uploadLog(std::nullopt)));
    EXPECT_FALSE(runTask(api->uploadLog(dir.path() + QStringLiteral("/gone.zip"))));
    // Ids of 0 and below are turned down before a request is made, also without a log line.
    EXPECT_FALSE(runTask(api->markNotificationRead(0)));
    EXPECT_FALSE(runTask(api->markNotificationRead(-3)));
    EXPECT_TRUE(server.requests().isEmpty());
    // Five calls, two lines: just the two file paths that lead nowhere are reported, each with its
    // full path.
    EXPECT_EQ(log.lines(),
              (QStringList{QStringLiteral("准备上传的头像文件不存在: ") + gone,
                           QStringLiteral("准备上传的日志文件不存在: ") + dir.path() +
                               QStringLiteral("/gone.zip")}));
}

// A data part whose last block decrypts to a zero pad byte: valid Base64 and
// length, bad padding.
QByteArray badPaddingEnvelope() {
    // 31 spaces and a zero byte make 32 bytes, two blocks of 16. Encryption then appends a block
    // of padding, for 48 bytes. Chopping 16 removes that block and leaves the zero as the last
    // byte, where a pad length from 1 to 16 is expected.
    const QByteArray plain = QByteArray(31, ' ') + QByteArray(1, '\0');
    QByteArray sealed = QByteArray::fromBase64(encryptForTest(plain, kTestKey, "fedcba9876543210"));
    sealed.chop(16);
    Json out = {{"code", 0}, {"data", sealed.toBase64().toStdString()}};
    return QByteArray::fromStdString(out.dump());
}

TEST_F(AccountTest, MalformedAnswersGiveTheDefaultAndTheOperationsLogLine) {
    // This file has to exist: with a missing one the upload would answer without sending, and the
    // request count below would fail.
    const QString avatar = file(QStringLiteral("face.png"), "png");
    // Just a path here. The file is written in the uploadLog row before each call, because each
    // attempt deletes it.
    const QString archive = dir.path() + QStringLiteral("/upload.zip");
    const char* badBase64 = "%%% not base64 %%%";
    // The same text as a JSON dump, hence the quotes. Data that is not decrypted reaches the
    // operation as a JSON string, and the messages quote it in this form.
    const QString badBase64Dump = QStringLiteral(R"("%%% not base64 %%%")");

    struct Operation {
        QString name;
        QByteArray path;
        // Makes the call and returns true if the result is the operation's default: an empty
        // optional, false, zero, an empty list or a default record.
        std::function<bool(API&)> answersDefault;
        QString failure;            // the line of a failed request
        // Empty for operations that take such data as if it had no fields and return the default
        // without a message.
        QStringList notObjectLines; // its lines for data that is not an object
        Json wrongType;             // data with a field of the wrong kind
        // Empty where a wrong type merely counts as a no: markNotificationRead and inviteBind
        // accept nothing but a JSON true, and neither 1 nor "true" is reported.
        QStringList wrongTypeLines;
    };
    // The wording shared by the operations that report under their own name; the profile update
    // and the uploads have texts of their own, written out in their rows.
    auto failed = [](const QString& name) { return name + QStringLiteral(" 网络请求失败"); };
    Json badProfile = kProfile;
    // A number is not taken for a boolean, although 1.0 is taken for an integer level. This one
    // field makes the whole profile come out empty.
    badProfile["user"]["isAnonymous"] = 1;
    Json badPackages = kPackages;
    // A plan that is not an object fails the whole catalogue, unlike the notices, where such an
    // entry is skipped.
    badPackages["plans"] = Json::array({1});
    // One bad field discards the complete answer: the notices row has a good entry before the bad
    // one and still expects an empty list. Rows that upload capture the local paths by reference,
    // so the table must not outlive them.
    const std::vector<Operation> operations = {
        {"getProfile",
         "v1/profile",
         [](API& a) { return !runTask(a.getProfile()); },
         failed("getProfile"),
         {QStringLiteral("getProfile: 返回的数据无效。")},
         badProfile,
         {failed("getProfile")}},
        {"updateUserProfile",
         "v1/user/profile",
         [](API& a) { return !runTask(a.updateUserProfile(QStringLiteral("n"), std::nullopt)); },
         QStringLiteral("更新用户资料时发生异常"),
         {QStringLiteral("用户资料更新失败，回包: ") + badBase64Dump},
         {{"ok", "true"}},
         {QStringLiteral(R"(用户资料更新失败，回包: {"ok":"true"})")}},
        {"uploadAvatar",
         "v1/user/avatar",
         [&](API& a) { return !runTask(a.uploadAvatar(avatar)); },
         QStringLiteral("上传头像时发生异常"),
         {QStringLiteral("头像上传失败，回包: ") + badBase64Dump},
         {{"ok", true}, {"url", 5}},
         {QStringLiteral("上传头像时发生异常")}},
        {"getConfig",
         "v1/conf",
         [](API& a) { return !runTask(a.getConfig()); },
         failed("getConfig"),
         {},
         Json::parse(R"({"conf": {"nodes": []}})"),
         {failed("getConfig")}},
        {"checkUpdate",
         "v1/check-update",
         [](API& a) { return runTask(a.checkUpdate()) == UpdateConfig(); },
         failed("checkUpdate"),
         {},
         {{"needUpdate", "yes"}},
         {failed("checkUpdate")}},
        {"getAnnouncementInfo",
         "v1/announcements",
         [](API& a) { return runTask(a.getAnnouncementInfo()).isEmpty(); },
         failed("getAnnouncementInfo"),
         {},
         Json::parse(R"({"list": [{"id": 1, "title": "t", "type": "text", "content": "c", "dialog": "1"}]})"),
         {failed("getAnnouncementInfo")}},
        {"getGuideInfo",
         "v1/navigation",
         [](API& a) { return !runTask(a.getGuideInfo()); },
         failed("getGuideInfo"),
         {},
         Json::parse(R"({"list": [{"id": 1, "icon": "i", "name": "n", "navigations": {}}]})"),
         {failed("getGuideInfo")}},
        {"getNotifications",
         "v1/notifications",
         [](API& a) { return runTask(a.getNotifications()).isEmpty(); },
         failed("getNotifications"),
         {},
         Json::parse(R"({"list": [{"title": "t"}, {"isRead": "1"}]})"),
         {failed("getNotifications")}},
        {"getNotificationsUnreadCount",
         "v1/notifications/unread-count",
         [](API& a) { return runTask(a.getNotificationsUnreadCount()) == 0; },
         failed("getNotificationsUnreadCount"),
         {},
         {{"count", "3"}},
         {failed("getNotificationsUnreadCount")}},
        {"markNotificationRead",
         "v1/notifications/5/read",
         [](API& a) { return !runTask(a.markNotificationRead(5)); },
         failed("markNotificationRead"),
         {},
         {{"ok", 1}},
         {}},
        {"getPackageListV2",
         "v2/packages",
         [](API& a) { return !runTask(a.getPackageListV2()); },
         failed("getPackageListV2"),
         {},
         badPackages,
         {failed("getPackageListV2")}},
        {"getPaymentMethods",
         "v1/pay/methods",
         [](API& a) { return runTask(a.getPaymentMethods()).isEmpty(); },
         failed("getPaymentMethods"),
         {},
         Json::parse(R"({"list": [{"code": "alipay", "name": "A", "type": 3}]})"),
         {failed("getPaymentMethods")}},
        {"payOrderV2",
         "v2/orders",
         [](API& a) {
             // Compared with a whole default record, because the answer says ok is true and names
             // an order before its bad payParams. None of that may show in the result, or a
             // half-read answer would pass for a placed order.
             return runTask(a.payOrderV2(1, 1, QStringLiteral("alipay"), false)) == PayOrderResult();
         },
         failed("payOrderV2"),
         {},
         Json::parse(R"({"ok": true, "orderNo": "N", "payParams": {"n": 1}})"),
         {failed("payOrderV2")}},
        {"payEmergencyV2",
         "v2/emergency",
         [](API& a) { return runTask(a.payEmergencyV2(1, QStringLiteral("alipay"))) == PayOrderResult(); },
         failed("payEmergencyV2"),
         {},
         Json::parse(R"({"ok": true, "orderNo": 7})"),
         {failed("payEmergencyV2")}},
        {"checkPayResult",
         "v1/pay/order/N1",
         [](API& a) { return !runTask(a.checkPayResult(QStringLiteral("N1"))); },
         failed("checkPayResult"),
         {QStringLiteral("checkPayResult: 响应数据无效"), failed("checkPayResult")},
         Json::parse(R"({"data": {"id": 1, "orderNo": "N1", "userId": "7", "packageId": 1, "amount": 1,
                                  "status": 1}})"),
         {failed("checkPayResult")}},
        {"getPayOrders",
         "v1/pay/orders",
         [](API& a) {
             // The answer has a valid total of 2 next to a bad entry, so checking for 0 shows that
             // the total is dropped together with the list.
             const PayOrderList page = runTask(a.getPayOrders(1));
             return page.total == 0 && page.list.isEmpty();
         },
         failed("getPayOrders"),
         {},
         Json::parse(R"({"total": 2, "list": [{"orderNo": 123}]})"),
         {failed("getPayOrders")}},
        {"getCoinLogs",
         "v2/coins/logs",
         [](API& a) {
             // As with the order pages, the readable coins value of 5 must not survive the bad
             // list entry.
             const CoinLogResponse ledger = runTask(a.getCoinLogs());
             return ledger.coins == 0 && ledger.list.isEmpty();
         },
         failed("getCoinLogs"),
         {},
         Json::parse(R"({"coins": 5, "list": [{"balance": "12"}]})"),
         {failed("getCoinLogs")}},
        {"inviteBind",
         "v1/invite/bind",
         [](API& a) { return !runTask(a.inviteBind(QStringLiteral("X"))); },
         failed("inviteBind"),
         {},
         {{"success", "true"}},
         {}},
        {"uploadLog",
         "v1/logs/upload",
         [&](API& a) {
             // Written on each call, since the loop runs this six times and the previous upload
             // removed the file. The result is true only if the upload failed and the file is
             // gone, whatever kind of answer came back.
             writeFile(archive, "zip");
             const bool result = runTask(a.uploadLog(archive));
             return !result && !QFile::exists(archive);
         },
         QStringLiteral("上传日志时发生异常"),
         {QStringLiteral("日志上传失败，回包: ") + badBase64Dump},
         {{"ok", "1"}},
         {QStringLiteral(R"(日志上传失败，回包: {"ok":"1"})")}},
    };

    // Logged when the data does not have the shape of encrypted text. It is no failure in itself:
    // the data is passed on as it is.
    const QString notDecrypted = QStringLiteral("结构不符合，不解密");
    for (const Operation& op : operations) {
        struct Answer {
            const char* kind;
            CannedAnswer answer;
            QStringList lines;
        };
        // Built per operation, as the expected lines depend on it. In the wrong envelope the code
        // is the string "0", not a number. Bad Base64 and bad padding part ways: the first is
        // handed on undecrypted, so its notice comes before the operation's own lines, while the
        // second fails the request.
        const std::vector<Answer> answers = {
            {"not JSON", {200, "<html>busy</html>"}, {op.failure}},
            {"HTTP 500", {500, "oops"}, {op.failure}},
            {"wrong envelope", {200, R"({"code":"0","data":{}})"}, {op.failure}},
            {"bad Base64", {200, envelope(0, badBase64)}, QStringList{notDecrypted} + op.notObjectLines},
            {"bad padding", {200, badPaddingEnvelope()}, {op.failure}},
            {"wrong field type", {200, encryptedEnvelope(op.wrongType)}, op.wrongTypeLines},
        };
        for (const Answer& answer : answers) {
            SCOPED_TRACE(op.name.toStdString() + ", " + answer.kind);
            server.answer("/api/" + op.path, answer.answer);
            const qsizetype before = server.requests().size();
            // A new one for each answer, so that lines of the previous answer are not counted
            // again.
            ErrorLines log;
            EXPECT_TRUE(op.answersDefault(*api));
            // Compares the complete list, so a missing line, an extra one or another order fails.
            EXPECT_EQ(log.lines(), answer.lines);
            // One request exactly: none of these answers may lead to a repeat, not even the 500,
            // and none of the calls may give its default without having asked.
            ASSERT_EQ(server.requests().size(), before + 1);
            // A prefix check, because some operations add a query, such as the page number of
            // getPayOrders.
            EXPECT_TRUE(server.requests().last().path.startsWith("/api/" + op.path));
        }
    }
}

} // namespace
