// The account client against the real local account service over TLS.

#include "sandbox_fixture.h"

#include "l10n/app_localizations.h"
#include "storage/store_values.h"

#include "support/files.h"
#include "support/loopback_http.h"
#include "support/task.h"

#include <QElapsedTimer>
#include <QFile>

#include <functional>

using namespace nuvora;
using namespace nuvora::test;

namespace {

// A value that is not a JSON string, such as null or a number, gives an empty QString instead of
// the type error that get<std::string>() would throw.
QString str(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// Both lookups have a default: a record without a signature object, or with one that lacks
// "valid", counts as not valid. A request that was never checked therefore fails the expectations
// instead of slipping through.
bool signatureValid(const Json& record) {
    return record.value("signature", Json::object()).value("valid", false);
}

// A unique account name for sign-ups, so runs and cases never collide.
QString freshEmail(const char* tag) {
    return QStringLiteral("%1-%2@nuvora.test")
        .arg(QLatin1String(tag))
        .arg(QDateTime::currentMSecsSinceEpoch());
}

} // namespace

// Each row gives the four hosts a fault, runs the selection on a client of its own and compares
// the chosen host, the hook count and the time taken.
TEST_F(SandboxTest, HostSelectionPassesDownHangingAndFailingHosts) {
    struct Case {
        const char* faults[4];
        int chosen; // -1: none answers
    };
    // In the second row hosts 1, 2 and 3 all answer and index 1 is expected, so list order decides
    // between healthy hosts. The third row has no healthy host: the selection must return false
    // and leave the client without hooks.
    const Case cases[] = {
        {{"down", "hanging", "http500", "none"}, 3},
        {{"envelope500", "none", "none", "none"}, 1},
        {{"down", "hanging", "http500", "envelope500"}, -1},
    };
    const QList<QUrl> urls = sandbox->baseUrls();
    for (const Case& c : cases) {
        // All four hosts are set in every round, "none" included, so nothing carries over from the
        // row before. Row one leaves host 1 hanging, and row two expects that same host to be
        // chosen.
        for (int host = 0; host < 4; ++host)
            sandbox->setFault(host, c.faults[host]);
        // A new client per row, because the hook count of 0 expected after a failed selection
        // would not hold on a client that had already found a host.
        Client client = makeClient(sandbox->accountSettings(), kTimeout);
        QElapsedTimer clock;
        clock.start();
        const bool found = runTask(client.network->initWithFallback(urls), std::chrono::seconds(15));
        const qint64 elapsed = clock.elapsed();
        EXPECT_EQ(found, c.chosen >= 0) << c.chosen;
        EXPECT_EQ(client.network->hookCount(), c.chosen >= 0 ? 3u : 0u) << c.chosen;
        if (c.chosen >= 0) {
            EXPECT_EQ(client.network->baseUrl(), urls[c.chosen]);
        }
        // In this table "hanging" stands only at index 1, so looking at that one entry is enough.
        // A row that hangs another host would need this test widened.
        const bool hangs = QByteArray(c.faults[1]) == "hanging";
        // With kTimeout at 1500 ms the accepted span is 1400 ms up to, but not including, 4000 ms.
        // The lower bound shows that the client did wait on the held probe, the upper one that it
        // moved on after about one timeout.
        if (hangs) {
            // The held request is given up at the client's own limit, not the service's.
            EXPECT_GE(elapsed, kTimeout.count() - 100);
            EXPECT_LT(elapsed, kTimeout.count() + 2500);
        }
    }
    // The hanging host did receive the probe (it was held, not refused).
    bool held = false;
    // The log covers all rows of the table, so one held probe to host 1 in any of them is enough.
    for (const Json& record : sandbox->requests(QStringLiteral("v1/ts")))
        held = held || (record["host"] == 1 && record["answer"]["hang"] == true);
    EXPECT_TRUE(held);
}

TEST_F(SandboxTest, ClockCheckUsesTheServiceTime) {
    // The same client is asked before and after the service clock moves by 120000 ms, which is two
    // minutes, so the shift alone accounts for the changed result.
    EXPECT_TRUE(runTask(api->checkTimeStamp()));
    sandbox->control("PUT", QStringLiteral("/control/settings"), Json{{"clockOffsetMs", 120000}});
    EXPECT_FALSE(runTask(api->checkTimeStamp()));
}

TEST_F(SandboxTest, TheServiceVerifiesTheSignatureOfJsonEmptyAndMultipartBodies) {
    ASSERT_TRUE(runTask(api->deviceLogin())); // JSON body
    ASSERT_TRUE(runTask(
        api->sendEmailCode(QStringLiteral("login"), QStringLiteral("测试@nuvora.test")))); // non-ASCII
    // The file lies in a subfolder so that the filename check below can tell a base name from a
    // path.
    const QString upload = dir.path() + QStringLiteral("/folder/app-upload.log");
    // 3000 bytes of x plus the three of "end" make the 3003 that the recorded part size must show.
    // The different tail also makes the content more than one repeated byte.
    writeFile(upload, QByteArray(3000, 'x') + "end");
    MultipartBody body{QStringLiteral("file"), upload, {{QStringLiteral("logType"), QStringLiteral("app")}}};
    EXPECT_EQ(runTask(network->postMultipart(QStringLiteral("v1/logs/upload"), body)).data,
              Json({{"ok", true}}));
    ASSERT_TRUE(runTask(api->logout())); // no body

    // The log is taken before the client with the wrong salt sends anything, since the loop below
    // expects every record to be valid.
    const Json all = sandbox->requests();
    // Five is a floor, not an exact count: the device login, the profile load that ends it, the
    // code request, the upload and the logout. The logout may lead to further requests.
    ASSERT_GE(all.size(), 5u);
    for (const Json& record : all)
        EXPECT_TRUE(signatureValid(record)) << record.dump();
    // Index 0 picks the login made at the top, whatever device login the logout adds later.
    const Json login = sandbox->requests(QStringLiteral("v1/auth/devlogin"))[0];
    // The body is compared as text, so key order and spacing count as well as the values. The
    // version "6" and the size 1066 by 640 are what SandboxHooks returns.
    EXPECT_EQ(login["body"], R"({"os":"linux","osVersion":"6","screenWidth":1066,"screenHeight":640})");
    const Json code = sandbox->requests(QStringLiteral("v1/auth/code/send"))[0];
    EXPECT_EQ(code["body"], R"({"scene":"login","email":"测试@nuvora.test"})"); // sent unescaped
    EXPECT_EQ(sandbox->requests(QStringLiteral("v1/auth/logout"))[0]["bodySize"], 0);
    const Json sent = sandbox->requests(QStringLiteral("v1/logs/upload"))[0];
    EXPECT_EQ(sent["multipart"], true);
    ASSERT_EQ(sent["parts"].size(), 2u);
    // The parts are told apart by name, so their order in the body does not matter here. Anything
    // that is not the file must be the logType field with the value "app".
    for (const Json& part : sent["parts"]) {
        if (part["name"] == "file") {
            EXPECT_EQ(part["filename"], "app-upload.log"); // its base name only
            EXPECT_EQ(part["size"], 3003);
        } else {
            EXPECT_EQ(part["value"], "app");
        }
    }

    // A client whose salt differs is turned away: the check is real.
    AccountSettings wrong = sandbox->accountSettings();
    // Only the salt differs; the URLs and the CA stay those of this run, so the request still gets
    // through TLS and is turned away for its signature.
    wrong.signingSalt = QStringLiteral("wrong-salt!");
    Client other = makeClient(wrong, kTimeout);
    // Setting the base URL directly skips the host selection and its probes.
    other.network->initClient(sandbox->baseUrls()[0]);
    EXPECT_FALSE(runTask(other.api->sendEmailCode(QStringLiteral("login"), QStringLiteral("a@nuvora.test"))));
    // The newest record is needed here: the first one for this path is the properly signed request
    // from the start of the test.
    const Json rejected = sandbox->requests(QStringLiteral("v1/auth/code/send")).back();
    EXPECT_FALSE(signatureValid(rejected));
}

TEST_F(SandboxTest, ARequestIsSignedAgainWhenItIsSentAgainAfterAnExpiredLogin) {
    ASSERT_TRUE(runTask(api->deviceLogin()));
    const QString expired = token();
    sandbox->control("POST", QStringLiteral("/control/tokens/expire"));
    // Clearing the log leaves only what happens after the tokens expired.
    sandbox->control("DELETE", QStringLiteral("/control/requests"));

    // A multipart upload: answered 61, re-login, the file is sent again.
    const QString upload = dir.path() + QStringLiteral("/upload.zip");
    writeFile(upload, QByteArray(1234, 'z'));
    MultipartBody body{QStringLiteral("file"), upload, {{QStringLiteral("logType"), QStringLiteral("app")}}};
    EXPECT_EQ(runTask(network->postMultipart(QStringLiteral("v1/logs/upload"), body)).data,
              Json({{"ok", true}}));
    // The login at the top went straight to the API and not through the hooks, so the one counted
    // here is the re-login set off by the 61.
    EXPECT_EQ(hooks.deviceLogins, 1);
    EXPECT_EQ(hooks.toasts, QStringList{QStringLiteral("登录过期")}); // a token was stored
    const Json uploads = sandbox->requests(QStringLiteral("v1/logs/upload"));
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0]["tokenValid"], false);
    EXPECT_EQ(uploads[1]["tokenValid"], true);
    EXPECT_EQ(header(uploads[0], "token"), expired);
    // The re-login has stored a new token by now. The second upload must carry that one, so the
    // headers have to be built again for the re-send and not copied from the first attempt.
    EXPECT_EQ(header(uploads[1], "token"), token());
    EXPECT_NE(token(), expired);
    for (const Json& record : uploads) {
        EXPECT_TRUE(signatureValid(record));
        // Both attempts must hold the whole form, the file and logType. A file left at its end by
        // the first send would spoil the second.
        EXPECT_EQ(record["parts"].size(), 2u);
    }
    EXPECT_EQ(sandbox->control("GET", QStringLiteral("/control/uploads")).back()["size"], 1234);

    // A JSON body answered 61 once: the same bytes go again under a new signature check.
    sandbox->script(Json{{"path", "v1/auth/code/send"}, {"code", 61}, {"message", "登录已过期"}});
    EXPECT_TRUE(runTask(api->sendEmailCode(QStringLiteral("login"), QStringLiteral("b@nuvora.test"))));
    const Json sends = sandbox->requests(QStringLiteral("v1/auth/code/send"));
    ASSERT_EQ(sends.size(), 2u);
    // Equal bodies with two valid signatures show that the re-send repeats the content and still
    // passes the check on its own.
    EXPECT_EQ(sends[0]["body"], sends[1]["body"]);
    EXPECT_TRUE(signatureValid(sends[0]));
    EXPECT_TRUE(signatureValid(sends[1]));
}

