/*
 * Answers HTTP requests over loopback from a table keyed by path, and records what was asked.
 * Bytes collect per socket until the header and the announced body are complete; the request is
 * then recorded, handed to the callback, and answered from a timer after the set delay. Everything
 * runs on the event loop of the thread that owns the object, so a test must keep that loop turning
 * to get answers.
 */
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <map>
#include <vector>

namespace nuvora::test {

// A small stand-in for the helper service on an ephemeral loopback port: plain
// HTTP/1.1, one request per connection, answers set per path.
class FakeHelper final : public QObject {
public:
    struct Answer {
        int status = 200;
        QByteArray body;
        int delayMs = 0;
    };
    struct Received {
        QByteArray method;
        QByteArray path;
        QByteArray body;
    };

    FakeHelper() {
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        });
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }
    void answer(const QByteArray& path, Answer answer) { _answers[path] = std::move(answer); }
    const std::vector<Received>& received() const { return _received; }
    bool got(const QByteArray& path) const {
        for (const Received& r : _received)
            if (r.path == path)
                return true;
        return false;
    }
    // Runs when a request arrives, before it is answered.
    std::function<void(const Received&)> onRequest;

private:
    void read(QTcpSocket* socket) {
        // A request may arrive in several pieces, so each socket keeps its bytes here between
        // readyRead signals.
        QByteArray& buffer = _buffers[socket];
        buffer += socket->readAll();
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        const QByteArray head = buffer.left(headerEnd);
        qsizetype length = 0;
        // Splitting at the line feed leaves a carriage return on the line, which trimmed()
        // removes. The name with its colon is 15 characters long. Without this header the length
        // stays 0 and the request ends at the blank line.
        for (const QByteArray& line : head.split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        if (buffer.size() < headerEnd + 4 + length)
            return;
        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
        Received request{requestLine.value(0), requestLine.value(1), buffer.mid(headerEnd + 4, length)};
        _buffers.erase(socket);
        _received.push_back(request);
        if (onRequest)
            onRequest(request);
        // Looked up after the callback, so the callback can still set the answer for the request
        // at hand.
        const Answer answer = _answers.count(request.path) ? _answers[request.path] : Answer{404, "no route"};
        // The client may hang up during the delay; the guarded pointer then turns null and nothing
        // is written.
        QPointer<QTcpSocket> target(socket);
        QTimer::singleShot(answer.delayMs, this, [target, answer] {
            if (!target)
                return;
            target->write(
                "HTTP/1.1 " + QByteArray::number(answer.status) +
                " X\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                QByteArray::number(answer.body.size()) + "\r\n\r\n" + answer.body);
            target->disconnectFromHost();
        });
    }

    QTcpServer _server;
    std::map<QByteArray, Answer> _answers;
    std::map<QTcpSocket*, QByteArray> _buffers;
    std::vector<Received> _received;
};

} // namespace nuvora::test
