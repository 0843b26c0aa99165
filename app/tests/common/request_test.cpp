/*
 * Runs the real HTTP client against loopback servers that give canned answers, then checks both
 * the returned result and the requests the server recorded. HelperRoutes covers the ping, start
 * and stop calls, which report every failure tested here as false. Downloads covers fetching a
 * URL, where failures arrive as a thrown RequestError. Each fixture owns its server and client, so
 * recorded requests never carry over from one test to the next.
 */
#include "common/app_path.h"
#include "common/request.h"
#include "enum/enums.h"
#include "support/loopback_http.h"
#include "support/task.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QNetworkProxy>

using namespace std::chrono_literals;
using nuvora::test::CannedAnswer;
using nuvora::test::LoopbackHttpServer;
using nuvora::test::runTask;

namespace nuvora {
namespace {

const QString digest = QStringLiteral("8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4");

// A client of the helper routes at `base`, expecting `reply` from the ping.
Request::Settings helperAt(const QUrl& base, const QString& reply = digest) {
    // The core path is filled in because the start call sends it in its body. The expected reply
    // is part of the settings, so testing another one takes another client.
    Request::Settings settings;
    settings.helperBaseUrl = base;
    settings.expectedHelperReply = reply;
    settings.corePath = appPath().corePath();
    return settings;
}

// A small test helper on its own port, with a client pointed at it.
class HelperRoutes : public testing::Test {
protected:
    bool ping() { return runTask(client.pingHelper()); }

