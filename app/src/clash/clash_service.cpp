#include "clash/clash_service.h"

#include "clash/clash_message.h"
#include "clash/json_depth.h"
#include "clash/peer_process.h"
#include "clash/socket_ops.h"
#include "common/app_path.h"
#include "common/request.h"
#include "common/system.h"
#include "log/common_print.h"
#include "log/logger.h"

#include <QHostAddress>
#include <QStringDecoder>
#include <QTimer>

#include <memory>
#include <stdexcept>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace nuvora {

using namespace std::chrono_literals;

ClashService::ClashService(Settings settings, Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , ClashHandlerInterface(dependencies.print, dependencies.messages, settings.timeScale)
    , _request(dependencies.request)
    , _system(dependencies.system)
    , _logger(dependencies.logger)
    , _corePath(std::move(settings.corePath))
    , _helperConnectLimit(settings.helperConnectLimit)
    , _serverPort(settings.serverPort) {
    connect(&_server, &QTcpServer::newConnection, this, &ClashService::onNewConnection);
    detached(_initServer());
    detached(reStart());
}

ClashService::~ClashService() {
    // Only tests destroy a transport; the singleton lives until the process ends.
    // Its sockets and processes go after its members: they must not call back.
    for (QTcpSocket* socket : _server.findChildren<QTcpSocket*>())
        socket->disconnect(this);
    for (QProcess* process : findChildren<QProcess*>()) {
        process->disconnect(this);
        process->kill();
        process->waitForFinished(2000);
    }
    // Nothing may stay suspended on a transport that is gone: a frame left
    // waiting on one of its completions is never freed. Waiting writes, calls
    // and a restart's wait are completed now; they resume from the event loop
    // and there touch nothing of the transport (a restart checks `alive`
    // first). Calls started meanwhile fail at once.
    _closing = true;
    _engineDown = true;
    _coreConnection.completeError(std::make_exception_ptr(AbandonedError("the engine transport is gone")));
    if (_helperConnection)
        std::exchange(_helperConnection, std::nullopt)->complete(false);
    failPendingCalls();
}

bool ClashService::alive(const QPointer<ClashService>& self) {
    return self && !self->_closing;
}

QCoro::Task<> ClashService::_initServer() {
    // Qt sets the address-reuse option on the listening socket itself.
    if (!_server.listen(QHostAddress(QHostAddress::LocalHost), _serverPort)) {
        const QString error = _server.errorString();
        print().log(error);
        // Without a server no engine can connect: start-up learns of it instead of waiting for ever.
        _serverReady.completeError(std::make_exception_ptr(Error(error.toStdString())));
        markEngineDown(QStringLiteral("the loopback server could not be bound: ") + error);
        co_return;
    }
    _serverReady.complete(&_server);
}

void ClashService::onNewConnection() {
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        QString refusal;
        if (!acceptsPeer(*socket))
            refusal = QStringLiteral("not the engine");
        else if (!_awaitingEngine)
            // A tunnel through the engine's own proxy port comes from the engine
            // process too: only the first connection of a start is the engine's.
            refusal = QStringLiteral("the engine of this start is already connected");
        if (!refusal.isEmpty()) {
            const QString line =
                QStringLiteral("refused a loopback connection from port %1: ").arg(socket->peerPort()) +
                refusal;
            print().log(line);
            _logger.warning(line);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        _awaitingEngine = false;
        _readers.emplace(socket, LineReader());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readLines(socket); });
        connect(socket, &QAbstractSocket::errorOccurred, this,
                [this, socket](QAbstractSocket::SocketError error) {
                    if (error == QAbstractSocket::RemoteHostClosedError)
                        return;
                    const QString text = socket->errorString();
                    print().log(text);
                    if (_socketErrorSink)
                        _socketErrorSink(text);
                });
        connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
            const bool current = socket == _connection;
            readLines(socket);
            _readers.erase(socket);
            socket->deleteLater();
            if (current && _helperEngine)
                markEngineDown(
                    QStringLiteral("the engine started by the helper service closed its connection"));
        });
        _connection = socket;
        _coreConnection.complete(QPointer<QTcpSocket>(socket));
        emit engineConnected();
        readLines(socket);
        if (_helperConnection)
            std::exchange(_helperConnection, std::nullopt)->complete(true);
    }
}