TEST_F(SandboxTest, ExpiredLoginsAreHandledAndBounded) {
    // No token at all: the service answers 61, the device login runs without a
    // toast and the request goes again with the new token.
    LoggedErrors errors;
    const std::optional<AccountProfile> profile = runTask(api->getProfile());
    ASSERT_TRUE(profile);
    EXPECT_TRUE(profile->user.isAnonymous);
    EXPECT_TRUE(hooks.toasts.isEmpty());
    EXPECT_EQ(hooks.deviceLogins, 1);
    // The log is not cleared within this test, so the counts build up; this one has to be read
    // before the later steps load the profile again.
    EXPECT_EQ(sandbox->requests(QStringLiteral("v1/profile")).size(), 3u); // 61, the login's own, the re-send

    // 61 again on the re-sent request: one re-login per request, then the default.
    sandbox->script(Json{{"path", "v1/conf"}, {"code", 61}, {"count", 2}});
    // The scripted count of 2 covers the first send and its re-send. Exactly two recorded requests
    // then mean that the second 61 ended the call instead of starting another round.
    EXPECT_FALSE(runTask(api->getConfig()));
    EXPECT_EQ(sandbox->requests(QStringLiteral("v1/conf")).size(), 2u);
    EXPECT_TRUE(errors.contains(QStringLiteral("getConfig 网络请求失败"))) << errors.all().toStdString();

    // 61 to the device login itself does not wait for itself.
    sandbox->script(Json{{"path", "v1/auth/devlogin"}, {"code", 61}});
    EXPECT_FALSE(runTask(api->deviceLogin()));

    // Nor does 61 to the profile load that ends a device login: the load is
    // re-sent once with the new token and the login completes.
    sandbox->script(Json{{"path", "v1/profile"}, {"code", 61}});
    EXPECT_TRUE(runTask(api->deviceLogin()));

    // 61 to the logout of a signed-in user ends the session here.
    signInAsMember();
    sandbox->script(Json{{"path", "v1/auth/logout"}, {"code", 61}});
    // The result is false although the session is gone. The return value alone does not tell this
    // from a logout answered with "ok" false, which keeps the token; only the token does.
    EXPECT_FALSE(runTask(api->logout()));
    EXPECT_TRUE(token().isEmpty());
}