    // The server must be declared before the client: members are initialised in this order, and
    // the client's initialiser asks the server for its URL.
    LoopbackHttpServer server;
    Request client{helperAt(server.url())};
};

// One ping: `status` and `body` are what the server answers, `setting` is the reply the client was
// told to expect, and `running` is the verdict.
struct PingCase {
    const char* name;
    int status;
    QString body;
    QString setting;
    bool running;
};

TEST_F(HelperRoutes, PingCountsOnlyTheExpectedReply) {
    // The body has to equal the setting exactly, so one trailing line feed is enough to fail. An
    // empty setting matches nothing, not even an empty body, otherwise a client without a digest
    // would accept a blank answer.
    const std::vector<PingCase> cases = {
        {"matching digest", 200, digest, digest, true},
        {"empty answer", 200, "", digest, false},
        {"other digest", 200, QString(digest).replace('8', '9'), digest, false},
        {"digest with a line feed", 200, digest + '\n', digest, false},
        {"matching digest, error status", 500, digest, digest, false},
        {"setting empty, helper answers a digest", 200, digest, QString(), false},
        {"setting empty, helper answers empty", 200, "", QString(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request caseClient(helperAt(server.url(), c.setting));
        server.answer("/ping", CannedAnswer{c.status, c.body.toUtf8(), {}, {}});
        EXPECT_EQ(runTask(caseClient.pingHelper()), c.running);
    }
    // Every case reaches the server, including those with an empty setting, so the verdict comes
    // from the answer and not from skipping the request. The fatal assertion also protects the
    // front() call below.
    ASSERT_EQ(server.requests().size(), qsizetype(cases.size()));
    const auto& sent = server.requests().front();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.headers.value("user-agent"), Request::helperUserAgent);
}

TEST_F(HelperRoutes, StartSendsTheEnginePathAndArgumentAsJson) {
    server.answer("/start", CannedAnswer{200, "", {}, {}});
    EXPECT_TRUE(runTask(client.startCoreByHelper("40123")));

    ASSERT_EQ(server.requests().size(), 1);
    const auto& sent = server.requests().front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.headers.value("content-type"), "application/json");
    EXPECT_EQ(sent.headers.value("user-agent"), Request::helperUserAgent);
    const Json expected = {{"path", appPath().corePath().toStdString()}, {"arg", "40123"}};
    // The body is compared as text, so it has to match the output of dump() in key order and
    // spacing too.
    EXPECT_EQ(sent.body.toStdString(), expected.dump());
}

TEST_F(HelperRoutes, OnlyAnEmptySuccessAnswerStartsOrStops) {
    // A refusal arrives with status 200 and an explanation in the body, which is why the status
    // alone cannot decide success.
    const QByteArray refusal =
        "The SHA256 hash of the program requesting execution is: 00. The helper program "
        "only allows execution of applications with the SHA256 hash: 11.";
    struct Case {
        int status;
        QByteArray body;
        bool success;
    };
    // Only status 200 with an empty body succeeds. Even 204, which is a success status in HTTP and
    // has no body, counts as a failure.
    for (const Case& c : {Case{200, "", true}, Case{200, refusal, false}, Case{204, "", false},
                          Case{500, "", false}, Case{404, "", false}}) {
        SCOPED_TRACE(c.status);
        server.answer("/start", CannedAnswer{c.status, c.body, {}, {}});
        server.answer("/stop", CannedAnswer{c.status, c.body, {}, {}});
        EXPECT_EQ(runTask(client.startCoreByHelper("1")), c.success);
        EXPECT_EQ(runTask(client.stopCoreByHelper()), c.success);
    }
    // Each pass sends /start and then /stop, so index 1 is the stop request of the first pass.
    const auto& stop = server.requests().at(1);
    EXPECT_EQ(stop.method, "POST");
    EXPECT_EQ(stop.path, "/stop");
    EXPECT_TRUE(stop.body.isEmpty());
}

TEST_F(HelperRoutes, RedirectIsNoAnswer) {
    server.answer("/ping", CannedAnswer{302, "", {{"Location", server.url("/elsewhere").toEncoded()}}, {}});
    server.answer("/elsewhere", CannedAnswer{200, digest.toUtf8(), {}, {}});
    EXPECT_FALSE(ping());
    // A single recorded request proves that the redirect was not followed, although /elsewhere
    // would have given the matching digest.
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(HelperRoutes, SlowHelperCountsAsAbsentAfterTwoSeconds) {
    // The answer is correct but comes after 3500 ms, so only the client's own time limit can make
    // the ping fail.
    server.answer("/ping", CannedAnswer{200, digest.toUtf8(), {}, 3500ms});
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(ping());
    // The lower bound leaves 100 ms of slack below two seconds for timer inaccuracy. The upper
    // bound stays under the 3500 ms delay, which shows that the client gave up before the answer
    // came.
    EXPECT_GE(clock.elapsed(), 1900);
    EXPECT_LT(clock.elapsed(), 3000);
}

TEST_F(HelperRoutes, AbsentHelperIsFalseEverywhere) {
    Request absent(helperAt(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(test::closedPort()))));
    EXPECT_FALSE(runTask(absent.pingHelper()));
    EXPECT_FALSE(runTask(absent.startCoreByHelper("1")));
    EXPECT_FALSE(runTask(absent.stopCoreByHelper()));
}

// Downloads against the same kind of local server.
class Downloads : public testing::Test {
protected:
    FileResponse download(const QUrl& url) { return runTask(client.getFileResponseForUrl(url)); }
    // Returns the error a download throws so that the caller can inspect it. If nothing is thrown,
    // the test is marked as failed and a placeholder error is returned, because the function still
    // has to return something.
    RequestError downloadError(const QUrl& url) {
        try {
            download(url);
        } catch (const RequestError& e) {
            return e;
        }
        ADD_FAILURE() << "no error for " << url.toString().toStdString();
        return RequestError("none");
    }

