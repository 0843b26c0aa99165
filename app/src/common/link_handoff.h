#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace nuvora {

// The endpoint for this user's runtime folder (QStandardPaths' runtime
// location); empty when there is none.
QString linkHandoffEndpoint();

// The running client's side of the link hand-over: a local socket that only
// this user can reach (its folder is the user's alone, and every peer is
// checked to run as this user). A later start sends its link URIs as one line,
// a JSON array of texts, and gets "ok" once they are taken.
class LinkHandoffServer final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LinkHandoffServer)

public:
    explicit LinkHandoffServer(QString endpoint, QObject* parent = nullptr);
    ~LinkHandoffServer() override;

    // Starts serving, replacing a socket left by a client that ended (the caller
    // holds the single-instance lock). Nothing on success, else why not.
    std::optional<QString> listen();

signals:
    // The URIs of one hand-over, from a peer of this user.
    void linksReceived(const QStringList& uris);

private:
    void accept();
    void read(QLocalSocket* socket);

    QString _endpoint;
    QLocalServer* _server;
};

// Hands `uris` to the running client, retrying while it has no server yet, for
// at most `limit`. True once the running client has taken them.
QCoro::Task<bool> handOverLinks(QString endpoint, QStringList uris, std::chrono::milliseconds limit);

// Serves hand-overs for the process-wide LinkManager, once. Nothing on success,
// else why not (start-up goes on without it).
std::optional<QString> serveLinkHandoff();

} // namespace nuvora
