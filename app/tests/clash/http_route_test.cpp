/*
 * Checks which HTTP requests are sent through the running engine's mixed port and which go
 * straight to their server. A fake route source gives the client the port, the running flag and
 * the user agent, while a listener records the connections the engine reports. Two local origins,
 * one plain and one with TLS, show that the content arrives either way, so the recorded
 * connections are what tells the routes apart. The fixture starts the engine, loads a config with
 * the mixed port and opens the listener before a test body runs. Route source and listener are
 * registered outside the fixture and are taken back in TearDown.
 */
#include "engine_fixture.h"

#include "common/http_overrides.h"
#include "support/loopback_http.h"

#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>

namespace nuvora::test {
namespace {

// The global records as the route choice reads them.
struct FakeRoutes final : HttpRouteSource {
    // Port and running flag are separate, so a test can have a listening engine that still counts
    // as stopped.
    int port = 0;
    bool running = false;
    QString ua = QStringLiteral("Nuvora/v9 test-agent");
    int mixedPort() const override { return port; }
    bool isRunning() const override { return running; }
    QString userAgent() const override { return ua; }
};

// The connections the engine pushes, in order.
class ConnectionRecorder final : public AppMessageListener {
public:
    void onLog(const Log&) override {}
    void onDelay(const Delay&) override {}
    void onRequest(const TrackerInfo& connection) override { connections.push_back(connection); }
    void onLoaded(const QString&) override {}
    std::vector<TrackerInfo> connections;
};

// An HTTPS origin on 127.0.0.1 with a self-signed certificate for "localhost", made by the openssl
// program for this test: one answer per connection.
class TlsOrigin final {
public:
    TlsOrigin() {
        const QString dir = TempEnv::current()->root();
        QProcess openssl;
        // Makes a key and a certificate valid for one day. The key is written without a passphrase
        // so that it can be loaded below with none, and the subjectAltName is what host name
        // checking compares with "localhost".
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-days", "1",
                       "-keyout", dir + "/tls.key", "-out", dir + "/tls.pem"});
        // A constructor cannot use the fatal test assertions, so a failed set-up is thrown and
        // fails the test that way.
        if (!openssl.waitForFinished(20000) || openssl.exitCode() != 0)
            throw std::runtime_error("openssl could not make a certificate: " +
                                     openssl.readAllStandardError().toStdString());
        certificates = QSslCertificate::fromPath(dir + "/tls.pem");
        QFile keyFile(dir + "/tls.key");
        keyFile.open(QIODevice::ReadOnly);
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificateChain(certificates);
        config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
        _server.setSslConfiguration(config);
        if (!_server.listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("cannot listen on 127.0.0.1");
        // This signal comes once a socket is in the pending queue. A TLS server queues it after
        // the handshake, so a socket taken here is ready for encrypted reads and writes.
        QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, &_server, [this] {
            while (auto* socket = qobject_cast<QSslSocket*>(_server.nextPendingConnection())) {
                socket->setParent(&_server);
                QObject::connect(socket, &QSslSocket::readyRead, socket, [socket] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    // The length of 6 matches "secure", and the connection is closed after it, so
                    // each download needs a new one.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure");
                    socket->disconnectFromHost();
                });
                // Frees the socket when its connection ends instead of keeping it until the server
                // is destroyed.
                QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return _server.serverPort(); }

    QList<QSslCertificate> certificates;

private:
    QSslServer _server;
};

// Trusts `certificates` besides the system's for one test; TLS errors are never ignored.
class TrustedForTest final {
public:
    // The old default is saved first and put back by the destructor, so the extra authority does
    // not reach later tests. The object has to live for as long as the requests that rely on it.
    explicit TrustedForTest(const QList<QSslCertificate>& certificates)
        : _before(QSslConfiguration::defaultConfiguration()) {
        QSslConfiguration config = _before;
        config.addCaCertificates(certificates);
        QSslConfiguration::setDefaultConfiguration(config);
    }
    ~TrustedForTest() { QSslConfiguration::setDefaultConfiguration(_before); }
    TrustedForTest(const TrustedForTest&) = delete;
    TrustedForTest& operator=(const TrustedForTest&) = delete;

private:
    QSslConfiguration _before;
};

// The real engine with its mixed port open, and a local origin it may reach.
class HttpRouteTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        origin.answer("/sub", CannedAnswer{200, "profile", {}, {}});
        origin.answer("/raw", CannedAnswer{200, "raw", {}, {}});
        // Route source and recorder are in place before the engine starts, so no pushed connection
        // can be missed.
        setHttpRouteSource(routes);
        messages.addListener(&recorder);
        service = startService();
        ASSERT_TRUE(waitConnected(*service));
        // The same number goes to the route source and into the engine's config; if they differed,
        // the client would be sent to a port the engine does not serve.
        routes->port = closedPort();
        SetupParams setup;
        // The single rule sends all traffic out directly, so the engine reaches the origins
        // without any proxy.
        setup.config = Json::parse(R"({"proxies": [], "proxy-groups": [], "rule": ["MATCH,DIRECT"]})");
        setup.config["mixed-port"] = routes->port;
        ASSERT_EQ(runTask(service->setupConfig(setup)), QString());
        ASSERT_TRUE(runTask(service->startListener()));
    }
    void TearDown() override {
        messages.removeListener(&recorder);
        setHttpRouteSource(nullptr);
    }