TEST_F(SandboxTest, SeveralCode62AnswersOpenOneSignInScreen) {
    ASSERT_TRUE(runTask(api->deviceLogin()));
    // The toast list is compared as a whole below, so anything shown during the first login has to
    // go.
    hooks.toasts.clear();
    // The re-login's device login is slow, so both answers meet it running.
    sandbox->script(Json{{"path", "v1/auth/devlogin"}, {"code", 500}, {"message", "slow"}, {"delayMs", 800}});
    sandbox->script(Json{{"path", "v1/conf"}, {"code", 62}});
    sandbox->script(Json{{"path", "v1/announcements"}, {"code", 62}});
    // A QCoro task starts running when it is called, not when it is awaited. Creating both before
    // waiting on either puts the two requests in flight together, which is what lets both 62
    // answers meet the same re-login.
    auto config = api->getConfig();
    auto notices = api->getAnnouncementInfo();
    EXPECT_FALSE(runTask(std::move(config)));
    EXPECT_TRUE(runTask(std::move(notices)).isEmpty());
    // Each 62 answer shows its own toast, while the sign-in screen is opened once for both.
    EXPECT_EQ(hooks.toasts, (QStringList{QStringLiteral("登录过期"), QStringLiteral("登录过期")}));
    EXPECT_EQ(hooks.reLogins, 1);
    // The two device logins are the one at the top and the one from the re-login. The latter runs
    // on after both calls have returned, hence the wait.
    EXPECT_TRUE(
        spinUntil([&] { return sandbox->requests(QStringLiteral("v1/auth/devlogin")).size() == 2u; }));
    // 900 ms outlasts the scripted delay of 800 ms, so the next check also covers what happens
    // once the slow login has failed.
    spin(std::chrono::milliseconds(900)); // the slow device login ends
    EXPECT_EQ(hooks.reLogins, 1);
}