bool ClashService::acceptsPeer(const QTcpSocket& socket) const {
    const std::optional<LoopbackPeer> peer = findLoopbackPeer(socket.peerPort(), _server.serverPort());
    if (!peer)
        return false;
    if (_coreProcess && processHoldsPeer(_coreProcess->processId(), *peer))
        return true;
    // The helper's engine is not our child: its account is all that can be checked.
    return (_helperStarting || _helperEngine) && ownedByHelperEngine(*peer);
}

QCoro::Task<> ClashService::_destroySocket() {
    if (!_connection) {
        co_return;
    }
    // Close our sending side only: replies still on their way are read and matched.
    QTcpSocket* previous = _connection;
    _connection = nullptr;
    _coreConnection = Completer<QPointer<QTcpSocket>>();
    previous->flush();
    shutdownSending(std::intptr_t(previous->socketDescriptor()));
    co_return;
}

void ClashService::readLines(QTcpSocket* socket) {
    const auto reader = _readers.find(socket);
    if (reader == _readers.end() || !socket->isOpen())
        return;
    const QByteArray chunk = socket->readAll();
    if (chunk.isEmpty())
        return;
    const std::vector<QByteArray> lines = reader->second.feed(chunk);
    if (const int dropped = reader->second.takeDroppedLines())
        print().log(QStringLiteral("dropped %1 reply line(s) longer than %2 bytes")
                        .arg(dropped)
                        .arg(LineReader::maxLineBytes));
    for (const QByteArray& line : lines)
        handleLine(line);
}

void ClashService::handleLine(const QByteArray& line) {
    try {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(line);
        if (decoder.hasError())
            throw Error("a reply line is not valid UTF-8");
        if (jsonNestedDeeperThan(line))
            throw Error("a reply line is nested deeper than " + std::to_string(maxJsonDepth) + " levels");
        const Json json = Json::parse(text.trimmed().toStdString());
        if (!json.is_object())
            throw Error(std::string("a reply line must be a JSON map, got ") + json.type_name());
        handleResult(fromJson<ActionResult>(json));
    } catch (const std::exception& e) {
        // A bad line ends neither the connection nor the lines after it.
        print().log(QString::fromUtf8(e.what()));
    }
}

void ClashService::sendMessage(QString text) {
    detached(writeWhenConnected(std::move(text)));
}

QCoro::Task<> ClashService::writeWhenConnected(QString text) {
    QPointer<QTcpSocket> socket;
    try {
        // Not a copy of the completer: a restart that replaces it drops this request.
        socket = co_await _coreConnection.future();
    } catch (const std::exception&) {
        co_return;
    }
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
        print().log(QStringLiteral("request not written: the engine connection is closed"));
        co_return;
    }
    socket->write(text.toUtf8() + '\n');
}

QCoro::Task<> ClashService::reStart() {
    if (_restarting)
        co_return;
    _restarting = true;
    QPointer<ClashService> self(this);
    _engineDown = false;
    const bool fromHelper = _helperEngine;
    _helperEngine = false;
    // Requests from now on wait for the next engine's connection. A helper's
    // engine keeps its connection until that engine is stopped below.
    QPointer<QTcpSocket> previous = std::exchange(_connection, nullptr);
    _coreConnection = Completer<QPointer<QTcpSocket>>();
    try {
        if (_coreProcess)
            co_await shutdown();
        if (!alive(self))
            co_return;
        QTcpServer* server = co_await _serverReady.future();
        if (!alive(self))
            co_return;
        const QString argument = QString::number(server->serverPort());
        _awaitingEngine = true;
        bool started = false;
        bool helperTried = fromHelper;
        const bool helperRuns = co_await _system.checkIsAdmin();
        if (helperRuns) {
            if (!alive(self))
                co_return;
            _helperStarting = true;
            started = co_await _request.startCoreByHelper(argument);
            helperTried = helperTried || started;
        }
        if (!alive(self))
            co_return;
        _helperStarting = false;
        if (started) {
            _helperEngine = true;
            print().log(QStringLiteral("the helper service started the engine"));
            if (_awaitingEngine) {
                const bool connected = co_await helperConnection();
                if (!alive(self))
                    co_return;
                _helperConnection.reset();
                if (!connected) {
                    // As for a dead child: waiting calls fail now, their lines are
                    // never written, then one direct start.
                    markEngineDown(
                        QStringLiteral("the engine started by the helper service did not connect"));
                    _coreConnection = Completer<QPointer<QTcpSocket>>();
                    started = false;
                }
            }
        }
        if (!started) {
            if (helperTried) {
                // A helper's engine left running would still be read and might hold the proxy port.
                co_await _request.stopCoreByHelper();
                if (!alive(self))
                    co_return;
                if (previous)
                    previous->abort();
            }
            _helperEngine = false;
            _engineDown = false;
            _awaitingEngine = true;
            startProcess(argument);
        }
    } catch (const std::exception& e) {
        if (!alive(self))
            co_return;
        _helperStarting = false;
        markEngineDown(QStringLiteral("the engine could not be started: ") + QString::fromUtf8(e.what()));
    }
    _restarting = false;
}