    QByteArray download(const QUrl& url) {
        // A request error becomes a test failure with an empty body, which lets the test go on to
        // its other checks.
        try {
            return runTask(client.getFileResponseForUrl(url)).body;
        } catch (const RequestError& e) {
            ADD_FAILURE() << e.what();
            return {};
        }
    }

    LoopbackHttpServer origin;
    TlsOrigin tlsOrigin;
    // The engine refuses this machine's loopback to its clients but for the origins' ports.
    EnvVar loopback{"NUVORA_ENGINE_FAULT_LOOPBACK_PORTS",
                    QByteArray::number(origin.port()) + ',' + QByteArray::number(tlsOrigin.port())};
    std::shared_ptr<FakeRoutes> routes = std::make_shared<FakeRoutes>();
    // Declared before the service, so it is destroyed after it.
    ConnectionRecorder recorder;
    std::unique_ptr<ClashService> service;
    Request client{Request::Settings{}};
};

TEST_F(HttpRouteTest, OnlyUrlRequestsToOtherHostsThan127001GoThroughTheRunningEngine) {
    const QUrl viaLocalhost(QStringLiteral("http://localhost:%1/sub").arg(origin.port()));

    // Stopped: nothing goes through the engine, even though it listens.
    EXPECT_EQ(download(viaLocalhost), "profile");

    routes->running = true;
    EXPECT_EQ(download(origin.url("/sub")), "profile");
    // A raw socket to "localhost" chooses no route at all.
    QTcpSocket raw;
    raw.connectToHost(QStringLiteral("localhost"), origin.port());
    // Written before the connection is up; the socket buffers the bytes and sends them once
    // connected.
    raw.write("GET /raw HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QByteArray rawAnswer;
    EXPECT_TRUE(spinUntil([&] {
        rawAnswer += raw.readAll();
        return rawAnswer.endsWith("raw");
    })) << rawAnswer.toStdString();
    EXPECT_EQ(download(viaLocalhost), "profile");
    EXPECT_EQ(origin.requests().back().headers.value("user-agent"), routes->ua.toUtf8());

    // Pushes arrive in the order the connections were made: one from an earlier request
    // would have come before this one.
    ASSERT_TRUE(spinUntil([&] { return !recorder.connections.empty(); })) << print.all().toStdString();
    ASSERT_EQ(recorder.connections.size(), 1u);
    EXPECT_EQ(recorder.connections.front().metadata.host, QStringLiteral("localhost"));
    EXPECT_EQ(recorder.connections.front().metadata.destinationPort, QString::number(origin.port()));
    EXPECT_EQ(origin.requests().size(), 4);
}

// https goes through the engine as a tunnel, the certificate checked as always.
TEST_F(HttpRouteTest, HttpsToLocalhostIsTunnelledThroughTheRunningEngine) {
    // Has to come before the download: the self-signed certificate is otherwise unknown and the
    // handshake fails.
    TrustedForTest trusted(tlsOrigin.certificates);
    routes->running = true;
    EXPECT_EQ(download(QUrl(QStringLiteral("https://localhost:%1/sub").arg(tlsOrigin.port()))), "secure");
    ASSERT_TRUE(spinUntil([&] { return !recorder.connections.empty(); })) << print.all().toStdString();
    EXPECT_EQ(recorder.connections.front().metadata.host, QStringLiteral("localhost"));
    EXPECT_EQ(recorder.connections.front().metadata.destinationPort, QString::number(tlsOrigin.port()));
}

} // namespace
} // namespace nuvora::test