TEST_F(SandboxTest, HeadersFollowConsentAndSignIn) {
    // The fallback id comes from the service's own description of the run, so both sides are
    // compared on one shared value.
    const QString fallback = str(sandbox->info()["fallbackDeviceId"]);
    const QString flagFile = dir.path() + QStringLiteral("/agreeFlag/agreeFlag.txt");

    // No consent, nobody signed in: fixed values only, and no flag file.
    AppLocalizations::load(LocaleValue{QStringLiteral("en"), std::nullopt, std::nullopt});
    ASSERT_TRUE(runTask(api->deviceLogin()));
    const Json login = sandbox->requests(QStringLiteral("v1/auth/devlogin")).back();
    EXPECT_EQ(header(login, "Deviceid"), fallback);
    EXPECT_EQ(header(login, "Os-Version"), QStringLiteral("1"));
    EXPECT_EQ(header(login, "CPU-Architecture"), QStringLiteral("unknown"));
    EXPECT_EQ(header(login, "User-Id"), QStringLiteral("0"));
    EXPECT_EQ(header(login, "Accept-Language"), QStringLiteral("en-US"));
    EXPECT_EQ(header(login, "Platform"), QStringLiteral("linux"));
    EXPECT_EQ(header(login, "App-Version"), QStringLiteral("1.2.3+4"));
    EXPECT_FALSE(QFile::exists(flagFile));

    // Signed in: the flag file is written and the device's own values go out.
    signInAsMember();
    // Signing in made requests of its own; clearing them leaves the log to the call under test.
    sandbox->control("DELETE", QStringLiteral("/control/requests"));
    AppLocalizations::load(LocaleValue{QStringLiteral("zh"), std::nullopt, QStringLiteral("TW")});
    ASSERT_TRUE(runTask(api->getConfig()));
    const Json signedIn = sandbox->requests(QStringLiteral("v1/conf")).back();
    EXPECT_EQ(header(signedIn, "Deviceid"), QStringLiteral("sandbox-test-device"));
    EXPECT_EQ(header(signedIn, "Os-Version"), QStringLiteral("6.1.0"));
    // This header reads "unknown" before and after sign-in in this test, unlike the device id and
    // the system version.
    EXPECT_EQ(header(signedIn, "CPU-Architecture"), QStringLiteral("unknown"));
    EXPECT_EQ(header(signedIn, "User-Id"), QString::number((*hooks.profile)["user"]["id"].get<qint64>()));
    EXPECT_NE(header(signedIn, "User-Id"), QStringLiteral("0"));
    EXPECT_EQ(header(signedIn, "Accept-Language"), QStringLiteral("zh-Hant"));
    EXPECT_TRUE(signatureValid(signedIn));
    EXPECT_EQ(readFile(flagFile), "true");

    // Stored consent on a fresh client, nobody signed in; and a detached screen.
    QFile::remove(flagFile);
    // The signed-in user is held twice, in the encrypted store and in the hooks. Both copies have
    // to go before User-Id can fall back to 0.
    EncryptedStoreValues(*encrypted).setProfile(std::nullopt);
    hooks.profile.reset();
    DefaultStoreValues(*plain).setPrivacyAgreed(true);
    hooks.attached = false;
    // The new client is built after the consent is stored, as on a start where the user had agreed
    // earlier.
    Client fresh = makeClient(sandbox->accountSettings(), kTimeout);
    fresh.network->initClient(sandbox->baseUrls()[0]);
    ASSERT_TRUE(runTask(fresh.api->checkConnectivity()));
    const Json agreed = sandbox->requests(QStringLiteral("v1/ts")).back();
    EXPECT_EQ(header(agreed, "Deviceid"), QStringLiteral("sandbox-test-device"));
    EXPECT_EQ(header(agreed, "User-Id"), QStringLiteral("0"));
    // The Taiwan locale loaded above is still active, so zh-CN comes from the detached screen and
    // not from the language setting.
    EXPECT_EQ(header(agreed, "Accept-Language"), QStringLiteral("zh-CN"));
    // The file was removed before this client ran. Stored consent alone releases the device's own
    // id but does not write the flag.
    EXPECT_FALSE(QFile::exists(flagFile));
    // The loaded language is shared by the whole process and would outlast this test, so it is set
    // back to zh-CN here.
    AppLocalizations::load(LocaleValue{QStringLiteral("zh"), std::nullopt, QStringLiteral("CN")});
}

