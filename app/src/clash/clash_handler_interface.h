#pragma once

#include "async/future.h"
#include "models/protocol.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

namespace nuvora {

class ClashMessage;
class CommonPrint;

// The answer given in place of a reply when a call's default would read as
// success (an empty configuration, an empty error text): a missing answer must
// never pass for a checked profile or a working configuration.
inline constexpr auto engineNoAnswer = "the engine did not answer";

// Request matching of the engine connection: every call sends one request line
// with a fresh id and completes with the reply of that id, or with its default
// (or, where the default reads as success, `engineNoAnswer`) when its time
// limit passes first or the engine is gone.
class ClashHandlerInterface {
public:
    // Logs to `print`, hands pushed messages to `messages`; `timeScale` multiplies
    // every time limit below (tests use a small factor; not above 0 counts as 1).
    ClashHandlerInterface(CommonPrint& print, ClashMessage& messages, double timeScale = 1.0);
    virtual ~ClashHandlerInterface() = default;
    ClashHandlerInterface(const ClashHandlerInterface&) = delete;
    ClashHandlerInterface& operator=(const ClashHandlerInterface&) = delete;

    // `limit` multiplied by the time scale.
    std::chrono::milliseconds scaled(std::chrono::milliseconds limit) const;

    QCoro::Task<bool> init(InitParams params);
    QCoro::Task<bool> isInit();
    QCoro::Task<bool> forceGc();
    // The engine protocol's own shape, kept: an error text, empty for success.
    QCoro::Task<QString> validateConfig(QString data);
    QCoro::Task<QString> updateConfig(UpdateParams params);
    QCoro::Task<QString> setupConfig(SetupParams params);
    // The profile file's configuration, or the engine's error text.
    QCoro::Task<Result<Json>> getConfig(QString path);
    // A JSON object by proxy or group name; empty without an answer.
    QCoro::Task<Json> getProxies();
    // The engine protocol's own shape, kept: the error text, empty when the choice was made.
    QCoro::Task<QString> changeProxy(ChangeProxyParams params);
    QCoro::Task<QString> getTraffic();
    QCoro::Task<QString> getTotalTraffic();
    QCoro::Task<Json> resetTraffic();
    QCoro::Task<bool> closeConnections();
    QCoro::Task<QString> getExternalProviders();
    QCoro::Task<QString> getExternalProvider(QString name);
    QCoro::Task<Json> startLog();
    QCoro::Task<bool> stopLog();
    QCoro::Task<bool> startListener();
    QCoro::Task<bool> stopListener();
    QCoro::Task<QString> getMemory();
    QCoro::Task<bool> setState(CoreState state);

    // Matches one reply (or push) to its waiting call. Called for every line read.
    void handleResult(const ActionResult& result);

    // Calls sent and not yet dropped (they stay 300 ms past their limit).
    std::size_t pendingCallCount() const { return _pendingCalls.size(); }

    // Which JSON kinds a reply's data may have for a call.
    enum class DataKind { any, boolean, text, map, result };

protected:
    // Writes one request line once an engine connection exists (does not wait).
    virtual void sendMessage(QString text) = 0;
    // Whether the engine has exited or could not start: calls then fail at once.
    virtual bool isEngineDown() const = 0;
    // Fails every waiting call with its failure value now.
    void failPendingCalls();
    // Owns the timers of the calls: they stop with it.
    QObject* callContext() { return &_context; }
    CommonPrint& print() const { return _print; }

    template <typename T>
    QCoro::Task<T> invoke(ActionMethod method, Json data, std::chrono::milliseconds timeout, T failure,
                          DataKind kind);

private:
    struct PendingCall;
    template <typename T>
    static PendingCall makePendingCall(Completer<T> completer, T failure, DataKind kind);
    // Drops the call `id`, completing it with its failure value if it still waits.
    std::function<void()> forgetCall(const QString& id);
    QCoro::Task<QString> sendSetup(QCoro::Task<Json> encoded);

    struct PendingCall {
        // Throws when the data does not fit the call or the call was already answered.
        std::function<void(const ActionResult& reply, bool isPush)> complete;
        std::function<void()> fail;
    };

    CommonPrint& _print;
    ClashMessage& _messages;
    double _timeScale;
    QObject _context;
    std::map<QString, PendingCall> _pendingCalls;
};

} // namespace nuvora
