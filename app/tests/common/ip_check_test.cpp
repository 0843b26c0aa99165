/*
 * Checks the lookup of the public address, which asks four services at the same time and takes the
 * first usable answer. Loopback servers play the services: some answer, some fail, and some accept
 * a connection and stay silent. The position of a URL in the source list decides which path is
 * asked and how the body is read, so the order of the lists matters. The outcomes kept apart are a
 * result, a success without data when no service helps or lookups are not allowed, and an error on
 * cancelling.
 */
#include "async/cancel_token.h"
#include "common/clock.h"
#include "common/request.h"
#include "support/loopback_http.h"
#include "support/task.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

using namespace std::chrono_literals;
using nuvora::test::CannedAnswer;
using nuvora::test::closedPort;
using nuvora::test::LoopbackHttpServer;
using nuvora::test::runTask;
using nuvora::test::spin;
using nuvora::test::spinUntil;

namespace nuvora {
namespace {

// A lookup service that takes requests and never answers; it counts the
// connections the client has closed.
class SilentSource final {
public:
    // Port 0 lets the system pick a free port, so several sources can run side by side; url()
    // reads the chosen one.
    SilentSource() {
        if (!_server.listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("cannot listen on 127.0.0.1");
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            // One newConnection signal may stand for several waiting connections, so the loop
            // takes them until none is left.
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                ++accepted;
                socket->setParent(&_server);
                // Reads and drops the request without answering, which leaves the client's lookup
                // pending.
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    ++closed;
                    socket->deleteLater();
                });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort())); }

    // Counts connections, not requests. The tests wait on it to know that a lookup is under way
    // before they move the clock or cancel.
    int accepted = 0;
    int closed = 0;

private:
    QTcpServer _server;
};

// The address of a service that fails without an answer, as nothing is meant to listen on the
// port.
QUrl refusing() {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
}

// A client whose four lookups go to `sources`, allowed to look up, on `clock`.
Request::Settings lookupsAt(QList<QUrl> sources, Clock* clock = nullptr) {
    Request::Settings settings;
    // Points the helper away from its usual address, so these tests do not depend on a running
    // helper.
    settings.helperBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:1"));
    settings.ipSources = std::move(sources);
    // Lookups need this gate to be present and to answer true; the last test covers both ways of
    // failing that.
    settings.canFetchIp = [] { return true; };
    settings.clock = clock;
    return settings;
}

// The delay decides who wins a race between services; with the default the answer goes out at
// once.
CannedAnswer json(const char* body, std::chrono::milliseconds delay = 0ms) {
    return CannedAnswer{200, body, {{"Content-Type", "application/json"}}, delay};
}

TEST(IpCheck, EachServiceIsAskedAtItsPathAndReadByItsOwnReader) {
    struct Case {
        QByteArray path;
        const char* body; // the service's own key for the country
    };
    // The index is the service's place in the source list. The last two share the path /json/ but
    // not the country key, so a body sent to the wrong one of them yields no result.
    const std::vector<Case> services = {
        {"/", R"({"ip":"203.0.113.1","country_code":"DE"})"},
        {"/geoip/", R"({"ip":"203.0.113.2","country_code":"FR"})"},
        {"/json/", R"({"ip":"203.0.113.3","country_code":"JP"})"},
        {"/json/", R"({"ip":"203.0.113.4","country":"NL"})"},
    };
    for (int answering = 0; answering < 4; ++answering) {
        SCOPED_TRACE(answering);
        std::vector<std::unique_ptr<LoopbackHttpServer>> servers;
        QList<QUrl> urls;
        for (int i = 0; i < 4; ++i) {
            servers.push_back(std::make_unique<LoopbackHttpServer>());
            // The others answer at once with a body of the wrong shape for their reader; the
            // winner waits a little, so every service has been asked before it wins.
            servers.back()->answer(services[i].path,
                                   i == answering ? json(services[i].body, 200ms) : json(R"({"ip":1})"));
            urls << servers.back()->url();
        }
        Request client(lookupsAt(urls));
        const Result<IpInfo> result = runTask(client.checkIp());
        ASSERT_TRUE(result.isSuccess());
        ASSERT_TRUE(result.data);
        EXPECT_EQ(result.data->ip, QStringLiteral("203.0.113.%1").arg(answering + 1));
        EXPECT_EQ(result.data->countryCode, (QStringList{"DE", "FR", "JP", "NL"}[answering]));
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(servers[i]->got(services[i].path)) << "service " << i;
    }
}