    LoopbackHttpServer server;
    Request client{Request::Settings{}};
};

TEST_F(Downloads, ReturnsTheRawBytesAndHeaders) {
    // The explicit length is needed because the text holds a zero byte, where a length taken from
    // the C string would stop. The visible text is 15 bytes, and the sixteenth is the literal's
    // terminating zero.
    const QByteArray bytes("proxies:\0\xff\xfe end", 16);
    server.answer("/sub", CannedAnswer{200,
                                       bytes,
                                       {{"Content-Disposition", "attachment; filename=\"work.yaml\""},
                                        {"Subscription-Userinfo", "upload=1; download=2"}},
                                       {}});
    // The answer is registered for "/sub" but requested with a query, so the server's lookup goes
    // by the path while its record keeps the query.
    const FileResponse response = download(server.url("/sub?token=abc"));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, bytes);
    // The server sends the name as "Content-Disposition", so this lookup also shows that header
    // names are matched without regard to case.
    EXPECT_EQ(response.header("content-disposition"), "attachment; filename=\"work.yaml\"");
    EXPECT_EQ(response.header("subscription-userinfo"), "upload=1; download=2");
    EXPECT_EQ(response.header("x-missing"), std::nullopt);

    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().front().method, "GET");
    EXPECT_EQ(server.requests().front().path, "/sub?token=abc");
    EXPECT_EQ(server.requests().front().headers.value("user-agent"), defaultUserAgent().toUtf8());
    EXPECT_TRUE(defaultUserAgent().startsWith("Nuvora/v"));
    EXPECT_TRUE(defaultUserAgent().endsWith(" clash-verge Platform/linux"));
}

TEST_F(Downloads, FollowsRedirects) {
    server.answer("/old", CannedAnswer{302, "", {{"Location", server.url("/new").toEncoded()}}, {}});
    server.answer("/new", CannedAnswer{200, "moved", {}, {}});
    const FileResponse response = download(server.url("/old"));
    EXPECT_EQ(response.body, "moved");
    // The response reports the address that finally answered, not the one that was asked for.
    EXPECT_EQ(response.url, server.url("/new"));
}

TEST_F(Downloads, RefusesOtherSchemesBeforeSending) {
    // The refused addresses that name a port use the live server's, so a request sent by mistake
    // could show up in its record.
    const QString port = QString::number(server.port());
    for (const QString& address : {"ftp://127.0.0.1:" + port + "/sub", QStringLiteral("file:///etc/passwd"),
                                   QStringLiteral("data:text/plain,proxies"), "127.0.0.1:" + port + "/sub",
                                   QStringLiteral("http:///sub"), QString()}) {
        SCOPED_TRACE(address.toStdString());
        const RequestError error = downloadError(QUrl(address));
        EXPECT_TRUE(error.message().contains("only http and https")) << error.what();
        // Status 0 marks an error that happened without any HTTP answer.
        EXPECT_EQ(error.statusCode(), 0);
    }
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(Downloads, SurfacesHttpAndNetworkErrors) {
    for (int status : {404, 500}) {
        SCOPED_TRACE(status);
        server.answer("/sub", CannedAnswer{status, "nope", {}, {}});
        const RequestError error = downloadError(server.url("/sub?token=secret"));
        EXPECT_EQ(error.statusCode(), status);
        EXPECT_TRUE(error.message().contains(QString::number(status))) << error.what();
        // The query can carry a token, so the error text must not repeat it.
        EXPECT_FALSE(error.message().contains("secret")) << error.what();
    }
    // https is a download scheme: this fails at connecting, not at the scheme check.
    const RequestError refused =
        downloadError(QUrl(QStringLiteral("https://127.0.0.1:%1/sub").arg(test::closedPort())));
    EXPECT_EQ(refused.statusCode(), 0);
    EXPECT_TRUE(refused.message().startsWith("the download failed")) << refused.what();
}

// Neither the helper nor a download goes through an application-wide proxy for now.
TEST_F(HelperRoutes, HelperAndDownloadsGoDirect) {
    // The proxy points at a closed port, so a request that went through it would fail. The setting
    // is global to the process and would affect later tests if it stayed.
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), test::closedPort()));
    server.answer("/ping", CannedAnswer{200, digest.toUtf8(), {}, {}});
    server.answer("/sub", CannedAnswer{200, "bytes", {}, {}});
    const bool running = ping();
    QByteArray body;
    // The exception is caught here so that the line resetting the proxy is always reached. For the
    // same reason the results are only stored now and checked after the reset.
    try {
        body = runTask(client.getFileResponseForUrl(server.url("/sub"))).body;
    } catch (const RequestError& e) {
        ADD_FAILURE() << e.what();
    }
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    EXPECT_TRUE(running);
    EXPECT_EQ(body, "bytes");
}

} // namespace
} // namespace nuvora