TEST_F(SandboxTest, EncryptedAndPlainDataReachTheCallerAlike) {
    const Json seed = sandbox->control("GET", QStringLiteral("/control/seed/conf"));
    ASSERT_TRUE(seed.is_object());
    // It counts error lines from this point on, so it has to exist before the first request, and
    // the check for no mismatch line has to come before the second.
    LoggedErrors errors;
    const Response sealed = runTask(network->get(QStringLiteral("v1/conf")));
    // The raw body and the decoded data are separate: here the body's "data" is still a string,
    // while sealed.data already equals the seed object.
    EXPECT_TRUE(Json::parse(sealed.body.toStdString())["data"].is_string());
    EXPECT_EQ(sealed.data, seed);
    EXPECT_FALSE(errors.contains(QStringLiteral("结构不符合，不解密")));

    sandbox->control("PUT", QStringLiteral("/control/settings"), Json{{"encryptAnswers", false}});
    const Response open = runTask(network->get(QStringLiteral("v1/conf")));
    EXPECT_TRUE(Json::parse(open.body.toStdString())["data"].is_object());
    EXPECT_EQ(open.data, seed);
    // An unencrypted object is passed on unchanged, but it leaves an error line saying that it was
    // not decrypted.
    EXPECT_TRUE(errors.contains(QStringLiteral("结构不符合，不解密")));
}

TEST_F(SandboxTest, TheTokenComesFromLoginAnswersOnly) {
    // None stored: the header is there and empty. The service's HTTP library
    // drops empty header values, so the wire is read on a plain listener.
    LoopbackHttpServer wire;
    wire.answer("/api/v1/ts", {200, R"({"code":0,"data":{"timestamp":0}})"});
    Client bare = makeClient(sandbox->accountSettings(), kTimeout);
    bare.network->initClient(wire.url(QStringLiteral("/api/")));
    // The answer carries timestamp 0 and the check still passes, so it tests only that the host
    // answers and does not compare clocks.
    ASSERT_TRUE(runTask(bare.network->checkConnectivity()));
    ASSERT_EQ(wire.requests().size(), 1);
    // Presence is checked on its own because value() gives an empty result for a missing header
    // too.
    EXPECT_TRUE(wire.requests()[0].headers.contains("token"));
    EXPECT_EQ(wire.requests()[0].headers.value("token"), "");

    // The device login carries none and keeps the one its answer brings.
    ASSERT_TRUE(runTask(api->deviceLogin()));
    EXPECT_EQ(header(sandbox->requests(QStringLiteral("v1/auth/devlogin")).back(), "token"), std::nullopt);
    const QString device = token();
    EXPECT_FALSE(device.isEmpty());
    // The newest profile request is the load that ends the device login, so it must already carry
    // the token the login has just brought.
    EXPECT_EQ(sandbox->requests(QStringLiteral("v1/profile")).back()["tokenValid"], true);

    // A token inside another answer, or inside a plain login answer, is not kept.
    sandbox->script(Json{{"path", "v1/conf"}, {"data", {{"token", "planted"}, {"conf", Json::object()}}}});
    runTask(api->getConfig());
    EXPECT_EQ(token(), device);
    sandbox->script(Json{{"path", "v1/auth/login"}, {"encrypt", false}, {"data", {{"token", "plain"}}}});
    // The path is right this time but the answer is not encrypted. The call still reports success,
    // so a true result does not prove that a token was stored.
    EXPECT_TRUE(runTask(api->emailLogin(QStringLiteral("x@nuvora.test"), QStringLiteral("pw"))));
    EXPECT_EQ(token(), device);

    // An encrypted login answer replaces it with one the service accepts.
    signInAsMember();
    EXPECT_NE(token(), device);
    EXPECT_EQ(sandbox->requests(QStringLiteral("v1/profile")).back()["tokenValid"], true);
}

