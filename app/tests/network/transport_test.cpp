/*
 * Runs the client's network layer against a loopback HTTP server and checks both ends: the
 * requests the server recorded, and the data, failure texts and toasts that reach the caller. A
 * test cans an answer for a path, runs the call to its end with runTask or failureOf, then reads
 * server.requests() and hooks. The server, hooks, stores and token of the fixture are shared by
 * the steps of one test, so request counts add up and a stored token goes out with later requests.
 * The order of the steps therefore matters.
 */
#include "network_test_support.h"

#include <QCryptographicHash>
#include <QFile>

using namespace nuvora;
using namespace nuvora::test;

namespace {

class TransportTest : public NetworkFixture {};

// The result is lower-case hex, as toHex() writes it, and the sign header is compared with it as
// text.
QByteArray sha1(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex();
}

} // namespace

// The four hosts are a closed port, an HTTP 500, an HTTP 200 whose envelope carries code 500, and
// one that answers code 0. The fallback has to pass over the first three and keep the fourth as
// its base URL.
TEST_F(TransportTest, TheFirstHostThatAnswersIsKeptWithOneSetOfHooks) {
    LoopbackHttpServer failing;
    failing.answer("/api/v1/ts", {500});
    LoopbackHttpServer wrongCode;
    // The HTTP status is fine here and the envelope code is not, so a host that judges by the
    // status alone would be kept wrongly.
    wrongCode.answer("/api/v1/ts", {200, envelope(500, nullptr, QStringLiteral("down"))});
    server.answer("/api/v1/ts", {200, envelope(0, Json{{"timestamp", now}})});

    Network fresh(Network::Settings{}, network->context());
    const QList<QUrl> hosts{QUrl(QStringLiteral("http://127.0.0.1:%1/api/").arg(closedPort())),
                            failing.url(QStringLiteral("/api/")),
                            wrongCode.url(QStringLiteral("/api/")),
                            server.url(QStringLiteral("/api/"))};
    EXPECT_TRUE(runTask(fresh.initWithFallback(hosts)));
    EXPECT_EQ(fresh.baseUrl(), server.url(QStringLiteral("/api/")));
    // One set is three hooks. The count would be higher if the three hosts that failed had left
    // theirs behind.
    EXPECT_EQ(fresh.hookCount(), 3u);

    Network none(Network::Settings{}, network->context());
    const QList<QUrl> dead{failing.url(QStringLiteral("/api/")), wrongCode.url(QStringLiteral("/api/"))};
    EXPECT_FALSE(runTask(none.initWithFallback(dead)));
    // A fallback that finds no host leaves no hooks, so the second call below starts from the same
    // state as the first.
    EXPECT_EQ(none.hookCount(), 0u);
    EXPECT_FALSE(runTask(none.initWithFallback(dead)));
    EXPECT_EQ(none.hookCount(), 0u);
    // The three requests are one from fresh and one from each of the two calls on none.
    EXPECT_EQ(failing.requests().size(), 3); // every call probes from the first host again
}

// Sends one request per row and compares the failure text and the toasts. Codes 0 and 50 pass, and
// 50 also raises a toast. The other codes fail with the envelope's message, or with errorCode and
// the number when there is no message, except -1001, which has a text and toast of its own. A body
// that is not a JSON object fails with a text that says what came instead.
TEST_F(TransportTest, TheEnvelopeCodeDecidesWhatTheCallerGets) {
    struct Case {
        QByteArray path;
        CannedAnswer answer;
        QString failure; // "no failure" for a pass
        QStringList toasts;
    };
    const Case cases[] = {
        {"/api/zero", {200, envelope(0)}, QStringLiteral("no failure"), {}},
        {"/api/fifty",
         {200, envelope(50, nullptr, QStringLiteral("busy"))},
         QStringLiteral("no failure"),
         {"busy"}},
        {"/api/fifty-bare", {200, envelope(50)}, QStringLiteral("no failure"), {"网络错误"}},
        {"/api/seven", {200, envelope(7)}, QStringLiteral("errorCode:7"), {}},
        {"/api/seven-said", {200, envelope(7, nullptr, QStringLiteral("nope"))}, QStringLiteral("nope"), {}},
        {"/api/no-code", {200, R"({"data": 1})"}, QStringLiteral("errorCode:null"), {}},
        {"/api/not-logged-in", {200, envelope(-1001)}, QStringLiteral("未登录"), {"未登录"}},
        {"/api/list", {200, "[1]"}, QStringLiteral("expected an object, got array"), {}},
        {"/api/bare", {200, "\"text\""}, QStringLiteral("expected an object, got string"), {}},
        {"/api/not-json", {200, "<html>"}, QStringLiteral("the answer is not JSON"), {}},
        {"/api/no-content", {204}, QStringLiteral("(no message)"), {}},
        {"/api/server-error", {500}, QStringLiteral("the service answered HTTP status 500"), {}},
        {"/api/bad-code",
         {200, R"({"code": "0"})"},
         QStringLiteral("BaseModel.code: expected an integer, got string"),
         {}},
    };
    for (const Case& c : cases) {
        server.answer(c.path, c.answer);
        // Toasts pile up in hooks. Without this, the "busy" of one row would still be there when
        // the next row is compared.
        hooks.toasts.clear();
        // mid(5) cuts off "/api/", so "/api/zero" is requested as "zero": the paths given to the
        // client are relative to its base URL.
        EXPECT_EQ(failureOf(QString::fromLatin1(c.path.mid(5))), c.failure) << c.path.constData();
        EXPECT_EQ(hooks.toasts, c.toasts) << c.path.constData();
    }
    server.answer("/api/zero", {200, envelope(0)});
    // Without data in the envelope, code 0 gives true and code 50 gives false, which is how a
    // caller can tell the two passes apart. Data that is present is handed over as it is.
    EXPECT_EQ(runTask(network->get(QStringLiteral("zero"))).data, Json(true));
    server.answer("/api/fifty", {200, envelope(50)});
    EXPECT_EQ(runTask(network->get(QStringLiteral("fifty"))).data, Json(false));
    server.answer("/api/value", {200, envelope(0, Json{{"a", 1}})});
    EXPECT_EQ(runTask(network->get(QStringLiteral("value"))).data, (Json{{"a", 1}}));
}

