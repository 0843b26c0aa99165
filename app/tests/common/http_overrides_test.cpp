/*
 * Checks how HTTP requests choose between a direct connection and the engine's local proxy. The
 * choice depends on a process-wide route source, which the tests replace with a record they can
 * change between requests. It is examined at three levels: the directive and log line for a URL,
 * the proxy factory installed on a network manager, and real downloads over loopback servers.
 * Because the source is global, the fixture installs it before each test and removes it
 * afterwards.
 */
#include "common/http_overrides.h"
#include "common/request.h"
#include "log/common_print.h"
#include "support/loopback_http.h"
#include "support/task.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkProxy>

#include <memory>
#include <optional>

using nuvora::test::CannedAnswer;
using nuvora::test::LoopbackHttpServer;
using nuvora::test::runTask;

namespace nuvora {
namespace {

// The global records as the route choice reads them, changed by the test as it goes.
struct FakeRoutes final : HttpRouteSource {
    // The value that turns up as the port in the expected "PROXY localhost:7890" directives, until
    // a test replaces it.
    int port = 7890;
    bool running = false;
    QString ua = QStringLiteral("Nuvora/test");
    int mixedPort() const override { return port; }
    bool isRunning() const override { return running; }
    QString userAgent() const override { return ua; }
};

// Installs `routes` for one test and takes them away again.
class RouteTest : public testing::Test {
protected:
    // The default initializer of routes runs before this body although it is declared further
    // down, so the pointer is already set here.
    RouteTest() { setHttpRouteSource(routes); }
    // The source outlives the fixture unless it is cleared, and a later test would then read this
    // test's records.
    ~RouteTest() override { setHttpRouteSource(nullptr); }

    std::shared_ptr<FakeRoutes> routes = std::make_shared<FakeRoutes>();
};

// One row of the route table. The flag installed tells whether a route source exists at all, and
// running is what that source reports; with no source, running has no effect.
struct ChoiceCase {
    const char* name;
    bool installed;
    bool running;
    const char* url;
    const char* directive;
    std::optional<QString> logLine; // none: nothing is written
};

TEST_F(RouteTest, ChoosesTheRouteFromTheRecordsOfTheMoment) {
    const std::vector<ChoiceCase> cases = {
        {"nothing installed", false, true, "https://api.example.com/v1/ts", "DIRECT",
         QStringLiteral("[APP] find https://api.example.com:443 proxy:false")},
        {"engine stopped", true, false, "https://api.example.com/v1/ts", "DIRECT",
         QStringLiteral("[APP] find https://api.example.com:443 proxy:false")},
        {"engine running", true, true, "https://api.example.com/v1/ts?token=secret", "PROXY localhost:7890",
         QStringLiteral("[APP] find https://api.example.com:443 proxy:true")},
        {"the helper on 127.0.0.1", true, true, "http://127.0.0.1:47890/ping", "DIRECT", std::nullopt},
        {"127.0.0.1 while stopped", true, false, "http://127.0.0.1/x", "DIRECT", std::nullopt},
        {"localhost is proxied", true, true, "http://localhost:8080/sub", "PROXY localhost:7890",
         QStringLiteral("[APP] find http://localhost:8080 proxy:true")},
        {"other loopback forms are proxied", true, true, "http://[::1]/a", "PROXY localhost:7890",
         QStringLiteral("[APP] find http://[::1]:80 proxy:true")},
        {"127.0.0.2 is proxied", true, true, "http://127.0.0.2:81/a", "PROXY localhost:7890",
         QStringLiteral("[APP] find http://127.0.0.2:81 proxy:true")},
        {"user info stays out of the log", true, true, "http://me:pw@h/a?k=v#f", "PROXY localhost:7890",
         QStringLiteral("[APP] find http://h:80 proxy:true")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each row, since the row before may have removed the source.
        setHttpRouteSource(c.installed ? routes : nullptr);
        routes->running = c.running;
        CommonPrint print;
        QStringList lines;
        print.setSink([&](const QString& line) { lines << line; });
        EXPECT_EQ(BrambletHttpOverrides::handleFindProxy(QUrl(QString::fromUtf8(c.url)), print), c.directive);
        // Compares the whole list, so a second line fails a row as surely as a missing one.
        EXPECT_EQ(lines, c.logLine ? QStringList{*c.logLine} : QStringList{});
    }
}

// The factory has to be asked through a query that carries a URL; the same host and port in a
// socket query give NoProxy even while the engine runs.
TEST_F(RouteTest, TheManagersFactoryAnswersForUrlRequestsOnly) {
    routes->running = true;
    QNetworkAccessManager manager;
    BrambletHttpOverrides::install(manager);
    QNetworkProxyFactory* factory = manager.proxyFactory();
    ASSERT_NE(factory, nullptr);

    const auto proxied =
        factory->queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("http://localhost:81/"))));
    ASSERT_EQ(proxied.size(), 1);
    EXPECT_EQ(proxied.front().type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(proxied.front().hostName(), QStringLiteral("localhost"));
    EXPECT_EQ(proxied.front().port(), 7890);

    const auto direct = factory->queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("http://127.0.0.1:81/"))));
    ASSERT_EQ(direct.size(), 1);
    EXPECT_EQ(direct.front().type(), QNetworkProxy::NoProxy);

    // A socket's query has no URL: whoever asks with one gets no route through the engine.
    const auto socket = factory->queryProxy(QNetworkProxyQuery(QStringLiteral("localhost"), 81));
    ASSERT_EQ(socket.size(), 1);
    EXPECT_EQ(socket.front().type(), QNetworkProxy::NoProxy);

    // Process-wide nothing proxies: not this factory, and not the system's settings, which may
    // point at the engine itself.
    EXPECT_FALSE(QNetworkProxyFactory::usesSystemConfiguration());
    for (const QNetworkProxyQuery& query :
         {QNetworkProxyQuery(QUrl(QStringLiteral("http://api.example.com/"))),
          QNetworkProxyQuery(QStringLiteral("api.example.com"), 443)}) {
        // Asks the application-wide lookup instead of the manager's factory, once with a URL and
        // once as a socket. Installing on one manager must leave both without a proxy, even with
        // the routes set to running.
        const auto global = QNetworkProxyFactory::proxyForQuery(query);
        ASSERT_EQ(global.size(), 1);
        EXPECT_EQ(global.front().type(), QNetworkProxy::NoProxy);
    }
}