TEST_F(SandboxTest, SignInWithPasswordsAndCodes) {
    const QString email = str(member()["email"]);
    const QString phone = str(sandbox->info()["accounts"][1]["phone"]);
    const QString phonePassword = str(sandbox->info()["accounts"][1]["password"]);
    const QString cc = QStringLiteral("+86");
    // Asks the service to send a code and reads it back through the control interface. It runs
    // inside a case's call, so each case works with a code of its own.
    auto emailCode = [&](const QString& to) {
        EXPECT_TRUE(runTask(api->sendEmailCode(QStringLiteral("login"), to)));
        return sandbox->lastCode(QStringLiteral("login"), to);
    };
    auto phoneCode = [&] {
        EXPECT_TRUE(runTask(api->sendPhoneCode(QStringLiteral("login"), cc, phone)));
        // The service files phone codes under the country code, a space and the number, so the key
        // has to be put together in that form.
        return sandbox->lastCode(QStringLiteral("login"), cc + u' ' + phone);
    };
    struct Case {
        const char* name;
        std::function<QCoro::Task<bool>()> call;
        QString failure; // empty: signs in
    };
    // The table holds functions and not tasks because a QCoro task starts as soon as it is
    // created. Ready-made tasks would send every sign-in at once, before the loop has cleared the
    // token and the toasts for its case.
    const std::vector<Case> cases = {
        {"email and password", [&] { return api->emailLogin(email, str(member()["password"])); }, {}},
        {"wrong password",
         [&] { return api->emailLogin(email, QStringLiteral("nope")); },
         QStringLiteral("账号或密码错误")},
        {"phone and password", [&] { return api->phoneLogin(cc, phone, phonePassword); }, {}},
        {"email code", [&] { return api->emailCodeLogin(email, emailCode(email)); }, {}},
        {"wrong email code",
         [&] { return api->emailCodeLogin(email, QStringLiteral("x1")); },
         QStringLiteral("验证码错误")},
        {"phone code", [&] { return api->phoneCodeLogin(cc, phone, phoneCode()); }, {}},
        {"code for no account",
         [&] {
             // A login code is sent even to an address without an account; the sign-in is the step
             // that fails.
             const QString nobody = QStringLiteral("nobody@nuvora.test");
             return api->emailCodeLogin(nobody, emailCode(nobody));
         },
         QStringLiteral("账号不存在")},
    };
    for (const Case& c : cases) {
        // With the token emptied first, a token found afterwards can only come from this case, and
        // a failed case must leave it empty.
        setToken(QString());
        hooks.toasts.clear();
        const bool result = runTask(c.call());
        EXPECT_EQ(result, c.failure.isEmpty()) << c.name;
        if (c.failure.isEmpty()) {
            EXPECT_FALSE(token().isEmpty()) << c.name;
            EXPECT_TRUE(hooks.toasts.isEmpty()) << c.name;
        } else {
            EXPECT_EQ(api->lastLoginError(), c.failure) << c.name;
            EXPECT_EQ(hooks.toasts, QStringList{c.failure}) << c.name;
            EXPECT_TRUE(token().isEmpty()) << c.name;
        }
    }

    // Code requests: only the phone one shows the service's message.
    hooks.toasts.clear();
    EXPECT_FALSE(runTask(api->sendEmailCode(QStringLiteral("bogus"), email)));
    EXPECT_TRUE(hooks.toasts.isEmpty());
    EXPECT_FALSE(runTask(api->sendPhoneCode(QStringLiteral("bogus"), cc, phone)));
    EXPECT_EQ(hooks.toasts, QStringList{QStringLiteral("缺少场景或账号")});
}