// The expected signature is the SHA-1 of timestamp, salt, device id and body, in that order. A
// request without a body is signed over the first three.
TEST_F(TransportTest, RequestsAreSignedOverTheExactBytesSent) {
    server.answer("/api/v1/user", {200, envelope(0)});
    Json body = Json::object();
    body["nickname"] = "小明";
    body["avatar"] = "a b";
    runTask(network->post(QStringLiteral("v1/user"), body));
    runTask(network->get(QStringLiteral("v1/user"), Json{{"page", 2}}));
    runTask(network->post(QStringLiteral("v1/user")));
    ASSERT_EQ(server.requests().size(), 3);

    const ReceivedRequest& withBody = server.requests()[0];
    EXPECT_EQ(withBody.body, QByteArray(R"({"nickname":"小明","avatar":"a b"})"));
    const QByteArray base =
        withBody.headers.value("timestamp") + kTestSalt.toUtf8() + withBody.headers.value("deviceid");
    EXPECT_EQ(withBody.headers.value("sign"), sha1(base + withBody.body));
    EXPECT_EQ(withBody.headers.value("content-type"), "application/json; charset=utf-8");
    // These are the GET and the POST without a body. The query "page=2" of the GET is not part of
    // what is signed.
    for (int i = 1; i < 3; ++i) {
        const ReceivedRequest& r = server.requests()[i];
        EXPECT_EQ(r.headers.value("sign"),
                  sha1(r.headers.value("timestamp") + kTestSalt.toUtf8() + r.headers.value("deviceid")));
    }
    EXPECT_TRUE(server.requests()[1].path.endsWith("?page=2"));
    EXPECT_EQ(server.requests()[1].headers.value("token"), ""); // none stored: the empty text
}

// Before sign-in the requests carry fallback device values and user id 0. Once a user is signed
// in, the real device id and system version go out and the flag file is brought to "true".
TEST_F(TransportTest, DeviceValuesWaitForConsentOrASignedInUser) {
    server.answer("/api/v1/ts", {200, envelope(0)});
    server.answer("/api/v1/auth/devlogin", {200, envelope(0)});
    const QString flag = dir.path() + QStringLiteral("/agreeFlag/agreeFlag.txt");

    runTask(network->post(QStringLiteral("v1/auth/devlogin")));
    // This is a copy, so it stays valid when later requests are added to the server's list.
    const ReceivedRequest before = server.requests().last();
    EXPECT_EQ(before.headers.value("deviceid"), kTestFallbackId.toUtf8());
    EXPECT_EQ(before.headers.value("os-version"), "1");
    EXPECT_EQ(before.headers.value("cpu-architecture"), "unknown");
    EXPECT_EQ(before.headers.value("platform"), "linux");
    EXPECT_EQ(before.headers.value("app-version"), "1.2.3+4");
    EXPECT_EQ(before.headers.value("user-id"), "0");
    EXPECT_FALSE(before.headers.contains("token")); // the device login carries none
    EXPECT_FALSE(QFile::exists(flag));

    // A flag file that does not say "true" is rewritten once a user is signed in.
    QDir().mkpath(dir.path() + QStringLiteral("/agreeFlag"));
    {
        // The enclosing block closes the file, which writes out its buffer before the next request
        // looks at the flag.
        QFile file(flag);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("false");
    }
    runTask(network->get(QStringLiteral("v1/ts")));
    // A file that says "false" counts the same as no file.
    EXPECT_EQ(server.requests().last().headers.value("deviceid"), kTestFallbackId.toUtf8());
    // The sign-in is set up in three places: the hook's signedIn answer, the stored profile that
    // gives user-id 42, and the stored token.
    hooks.signedIn = true;
    EncryptedStoreValues(*encrypted)
        .setProfile(QStringLiteral(R"({"user": {"id": 42, "isAnonymous": false}})"));
    setToken(QStringLiteral("t-1"));
    runTask(network->get(QStringLiteral("v1/ts")));
    const ReceivedRequest after = server.requests().last();
    EXPECT_EQ(after.headers.value("deviceid"), "real-device");
    EXPECT_EQ(after.headers.value("os-version"), "6.1.0");
    EXPECT_EQ(after.headers.value("cpu-architecture"), "unknown");
    EXPECT_EQ(after.headers.value("user-id"), "42");
    EXPECT_EQ(after.headers.value("token"), "t-1");
    QFile file(flag);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "true");
}

