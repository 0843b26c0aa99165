#include "common/http_overrides.h"
#include "network_test_support.h"

using namespace nuvora;
using namespace nuvora::test;

namespace {

// The global records as the route choice reads them.
struct FakeRoutes final : HttpRouteSource {
    int port = 0;
    bool running = false;
    int mixedPort() const override { return port; }
    bool isRunning() const override { return running; }
    QString userAgent() const override { return QStringLiteral("Nuvora/test"); }
};

class HttpRouteTest : public NetworkFixture {
protected:
    HttpRouteTest() { setHttpRouteSource(routes); }
    ~HttpRouteTest() override { setHttpRouteSource(nullptr); }

    std::shared_ptr<FakeRoutes> routes = std::make_shared<FakeRoutes>();
};

// Both clients of the account transport take the route of each request from the records.
TEST_F(HttpRouteTest, AccountAndImageRequestsGoThroughTheEngineOnlyWhileItRuns) {
    const QString origin = QStringLiteral("http://localhost:%1").arg(server.port());
    server.answer("/api/v1/ts", {200, envelope(0, Json{{"timestamp", now}})});
    server.answer("/logo.png", {200, "direct image"});
    // Stands in for the engine's mixed port: a proxy sees the whole URL in the request line.
    LoopbackHttpServer proxy;
    proxy.answer((origin + "/api/v1/ts").toUtf8(), {200, envelope(0, Json{{"timestamp", now}})});
    proxy.answer((origin + "/logo.png").toUtf8(), {200, "proxied image"});
    routes->port = proxy.port();
    Network client(Network::Settings{}, network->context());
    client.initClient(QUrl(origin + "/api/"));

    EXPECT_TRUE(runTask(client.checkConnectivity()));
    EXPECT_EQ(runTask(client.getImageBytes(origin + "/logo.png")), QByteArray("direct image"));
    EXPECT_TRUE(proxy.requests().isEmpty());

    routes->running = true;
    EXPECT_TRUE(runTask(client.checkConnectivity()));
    EXPECT_EQ(runTask(client.getImageBytes(origin + "/logo.png")), QByteArray("proxied image"));
    EXPECT_EQ(proxy.requests().size(), 2);
    // The fixture's own client talks to 127.0.0.1: direct even now.
    EXPECT_TRUE(runTask(network->checkConnectivity()));
    EXPECT_EQ(proxy.requests().size(), 2);
    EXPECT_EQ(server.requests().size(), 3);
}

} // namespace