QCoro::Task<bool> ClashService::helperConnection() {
    // Not a coroutine: the completer's only holders are the member and the timer,
    // so a transport destroyed meanwhile abandons the wait instead of leaving it.
    Completer<bool> arrival;
    _helperConnection = arrival;
    QTimer::singleShot(_helperConnectLimit, this, [arrival]() mutable { arrival.complete(false); });
    return arrival.future();
}

void ClashService::startProcess(const QString& argument) {
    auto* process = new QProcess(this);
    process->setProgram(_corePath);
    process->setArguments({argument});
    process->setStandardOutputFile(QProcess::nullDevice());
#ifdef Q_OS_LINUX
    // The engine must not outlive a client that crashes or is killed.
    const pid_t client = ::getpid();
    process->setChildProcessModifier([client] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != client)
            ::_exit(127); // the client died before the signal was armed
    });
#endif
    auto decoder = std::make_shared<QStringDecoder>(QStringDecoder::Utf8);
    connect(process, &QProcess::readyReadStandardError, this, [this, process, decoder] {
        const QString text = decoder->decode(process->readAllStandardError());
        if (!text.isEmpty())
            print().log(text);
    });
    connect(process, &QProcess::finished, this, [this, process](int code, QProcess::ExitStatus status) {
        onProcessEnded(process, status == QProcess::CrashExit
                                    ? QStringLiteral("the engine ended abnormally")
                                    : QStringLiteral("the engine exited with code %1").arg(code));
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            onProcessEnded(process,
                           QStringLiteral("the engine could not be started: ") + process->errorString());
    });
    _coreProcess = process;
    process->start();
}

void ClashService::onProcessEnded(QProcess* process, const QString& why) {
    process->deleteLater();
    if (process != _coreProcess)
        return; // an engine this client already stopped
    _coreProcess = nullptr;
    markEngineDown(why);
}

void ClashService::markEngineDown(const QString& why) {
    const bool first = !_engineDown;
    _engineDown = true;
    if (first) {
        print().log(why);
        _logger.warning(why);
        emit engineDown();
    }
    failPendingCalls();
}

QCoro::Task<bool> ClashService::shutdown() {
    QPointer<ClashService> self(this);
    // The engine goes first: nothing below may keep it alive past the client.
    if (QProcess* process = _coreProcess) {
        _coreProcess = nullptr;
        if (process->state() == QProcess::NotRunning)
            process->deleteLater();
        else
            process->kill(); // deleted once it has ended
    }
    _awaitingEngine = false;
    co_await _destroySocket();
    co_await _request.stopCoreByHelper();
    if (self)
        _helperEngine = false;
    co_return true;
}

QCoro::Task<bool> ClashService::destroy() {
    try {
        QTcpServer* server = co_await _serverReady.future();
        server->close();
    } catch (const std::exception&) {
        // Never bound: nothing to close.
    }
    co_return true;
}

QCoro::Task<bool> ClashService::preload() {
    co_await _serverReady.future();
    co_return true;
}

std::optional<qint64> ClashService::enginePid() const {
    if (!_coreProcess || _coreProcess->state() == QProcess::NotRunning)
        return std::nullopt;
    return _coreProcess->processId();
}

ClashService& clashService() {
    static auto* instance = new ClashService(ClashService::Settings{appPath().corePath()},
                                             {request(), system(), logger(), commonPrint(), clashMessage()});
    return *instance;
}

} // namespace nuvora