// A download's route and user agent follow the records at each request.
TEST_F(RouteTest, DownloadsReadTheRecordsForEveryRequest) {
    LoopbackHttpServer origin;
    origin.answer("/sub", CannedAnswer{200, "direct", {}, {}});
    // Stands in for the engine's mixed port: a proxy sees the whole URL in the request line.
    LoopbackHttpServer proxy;
    // Names the origin as localhost because that form is open to proxying. The same server reached
    // by origin.url() shows the direct case.
    const QUrl viaLocalhost(QStringLiteral("http://localhost:%1/sub").arg(origin.port()));
    // The canned answer is filed under the full encoded URL, as a proxy is asked for it, not under
    // "/sub".
    proxy.answer(viaLocalhost.toEncoded(), CannedAnswer{200, "proxied", {}, {}});
    routes->port = proxy.port();
    // One client serves all the steps below, so a route or user agent remembered from an earlier
    // request would show up as a wrong body or header.
    Request client{Request::Settings{}};
    const auto download = [&](const QUrl& url) { return runTask(client.getFileResponseForUrl(url)).body; };

    setHttpRouteSource(nullptr);
    EXPECT_EQ(download(origin.url("/sub")), "direct");
    // With no source installed there is no user agent to read, and the default one is sent.
    EXPECT_EQ(origin.requests().back().headers.value("user-agent"), defaultUserAgent().toUtf8());

    setHttpRouteSource(routes);
    routes->ua = QStringLiteral("first/1");
    EXPECT_EQ(download(viaLocalhost), "direct"); // stopped: straight to the origin
    EXPECT_EQ(origin.requests().back().headers.value("user-agent"), "first/1");

    routes->running = true;
    routes->ua = QStringLiteral("second/2");
    EXPECT_EQ(download(viaLocalhost), "proxied");
    // The body "proxied" can come from the second server alone; its count of one also shows that
    // the two earlier downloads passed it by.
    ASSERT_EQ(proxy.requests().size(), 1);
    EXPECT_EQ(proxy.requests().back().headers.value("user-agent"), "second/2");
    EXPECT_EQ(download(origin.url("/sub")), "direct"); // 127.0.0.1 never goes through the engine
    EXPECT_EQ(proxy.requests().size(), 1);
    // Three requests reached the origin: one without a source, one while stopped, and the last to
    // 127.0.0.1. The proxied one did not.
    EXPECT_EQ(origin.requests().size(), 3);
}

} // namespace
} // namespace nuvora