// The id is used only when isAnonymous is present and is the boolean false. A missing id, a
// missing or wrongly typed flag, and a text that is not JSON all give "0".
TEST_F(TransportTest, UserIdAndLanguageFollowTheStoredProfileAndTheScreen) {
    CommonHeaderInterceptor headers(network->context());
    struct Case {
        const char* profile;
        const char* id;
    };
    const Case cases[] = {
        {R"({"user": {"id": 9, "isAnonymous": false}})", "9"},
        {R"({"user": {"id": 9, "isAnonymous": true}})", "0"},
        {R"({"user": {"id": 9}})", "0"},
        {R"({"user": {"isAnonymous": false}})", "0"},
        {R"({"user": {"id": 9, "isAnonymous": "no"}})", "0"},
        {"not json", "0"},
        {"", "0"},
    };
    for (const Case& c : cases) {
        EncryptedStoreValues(*encrypted).setProfile(QString::fromUtf8(c.profile));
        EXPECT_EQ(headers.userId(), QString::fromLatin1(c.id)) << c.profile;
    }
    hooks.attached = false;
    EXPECT_EQ(headers.acceptLanguage(), QStringLiteral("zh-CN"));
}

TEST_F(TransportTest, EncryptedDataIsDecryptedAndLoginTokensAreKept) {
    server.answer("/api/v1/auth/login", {200, encryptedEnvelope(Json{{"token", "from-login"}})});
    server.answer("/api/v1/profile", {200, encryptedEnvelope(Json{{"token", "not-a-login"}, {"n", "名"}})});
    EXPECT_EQ(runTask(network->post(QStringLiteral("v1/auth/login"), Json::object())).data["token"],
              "from-login");
    EXPECT_EQ(token(), QStringLiteral("from-login"));
    EXPECT_EQ(runTask(network->get(QStringLiteral("v1/profile"))).data["n"], "名");
    // The profile answer held a token too, but it did not come from a login path, so the stored
    // one stays.
    EXPECT_EQ(token(), QStringLiteral("from-login"));

    // Data that is not encrypted, or too short to be, passes unchanged.
    const std::string sixteen = QByteArray(16, 'x').toBase64().toStdString();
    // This value is valid base64 and decodes to 16 bytes, so its length is what lets it through
    // unchanged. The next value is let through because a space and "!" are not base64 characters.
    server.answer("/api/short", {200, envelope(0, sixteen)});
    EXPECT_EQ(runTask(network->get(QStringLiteral("short"))).data, Json(sixteen));
    server.answer("/api/plain", {200, envelope(0, "not base64 !")});
    EXPECT_EQ(runTask(network->get(QStringLiteral("plain"))).data, Json("not base64 !"));

    const QByteArray wrongKey = encryptForTest("{}", "another key 16by", "fedcba9876543210");
    server.answer("/api/wrong-key", {200, envelope(0, wrongKey.toStdString())});
    // Only the prefix is compared here, while the two cases below pin the whole text.
    EXPECT_TRUE(failureOf(QStringLiteral("wrong-key")).startsWith(QStringLiteral("Error 解密失败: ")));
    // The key is right this time, so decryption succeeds and the failure comes from parsing the
    // result.
    const QByteArray notJson = encryptForTest("{not json", kTestKey, "fedcba9876543210");
    server.answer("/api/not-json", {200, envelope(0, notJson.toStdString())});
    EXPECT_EQ(failureOf(QStringLiteral("not-json")), QStringLiteral("Error 解密失败: the data is not JSON"));
    // The bytes ff and fe cannot occur in UTF-8. The quotes around them would otherwise make a
    // JSON string, so the encoding has to be what is reported.
    const QByteArray notUtf8 = encryptForTest("\"\xff\xfe\"", kTestKey, "fedcba9876543210");
    server.answer("/api/not-utf8", {200, envelope(0, notUtf8.toStdString())});
    EXPECT_EQ(failureOf(QStringLiteral("not-utf8")), QStringLiteral("Error 解密失败: the data is not UTF-8"));
}