TEST_F(SandboxTest, SignUpLogoutAndAccountDeletion) {
    ASSERT_TRUE(runTask(api->deviceLogin()));
    const QString email = freshEmail("signup");
    ASSERT_TRUE(runTask(api->sendEmailCode(QStringLiteral("register"), email)));
    // The failed attempt does not use up the code that was sent: the same one is read back below
    // and accepted.
    EXPECT_FALSE(runTask(api->emailSignUp(email, QStringLiteral("pw-1"), QStringLiteral("bad"))));
    EXPECT_EQ(api->lastSignUpError(), QStringLiteral("验证码错误"));
    const QString code = sandbox->lastCode(QStringLiteral("register"), email);
    ASSERT_TRUE(runTask(api->emailSignUp(email, QStringLiteral("pw-1"), code)));
    // Loads the profile with the token the sign-up stored, so the e-mail compared below shows
    // whose token it is.
    runTask(hooks.getProfile());
    ASSERT_TRUE(hooks.profile);
    EXPECT_EQ((*hooks.profile)["user"]["email"],
              email.toStdString()); // the stored token is the new account's

    hooks.toasts.clear();
    // The code "1" was never sent, yet the answer is that the account exists, so that message
    // takes precedence over a wrong code.
    EXPECT_FALSE(
        runTask(api->emailSignUp(str(member()["email"]), QStringLiteral("pw"), QStringLiteral("1"))));
    EXPECT_EQ(api->lastSignUpError(), QStringLiteral("账号已存在"));
    EXPECT_EQ(hooks.toasts, QStringList{QStringLiteral("账号已存在")});

    // The clock modulo 100000000 is padded with zeros to eight digits, so the number always has
    // eleven: 1700000012345 leaves 12345 and gives 13900012345.
    const QString phone =
        QStringLiteral("139%1").arg(QDateTime::currentMSecsSinceEpoch() % 100000000, 8, 10, QLatin1Char('0'));
    ASSERT_TRUE(runTask(api->sendPhoneCode(QStringLiteral("register"), QStringLiteral("+86"), phone)));
    const QString phoneCode = sandbox->lastCode(QStringLiteral("register"), QStringLiteral("+86 ") + phone);
    EXPECT_TRUE(runTask(api->phoneSignUp(QStringLiteral("+86"), phone, QStringLiteral("pw-2"), phoneCode)));

    // Logout answered "ok" false keeps the session; answered true, the device goes on anonymously.
    signInAsMember();
    const QString session = token();
    sandbox->script(Json{{"path", "v1/auth/logout"}, {"data", {{"ok", false}}}});
    EXPECT_FALSE(runTask(api->logout()));
    EXPECT_EQ(token(), session);
    // The scripted refusal was used up by the first logout, so this one reaches the service's
    // normal answer.
    ASSERT_TRUE(runTask(api->logout()));
    EXPECT_FALSE(token().isEmpty());
    EXPECT_NE(token(), session);
    // A profile is held again after the logout, but it belongs to the anonymous device, so
    // isLogin() is false all the same.
    ASSERT_TRUE(hooks.profile);
    EXPECT_FALSE(hooks.isLogin());

    // Deletion of the account signed up above: a wrong code changes nothing.
    ASSERT_TRUE(runTask(api->emailLogin(email, QStringLiteral("pw-1"))));
    runTask(hooks.getProfile());
    ASSERT_TRUE(runTask(api->sendEmailCode(QStringLiteral("delete_account"), email)));
    LoggedErrors errors;
    hooks.toasts.clear();
    EXPECT_FALSE(runTask(api->cancelAccount(QStringLiteral("wrong"))));
    EXPECT_TRUE(errors.contains(QStringLiteral("cancelAccount 网络请求失败")));
    EXPECT_TRUE(hooks.toasts.isEmpty());
    // Taken after the failed attempt, so the comparison below concerns only the deletion that
    // succeeds.
    const QString signedUp = token();
    EXPECT_TRUE(runTask(api->cancelAccount(sandbox->lastCode(QStringLiteral("delete_account"), email))));
    EXPECT_NE(token(), signedUp);
    EXPECT_FALSE(token().isEmpty());
    EXPECT_FALSE(hooks.isLogin());
    // The deleted account gets the same message as a wrong password, not the "账号不存在" that a code
    // sign-in gives for an unknown address.
    EXPECT_FALSE(runTask(api->emailLogin(email, QStringLiteral("pw-1"))));
    EXPECT_EQ(api->lastLoginError(), QStringLiteral("账号或密码错误"));

    // A real account operation as the anonymous device: "未登录".
    hooks.toasts.clear();
    EXPECT_FALSE(runTask(api->updateUserProfile(QStringLiteral("nick"), std::nullopt)));
    EXPECT_EQ(hooks.toasts, QStringList{QStringLiteral("未登录")});
}

