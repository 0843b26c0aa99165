/*
 * Answers HTTP requests from a table of prepared replies over real loopback sockets. Bytes gather
 * in a buffer per connection until parseRequest finds a whole request, which is then recorded,
 * handed to the hook, looked up by path and answered after its delay. All of this is driven by
 * socket signals and timers, so the event loop of the server's thread must run for an answer to go
 * out.
 */
#include "loopback_http.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <stdexcept>

namespace nuvora::test {

namespace {

// Parses a complete request from the front of `buffer`; false while it is incomplete.
bool parseRequest(const QByteArray& buffer, ReceivedRequest& out) {
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    // Splitting at the line feed leaves a carriage return on each line, which the trimming below
    // takes off.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    out.method = start.value(0);
    out.path = start.value(1);
    out.headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            out.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // Without a length the body counts as empty, so a plain GET is complete at the blank line.
    // With the header end at 50 and a length of 10, 64 bytes are needed: 50, the 4 of the blank
    // line, and 10.
    const qsizetype length = out.headers.value("content-length", "0").toLongLong();
    if (buffer.size() < headerEnd + 4 + length)
        return false;
    out.body = buffer.mid(headerEnd + 4, length);
    return true;
}

QByteArray reasonOf(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer()
    : _server(this) {
    if (!_server.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("cannot listen on 127.0.0.1");
    connect(&_server, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is drained.
        while (QTcpSocket* socket = _server.nextPendingConnection())
            serve(socket);
    });
}

QUrl LoopbackHttpServer::url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path));
}

void LoopbackHttpServer::serve(QTcpSocket* socket) {
    socket->setParent(this);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        ReceivedRequest request;
        if (buffer->isEmpty() || !parseRequest(*buffer, request))
            return;
        buffer->clear();
        // Recorded before the hook runs, so the hook already finds this request in requests().
        _requests.append(request);
        if (onRequest)
            onRequest(request);
        // The query is cut off for the look-up: "/a?x=1" gets the answer set for "/a".
        const CannedAnswer answer =
            _answers.value(request.path.split('?').front(), CannedAnswer{404, "no such path", {}, {}});
        QByteArray text = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonOf(answer.status) +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                          QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n";
        for (const auto& [name, value] : answer.headers)
            text += name + ": " + value + "\r\n";
        text += "\r\n" + answer.body;
        QPointer<QTcpSocket> guard(socket);
        // With the socket as its context, the timer is dropped if the client hangs up and the
        // socket is deleted during the delay.
        QTimer::singleShot(answer.delay, socket, [guard, text] {
            if (!guard)
                return;
            guard->write(text);
            guard->disconnectFromHost();
        });
    });
}

bool LoopbackHttpServer::got(const QByteArray& path) const {
    for (const ReceivedRequest& request : _requests)
        if (request.path.split('?').front() == path)
            return true;
    return false;
}

quint16 closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // closed when `probe` goes
}

} // namespace nuvora::test
