#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTcpServer>
#include <QUrl>

#include <chrono>
#include <functional>

namespace nuvora::test {

// One request as the server read it. Header names are lower-case.
struct ReceivedRequest {
    QByteArray method;
    QByteArray path;
    QHash<QByteArray, QByteArray> headers;
    QByteArray body;
};

struct CannedAnswer {
    int status = 200;
    QByteArray body{};
    QList<QPair<QByteArray, QByteArray>> headers{};
    std::chrono::milliseconds delay{0}; // before the answer is written
};

// A small HTTP/1.1 server on 127.0.0.1 (an ephemeral port) on the test's event loop
// (or, moved, on a thread of its own): it records each request and answers it with
// the answer set for its path without the query (404 else), one request per
// connection.
class LoopbackHttpServer final : public QObject {
public:
    LoopbackHttpServer();

    quint16 port() const { return _server.serverPort(); }
    QUrl url(const QString& path = {}) const;
    void answer(const QByteArray& path, CannedAnswer answer) { _answers.insert(path, std::move(answer)); }
    const QList<ReceivedRequest>& requests() const { return _requests; }
    // Whether a request for `path` (without its query) arrived.
    bool got(const QByteArray& path) const;
    // Runs when a request arrives, before it is answered.
    std::function<void(const ReceivedRequest&)> onRequest;

private:
    void serve(class QTcpSocket* socket);

    QTcpServer _server; // a child, so that it moves with the server
    QHash<QByteArray, CannedAnswer> _answers;
    QList<ReceivedRequest> _requests;
};

// A loopback port on which nothing listens.
quint16 closedPort();

} // namespace nuvora::test