TEST_F(SandboxTest, MergedCallsShareOneRequest) {
    // Both calls have to start before either is waited for, because only calls that overlap are
    // merged.
    auto first = api->getConfig();
    auto second = api->getConfig();
    const auto a = runTask(std::move(first));
    const auto b = runTask(std::move(second));
    EXPECT_TRUE(a && b);
    EXPECT_EQ(sandbox->requests(QStringLiteral("v1/conf")).size(), 1u);

    const QString email = str(member()["email"]);
    const QString password = str(member()["password"]);
    auto one = api->emailLogin(email, password);
    auto same = api->emailLogin(email, password);
    auto other = api->emailLogin(email, QStringLiteral("another"));
    EXPECT_TRUE(runTask(std::move(one)));
    EXPECT_TRUE(runTask(std::move(same)));
    EXPECT_FALSE(runTask(std::move(other))); // other arguments: a request of its own
    // Three calls make two requests: the first two share one, and the different password needs its
    // own. The later call after completion brings the count to three.
    EXPECT_EQ(sandbox->requests(QStringLiteral("v1/auth/login")).size(), 2u);
    EXPECT_TRUE(runTask(api->emailLogin(email, password))); // after completion: a new request
    EXPECT_EQ(sandbox->requests(QStringLiteral("v1/auth/login")).size(), 3u);
}

TEST_F(SandboxTest, MalformedAnswersGiveTheDefaultAndALogLine) {
    ASSERT_TRUE(runTask(api->deviceLogin()));
    struct Case {
        Json answer;
        const char* logged;
    };
    // The rows follow the path of an answer: the first three fail as JSON or as an envelope, the
    // "corrupt" ones while the data is being decrypted, and the last one decrypts but has a field
    // of the wrong type.
    const Case cases[] = {
        {{{"rawBody", "<html>not json</html>"}}, "the answer is not JSON"},
        {{{"rawBody", R"({"code":"0","data":{}})"}}, "BaseModel.code"},
        {{{"rawBody", "[1,2]"}}, "expected an object"},
        {{{"data", Json::object()}, {"corrupt", "base64"}}, "结构不符合，不解密"},
        {{{"data", Json::object()}, {"corrupt", "short"}}, "Error 加密数据长度小于16字节"},
        {{{"data", Json::object()}, {"corrupt", "padding"}}, "Error 解密失败"},
        {{{"data", Json::object()}, {"corrupt", "utf8"}}, "Error 解密失败"},
        {{{"data", Json::object()}, {"corrupt", "json"}}, "Error 解密失败"},
        {{{"data", {{"conf", 5}}}}, "getConfig 网络请求失败"}, // a field of the wrong type
    };
    for (const Case& c : cases) {
        Json answer = c.answer;
        // The rows leave out the path because they all aim at the config request; it is added to a
        // copy here.
        answer["path"] = "v1/conf";
        sandbox->script(answer);
        // Created anew for each row so that only this row's lines count. Three rows expect the
        // same decryption message, and a line from an earlier one would otherwise satisfy the
        // later ones.
        LoggedErrors errors;
        EXPECT_FALSE(runTask(api->getConfig())) << answer.dump();
        EXPECT_TRUE(errors.contains(QString::fromUtf8(c.logged))) << answer.dump() << '\n'
                                                                  << errors.all().toStdString();
    }
    // The profile reader too: a wrong type gives none instead of a crash.
    sandbox->script(Json{{"path", "v1/profile"}, {"data", {{"user", {{"id", "seven"}}}}}});
    LoggedErrors errors;
    EXPECT_FALSE(runTask(api->getProfile()));
    EXPECT_TRUE(errors.contains(QStringLiteral("getProfile 网络请求失败")));
}

TEST_F(SandboxTest, AClientWithoutTheRunsCertificateDoesNotConnect) {
    AccountSettings untrusted = sandbox->accountSettings();
    // Everything else stays as in a working client, so the missing CA is the only reason left for
    // the connection to fail.
    untrusted.extraCaFile.clear();
    Client client = makeClient(untrusted, kTimeout);
    client.network->initClient(sandbox->baseUrls()[0]);
    QString failure;
    try {
        // Calls Network directly because the failure reaches the caller as an exception there,
        // with its message, while the API calls in these tests turn failures into a default
        // result.
        runTask(client.network->get(QStringLiteral("v1/ts")));
    } catch (const NetworkError& e) {
        failure = e.message().value_or(QString());
    }
    // The wording depends on the TLS library, so either word will do. If nothing is thrown,
    // failure stays empty and the check fails.
    EXPECT_TRUE(failure.contains(QStringLiteral("SSL"), Qt::CaseInsensitive) ||
                failure.contains(QStringLiteral("certificate"), Qt::CaseInsensitive))
        << failure.toStdString();
    // The hosts are all up, so a false result means that the selection also counts a failed
    // handshake as a host that does not answer.
    EXPECT_FALSE(runTask(client.network->initWithFallback(sandbox->baseUrls())));
    EXPECT_TRUE(sandbox->requests().empty()); // nothing got past the handshake
}