// The quick status 500 must not end the check: the second service answers 100 ms later and wins.
// The two silent ones would stay open, so their closed connections show that the client dropped
// them.
TEST(IpCheck, TheFirstSuccessWinsAndTheOthersAreStopped) {
    LoopbackHttpServer failing;
    failing.answer("/", CannedAnswer{500, "down", {}, 0ms});
    LoopbackHttpServer answering;
    answering.answer("/geoip/", json(R"({"ip":"198.51.100.7","country_code":"SE"})", 100ms));
    SilentSource third;
    SilentSource fourth;
    Request client(lookupsAt({failing.url(), answering.url(), third.url(), fourth.url()}));

    const Result<IpInfo> result = runTask(client.checkIp());

    ASSERT_TRUE(result.isSuccess());
    ASSERT_TRUE(result.data);
    EXPECT_EQ(result.data->ip, "198.51.100.7");
    EXPECT_EQ(result.data->countryCode, "SE");
    EXPECT_TRUE(failing.got("/"));
    EXPECT_TRUE(spinUntil([&] { return third.closed == 1 && fourth.closed == 1; }, 5s))
        << "the unanswered lookups were not closed";
}

// Four different failures: an error status whose body would be readable, a body that is not JSON,
// a refused connection, and a body with another service's key.
TEST(IpCheck, AllServicesFailingIsSuccessWithoutData) {
    LoopbackHttpServer errorStatus;
    errorStatus.answer("/", CannedAnswer{500, R"({"ip":"1.1.1.1","country_code":"AU"})", {}, 0ms});
    LoopbackHttpServer notJson;
    notJson.answer("/geoip/", json("<html>"));
    LoopbackHttpServer wrongKeys; // the fourth reader wants "country"
    wrongKeys.answer("/json/", json(R"({"ip":"1.1.1.1","country_code":"AU"})"));
    Request client(lookupsAt({errorStatus.url(), notJson.url(), refusing(), wrongKeys.url()}));

    const Result<IpInfo> result = runTask(client.checkIp());

    EXPECT_TRUE(result.isSuccess());
    EXPECT_FALSE(result.data);
    EXPECT_TRUE(errorStatus.got("/") && notJson.got("/geoip/") && wrongKeys.got("/json/"));
}

// Three sources are refused, so the check hangs on the silent one alone. The clock stands still
// until the test advances it, which makes the limit exact without waiting for it in real time.
TEST(IpCheck, AServiceSilentForTenSecondsCountsAsFailed) {
    ManualClock clock;
    SilentSource silent;
    Request client(lookupsAt({refusing(), refusing(), refusing(), silent.url()}, &clock));

    QCoro::Task<Result<IpInfo>> check = client.checkIp();
    // The connection must be in before the clock moves. Time advanced earlier could pass before
    // the lookup has started to count.
    ASSERT_TRUE(spinUntil([&] { return silent.accepted == 1; }, 5s));
    spin(100ms);
    // Stops one millisecond short of the limit, where the check must still be pending; the next 1
    // ms completes it.
    clock.advance(Request::ipLookupTimeout - 1ms);
    spin(50ms);
    EXPECT_FALSE(check.isReady()) << "gave up before the limit";
    clock.advance(1ms);
    const Result<IpInfo> result = runTask(std::move(check));

    EXPECT_TRUE(result.isSuccess());
    EXPECT_FALSE(result.data);
    EXPECT_TRUE(spinUntil([&] { return silent.closed == 1; }, 5s));
}

// Cancelling gives an error with a message, unlike four failed services, which give a success
// without data. A caller can tell the two apart.
TEST(IpCheck, CancellingIsTheErrorCancelled) {
    std::vector<std::unique_ptr<SilentSource>> sources;
    QList<QUrl> urls;
    for (int i = 0; i < 4; ++i) {
        sources.push_back(std::make_unique<SilentSource>());
        urls << sources.back()->url();
    }
    Request client(lookupsAt(urls));
    CancelToken token;

    QCoro::Task<Result<IpInfo>> check = client.checkIp(token);
    // Waits until each source holds exactly one connection, so the cancel meets four lookups in
    // flight and each of them has something to close.
    ASSERT_TRUE(
        spinUntil([&] { return std::ranges::all_of(sources, [](auto& s) { return s->accepted == 1; }); }));
    token.cancel();
    const Result<IpInfo> result = runTask(std::move(check));

    EXPECT_TRUE(result.isError());
    EXPECT_EQ(result.message, "cancelled");
    EXPECT_TRUE(
        spinUntil([&] { return std::ranges::all_of(sources, [](auto& s) { return s->closed == 1; }); }));
}

TEST(IpCheck, NothingIsAskedWhileLookupsAreNotAllowed) {
    LoopbackHttpServer server;
    server.answer("/", json(R"({"ip":"1.1.1.1","country_code":"AU"})"));
    // A missing gate counts as a refusal, the same as one that answers false.
    for (const bool hasGate : {false, true}) {
        SCOPED_TRACE(hasGate ? "gate answers false" : "no gate");
        Request::Settings settings = lookupsAt({server.url(), server.url(), server.url(), server.url()});
        settings.canFetchIp = hasGate ? std::function<bool()>([] { return false; }) : std::function<bool()>();
        Request client(std::move(settings));
        const Result<IpInfo> result = runTask(client.checkIp());
        EXPECT_TRUE(result.isSuccess());
        EXPECT_FALSE(result.data);
    }
    // Gives a stray request time to arrive; without the pause an empty request list would prove
    // little.
    spin(50ms);
    EXPECT_TRUE(server.requests().isEmpty());
}

} // namespace
} // namespace nuvora
