/*
 * Passes links from a newly started client to the one already running, over a local socket.
 * handOverLinks sends one line of JSON, an array of strings, and waits for the line "ok"; the
 * server checks the peer, reads that one line, answers and emits the links. serveLinkHandoff keeps
 * the process's one server and feeds its links to the link manager. Both ends limit their waiting,
 * so a silent peer holds neither of them up for good.
 */
#include "common/link_handoff.h"

#include "common/link_handoff_platform.h"
#include "common/link_manager.h"
#include "log/logger.h"

#include <QCoro/QCoroLocalSocket>
#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

namespace nuvora {

namespace {

// A peer that sends more, or takes longer, is not a client handing over links.
constexpr qint64 maxRequestBytes = 64 * 1024;
constexpr std::chrono::milliseconds requestLimit{2000};
constexpr std::chrono::milliseconds retryInterval{50};

std::string runtimeDir() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
}

} // namespace

QString linkHandoffEndpoint() {
    return QString::fromStdString(handoff::endpointName(runtimeDir()));
}

LinkHandoffServer::LinkHandoffServer(QString endpoint, QObject* parent)
    : QObject(parent)
    , _endpoint(std::move(endpoint))
    , _server(new QLocalServer(this)) {
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server, &QLocalServer::newConnection, this, &LinkHandoffServer::accept);
}

LinkHandoffServer::~LinkHandoffServer() = default;

std::optional<QString> LinkHandoffServer::listen() {
    if (_endpoint.isEmpty())
        return QStringLiteral("no endpoint for link hand-overs");
#ifndef Q_OS_WIN
    // The endpoint is a path in a folder that must be ours alone.
    const QString folder = _endpoint.section(u'/', 0, -3);
    // The folder is the endpoint without its last two parts: "/a/b/c/d" gives "/a/b". It has to be
    // prepared before the server can listen inside it.
    if (const std::string failure = handoff::prepareEndpoint(folder.toStdString()); !failure.empty())
        return QString::fromStdString(failure);
#endif
    // A socket file left by a process that crashed would make listen fail. On Unix this deletes
    // the file of a live server too, so only the client meant to serve may get here.
    QLocalServer::removeServer(_endpoint);
    if (!_server->listen(_endpoint))
        return QStringLiteral("cannot serve ") + _endpoint + QStringLiteral(": ") + _server->errorString();
    return std::nullopt;
}

void LinkHandoffServer::accept() {
    // One newConnection signal can stand for several waiting connections, so the queue is drained.
    while (QLocalSocket* socket = _server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // This check comes before any byte of the request is read.
        if (!handoff::peerIsSameUser(socket->socketDescriptor())) {
            logger().warning(QStringLiteral("link hand-over refused: the peer is another user"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The socket is the timer's context, so the timer lapses if the socket is deleted first.
        QTimer::singleShot(requestLimit, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // Data may have arrived before readyRead was connected, and no further signal would
        // announce it.
        read(socket);
    }
}

void LinkHandoffServer::read(QLocalSocket* socket) {
    // Without a whole line yet, the next readyRead calls again, unless more than 65536 bytes have
    // piled up.
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > maxRequestBytes)
            socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(maxRequestBytes);
    // One request per connection: later bytes must not start a second read.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isArray()) {
        socket->abort();
        return;
    }
    QStringList uris;
    for (const QJsonValue& item : document.array())
        if (item.isString())
            uris.append(item.toString());
    // The answer goes out before the links are handled, so "ok" means received, not opened. Unlike
    // abort, disconnectFromServer lets the written bytes leave first.
    socket->write("ok\n");
    socket->disconnectFromServer();
    emit linksReceived(uris);
}

// The strings are taken by value because the coroutine outlives the call that started it. True
// means that the running client confirmed the links; false covers an empty endpoint, a refusal and
// a passed limit.
QCoro::Task<bool> handOverLinks(QString endpoint, QStringList uris, std::chrono::milliseconds limit) {
    if (endpoint.isEmpty())
        co_return false;
    // JSON escapes line breaks inside strings and the compact form adds none, so the newline marks
    // the end of the request.
    QByteArray request = QJsonDocument(QJsonArray::fromStringList(uris)).toJson(QJsonDocument::Compact);
    request += '\n';
    // One deadline covers all tries together, not each wait.
    const QDeadlineTimer deadline(limit);
    const auto left = [&deadline] {
        return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
    };
    for (;;) {
        QLocalSocket socket;
        socket.connectToServer(endpoint);
        // A local connection mostly succeeds or fails at once.
        // Each wait is a statement of its own: GCC 12 mishandles a co_await
        // inside a condition.
        bool connected = socket.state() == QLocalSocket::ConnectedState;
        if (!connected && socket.state() != QLocalSocket::UnconnectedState) {
            const bool done = co_await qCoro(socket).waitForConnected(left());
            connected = done;
        }
        if (connected) {
            socket.write(request);
            // An answer may come in pieces, or the peer may close right after sending it, so the
            // buffer is checked before the connection state and once more after the loop.
            while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState &&
                   left().count() > 0) {
                const bool ready = co_await qCoro(socket).waitForReadyRead(left());
                if (!ready)
                    break;
            }
            // Connected but not answered: the running client refused them.
            co_return socket.canReadLine() && socket.readLine().trimmed() == "ok";
        }
        // Tested after the try, so even a limit of 0 makes one attempt. With 30 ms left the sleep
        // below is cut to 30 and one last try follows.
        if (left().count() == 0)
            co_return false;
        // The running client has taken the lock but does not serve yet.
        co_await QCoro::sleepFor(std::min(retryInterval, left()));
    }
}

std::optional<QString> serveLinkHandoff() {
    static LinkHandoffServer* server = nullptr;
    if (server)
        return std::nullopt;
    auto* created = new LinkHandoffServer(linkHandoffEndpoint());
    // On failure the static pointer stays null, so a later call can try again.
    if (auto failure = created->listen()) {
        delete created;
        return failure;
    }
    server = created;
    // Connections are accepted from the event loop, which has not run since listen, so no links
    // are missed by connecting only now.
    QObject::connect(server, &LinkHandoffServer::linksReceived,
                     [](const QStringList& uris) { linkManager().receive(uris); });
    return std::nullopt;
}

} // namespace nuvora
