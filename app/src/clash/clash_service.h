#pragma once

#include "clash/clash_handler_interface.h"
#include "clash/line_reader.h"

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

namespace nuvora {

class ClashMessage;
class CommonPrint;
class Logger;
class Request;
class System;

// The engine transport: a loopback server that the engine connects to, the
// engine process, and the request matching over that one connection. Created
// on first use; binding the server and starting the engine begin at once.
class ClashService final : public QObject, public ClashHandlerInterface {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ClashService)
public:
    struct Settings {
        // The engine executable a direct start runs.
        QString corePath;
        // How long a helper start may take to connect its engine.
        std::chrono::milliseconds helperConnectLimit = std::chrono::seconds(5);
        // The loopback port to bind; 0: any free one.
        quint16 serverPort = 0;
        // Multiplies the time limit of every engine call (tests use a small factor).
        double timeScale = 1.0;
    };
    // What the transport works with; none is owned, each must outlive it.
    struct Dependencies {
        Request& request; // the helper service's routes
        System& system;   // whether the helper service runs as expected
        Logger& logger;
        CommonPrint& print;
        ClashMessage& messages; // receives the engine's pushed messages
    };

    // `clashService()` passes the process-wide dependencies and the engine next
    // to the client's executable.
    ClashService(Settings settings, Dependencies dependencies, QObject* parent = nullptr);
    ~ClashService() override;

    // (Re)starts the engine, through the helper service when it runs and its
    // ping matches (`System::checkIsAdmin`), else as a child process. A call
    // during a running restart returns at once. Each start lets in one engine
    // connection, the first that passes the peer check; later ones are refused.
    // A helper start whose engine does not connect within
    // `Settings::helperConnectLimit` counts as a dead engine and is followed by
    // one direct start; leaving a helper's engine for a direct start stops the
    // helper's engine first.
    QCoro::Task<> reStart();
    // Kills the engine process first, drops the connection, then asks the
    // helper to stop its engine (answer ignored). Always true.
    QCoro::Task<bool> shutdown();
    // Closes the loopback server (if it was ever bound). Always true.
    QCoro::Task<bool> destroy();

    // True once the server is bound; does not wait for the engine.
    QCoro::Task<bool> preload();

    // The bound port, 0 before.
    quint16 port() const { return _server.isListening() ? _server.serverPort() : 0; }
    // Receives the text of every socket error of an engine connection (besides
    // the debug print): the place that shows notices. Empty: none.
    void setSocketErrorSink(std::function<void(const QString& text)> sink) {
        _socketErrorSink = std::move(sink);
    }

    // The engine process this client started, while it runs.
    std::optional<qint64> enginePid() const;
    bool isConnected() const { return !_connection.isNull(); }
    // Whether the running engine was started by the helper service.
    bool startedByHelper() const { return _helperEngine; }

signals:
    // An engine connection was accepted and is now the current one.
    void engineConnected();
    // The engine exited, could not start, or (helper-started) dropped its connection.
    void engineDown();

protected:
    void sendMessage(QString text) override;
    bool isEngineDown() const override { return _engineDown; }

private:
    QCoro::Task<> _initServer();
    QCoro::Task<> _destroySocket();
    QCoro::Task<> writeWhenConnected(QString text);
    // Completes with true when the next engine connection is accepted, with false after the limit.
    QCoro::Task<bool> helperConnection();
    void onNewConnection();
    bool acceptsPeer(const QTcpSocket& socket) const;
    void readLines(QTcpSocket* socket);
    void handleLine(const QByteArray& line);
    void startProcess(const QString& argument);
    void onProcessEnded(QProcess* process, const QString& why);
    void markEngineDown(const QString& why);
    // Whether a coroutine resumed after a wait may still use the transport.
    static bool alive(const QPointer<ClashService>& self);

    Request& _request;
    System& _system;
    Logger& _logger;
    QString _corePath;
    std::chrono::milliseconds _helperConnectLimit;
    quint16 _serverPort;
    QTcpServer _server;
    Completer<QTcpServer*> _serverReady;
    Completer<QPointer<QTcpSocket>> _coreConnection;
    QPointer<QTcpSocket> _connection; // what `_coreConnection` holds, if anything
    std::map<QTcpSocket*, LineReader> _readers;
    bool _restarting = false;
    QPointer<QProcess> _coreProcess;
    bool _helperStarting = false; // a helper start is under way: its engine may connect
    bool _helperEngine = false;
    bool _engineDown = false;
    bool _closing = false;        // being destroyed
    bool _awaitingEngine = false; // this start's engine connection has not been accepted yet
    std::optional<Completer<bool>> _helperConnection; // a helper start waiting for its engine
    std::function<void(const QString& text)> _socketErrorSink;
};

// The process-wide transport, created on first use: the one place that fills in
// its defaults.
ClashService& clashService();

} // namespace nuvora