TEST_F(TransportTest, AnExpiredLoginSignsInAgainAndResendsOnce) {
    int served = 0;
    server.answer("/api/v1/notice", {200, envelope(61)});
    // The first request gets the canned 61. On the resend, served reaches 2 and the answer is
    // swapped in time for that same request.
    server.onRequest = [&](const ReceivedRequest& r) {
        if (r.path.startsWith("/api/v1/notice") && ++served == 2)
            server.answer("/api/v1/notice", {200, envelope(0, Json{{"n", 1}})});
    };
    // Plays a device login that stores a new token. The resend has to pick it up, as the second
    // request's token header shows below.
    hooks.onDeviceLogin = [&] { setToken(QStringLiteral("fresh")); };
    setToken(QStringLiteral("old"));
    EXPECT_EQ(runTask(network->get(QStringLiteral("v1/notice"))).data, (Json{{"n", 1}}));
    EXPECT_EQ(hooks.deviceLogins, 1);
    EXPECT_EQ(hooks.toasts, QStringList{"登录过期"});
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests()[0].headers.value("token"), "old");
    EXPECT_EQ(server.requests()[1].headers.value("token"), "fresh");

    // A service that keeps answering 61 ends after one re-login.
    server.onRequest = {};
    server.answer("/api/v1/notice", {200, envelope(61)});
    EXPECT_EQ(failureOf(QStringLiteral("v1/notice")), QStringLiteral("重试失败: 登录过期"));
    // The count runs on from the first part: one login there and one here.
    EXPECT_EQ(hooks.deviceLogins, 2);

    // No token after the re-login: expired, nothing re-sent; no toast without a token.
    hooks.toasts.clear();
    setToken(QString());
    hooks.onDeviceLogin = {};
    // The server's list is not emptied between the parts, so the check below counts from this
    // point.
    const qsizetype before = server.requests().size();
    EXPECT_EQ(failureOf(QStringLiteral("v1/notice")), QStringLiteral("登录过期"));
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_TRUE(hooks.toasts.isEmpty());

    // The device login itself answered 61 does not wait for itself.
    server.answer("/api/v1/auth/devlogin", {200, envelope(61)});
    const int logins = hooks.deviceLogins;
    EXPECT_FALSE(runTask(api->deviceLogin()));
    // An unchanged count shows that the 61 did not start a further login.
    EXPECT_EQ(hooks.deviceLogins, logins);
}

// Code 62 ends with the same text and toast as an expired login, but its sign-in is counted in
// hooks.reLogins.
TEST_F(TransportTest, SixtyTwoFailsAndStartsOneSignIn) {
    server.answer("/api/v1/a", {200, envelope(62)});
    EXPECT_EQ(failureOf(QStringLiteral("v1/a")), QStringLiteral("登录过期"));
    EXPECT_EQ(hooks.toasts, QStringList{"登录过期"});
    EXPECT_EQ(hooks.reLogins, 1);
}

// The limit is in milliseconds and includes its end: 90000 either way passes and 90001 fails. A
// timestamp that is text, or data that is an array, gives false and not an error.
TEST_F(TransportTest, ClockCheckAllowsNinetySeconds) {
    struct Case {
        Json data;
        bool ok;
    };
    const Case cases[] = {
        {Json{{"timestamp", now + 90000}}, true},
        {Json{{"timestamp", now - 90000}}, true},
        {Json{{"timestamp", now + 90001}}, false},
        {Json{{"timestamp", "soon"}}, false},
        {Json::array(), false},
    };
    for (const Case& c : cases) {
        server.answer("/api/v1/ts", {200, envelope(0, c.data)});
        EXPECT_EQ(runTask(api->checkTimeStamp()), c.ok) << c.data.dump();
    }
}

TEST_F(TransportTest, ImagesComeOnlyFromWebAddresses) {
    server.answer("/img.png", {200, "PNGDATA"});
    EXPECT_EQ(runTask(network->getImageBytes(server.url(QStringLiteral("/img.png")).toString())),
              QByteArray("PNGDATA"));
    EXPECT_FALSE(runTask(network->getImageBytes(server.url(QStringLiteral("/missing.png")).toString())));
    EXPECT_FALSE(runTask(network->getImageBytes(QString())));
    EXPECT_FALSE(runTask(network->getImageBytes(QStringLiteral("file:///etc/passwd"))));
    // The two requests are the image and the missing one. The empty address and the file address
    // were turned down before anything was sent.
    EXPECT_EQ(server.requests().size(), 2);
}
