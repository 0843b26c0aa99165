// Run by hand: bench_clash [round trips]
// Prints the facade's request/reply round trip against a bare loopback line
// echo measured in the same run (goal: at most 2x), and the time from start to
// the engine's first accepted connection.
#include "clash/clash_core.h"
#include "clash/clash_message.h"
#include "common/app_identity.h"
#include "common/request.h"
#include "common/system.h"
#include "log/common_print.h"
#include "log/logger.h"
#include "support/task.h"

#include <QCoreApplication>
#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A line echo in a thread of its own, as bare as a peer gets.
class EchoServer {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
    // thread starts last, once the socket and the port it depends on are set.
    EchoServer() {
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    // The shutdown wakes a thread still blocked in accept. A thread already serving ends only when
    // its peer closes, so the client's socket must be gone before this join; echoRoundTrips
    // ensures that, as its socket is a local.
    ~EchoServer() {
        ::shutdown(_listener, SHUT_RDWR);
        ::close(_listener);
        _thread.join();
    }
    quint16 port() const { return _port; }

private:
    // Serves a single connection and then ends, so one server is good for one measurement.
    void serve() {
        const int fd = ::accept(_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        std::string buffer;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            buffer.append(chunk, size_t(n));
            // TCP keeps no line boundaries, so a read may hold part of a line or several. Each
            // complete line goes back with its newline and the rest waits: from "ab\ncd", "ab\n"
            // is sent and "cd" stays in the buffer.
            for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
                ::send(fd, buffer.data(), end + 1, MSG_NOSIGNAL);
                buffer.erase(0, end + 1);
            }
        }
        ::close(fd);
    }
    int _listener = -1;
    quint16 _port = 0;
    std::thread _thread;
};

QCoro::Task<double> echoRoundTrips(quint16 port, int count) {
    QTcpSocket socket;
    co_await qCoro(socket).connectToHost(QHostAddress::LocalHost, port);
    const QByteArray line = R"({"method":"getIsInit","data":null,"id":"getIsInit#1734567890123456abcdefgh"})"
                            "\n";
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        socket.write(line);
        // A reply may arrive in pieces, so this waits until a whole line is there. The next line
        // is written only after that, which keeps one request under way at a time.
        while (!socket.canReadLine())
            co_await qCoro(socket).waitForReadyRead(5000ms);
        socket.readLine();
    }
    // Nanoseconds over the count and 1000 give microseconds per trip: 100 ms for 5000 trips is 20
    // us.
    co_return double(timer.nsecsElapsed()) / count / 1000.0;
}

QCoro::Task<double> facadeRoundTrips(nuvora::ClashCore* core, int count) {
    co_await core->isInit(); // warm-up, and waits for the engine's connection
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i)
        co_await core->isInit();
    co_return double(timer.nsecsElapsed()) / count / 1000.0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (const auto problem = nuvora::setUpAppIdentity()) {
        std::fprintf(stderr, "%s\n", qPrintable(*problem));
        return 1;
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;

    // Nothing listens on port 1: no helper, the engine is started directly.
    nuvora::Request::Settings helper;
    helper.helperBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:1"));
    nuvora::Request noHelper(helper);
    nuvora::System noHelperSystem(nuvora::System::Settings{},
                                  {noHelper, nuvora::logger(), nuvora::commonPrint()});
    nuvora::ClashMessage messages;
    QElapsedTimer startTimer;
    // Started before the service is constructed, so the time its constructor takes is part of the
    // figure.
    startTimer.start();
    nuvora::ClashService service(
        nuvora::ClashService::Settings{QStringLiteral(NUVORA_BENCH_ENGINE_PATH)},
        {noHelper, noHelperSystem, nuvora::logger(), nuvora::commonPrint(), messages});
    // Negative means not connected yet; the check after the wait uses this to tell a connection
    // from the timeout.
    qint64 connectedAfter = -1;
    QObject::connect(&service, &nuvora::ClashService::engineConnected,
                     [&] { connectedAfter = startTimer.nsecsElapsed(); });
    {
        QEventLoop loop;
        QObject::connect(&service, &nuvora::ClashService::engineConnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(10s, &loop, &QEventLoop::quit);
        // Skipped when the connection has already been made, since its signal would not come again
        // to quit the loop and the full 10 s would pass.
        if (connectedAfter < 0)
            loop.exec();
    }
    if (connectedAfter < 0) {
        std::fprintf(stderr, "the engine did not connect\n");
        return 1;
    }
    nuvora::ClashCore core(service);

    EchoServer echo;
    // Both measurements run one after the other on this thread with the same count, so neither
    // disturbs the other and their averages can be compared.
    const double echoUs = nuvora::test::runTask(echoRoundTrips(echo.port(), count));
    const double facadeUs = nuvora::test::runTask(facadeRoundTrips(&core, count));
    std::printf("start to first accepted engine connection: %.2f ms\n", double(connectedAfter) / 1e6);
    std::printf("bare loopback line echo round trip: %.1f us\n", echoUs);
    std::printf("facade round trip (isInit, real engine): %.1f us\n", facadeUs);
    // For example, 30 us against an echo of 20 us prints 1.50x. The goal is only printed: a higher
    // ratio still returns 0.
    std::printf("ratio facade / echo: %.2fx (goal: at most 2x)\n", facadeUs / echoUs);
    return 0;
}
