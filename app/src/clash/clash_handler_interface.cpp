/*
 * Sends typed engine calls as JSON requests and matches the replies to them by id. invoke stores a
 * PendingCall in _pendingCalls, sends the request and awaits the completer; handleResult, the time
 * limit or failPendingCalls then settles it. An answered entry stays in the map until its forget
 * step removes it. The map has no lock, so calls, replies and timers must share one thread; only
 * the encoding in setupConfig runs elsewhere.
 */
#include "clash/clash_handler_interface.h"

#include "async/worker.h"
#include "clash/clash_message.h"
#include "common/utils.h"
#include "log/common_print.h"

#include <cmath>
#include <functional>
#include <stdexcept>

namespace nuvora {

using namespace std::chrono_literals;

namespace {

// dump() without an indent writes no line breaks and escapes those inside strings, so a request
// stays on one line.
QString encode(const Json& json) {
    return QString::fromStdString(json.dump());
}

// An argument record travels as its JSON text.
template <Record R>
Json argument(const R& record) {
    // The text is wrapped as a JSON string, so it is escaped again when the request is encoded: a
    // record {"a":1} travels as "{\"a\":1}".
    return Json(toJson(record).dump());
}

// Has no general body: a call can only answer a type specialised below, and another type does not
// build.
template <typename T>
T convertData(const ActionResult& reply, bool isPush, ClashHandlerInterface::DataKind kind);

// Keeps this lambda out of the invoke coroutine, for the compiler reason given in makePendingCall.
template <typename T>
std::function<T()> constantOf(T value) {
    return [value] { return value; };
}

using Kind = ClashHandlerInterface::DataKind;

// A push that carries a call's id counts as a plain yes, whatever its data. A reply must hold a
// real JSON bool; 1 or "true" is refused.
template <>
bool convertData<bool>(const ActionResult& reply, bool isPush, Kind) {
    if (isPush)
        return true;
    if (!reply.data.is_boolean())
        throw DecodeError(std::string("expected a bool, got ") + reply.data.type_name());
    return reply.data.get<bool>();
}

template <>
QString convertData<QString>(const ActionResult& reply, bool isPush, Kind) {
    if (isPush)
        throw DecodeError("expected a text, got a bool");
    if (!reply.data.is_string())
        throw DecodeError(std::string("expected a text, got ") + reply.data.type_name());
    return QString::fromStdString(reply.data.get<std::string>());
}

// A push is read as the value true, which passes for `any` but is refused for `map`. Kinds other
// than `map` are not checked, so a null reply is accepted for them.
template <>
Json convertData<Json>(const ActionResult& reply, bool isPush, Kind kind) {
    const Json data = isPush ? Json(true) : reply.data;
    if (kind == Kind::map && !data.is_object())
        throw DecodeError(std::string("expected a map, got ") + data.type_name());
    return data;
}

// The shape of the configuration is not checked here; ClashCore::getConfig tests that it is an
// object.
template <>
Result<Json> convertData<Result<Json>>(const ActionResult& reply, bool isPush, Kind) {
    if (isPush)
        throw DecodeError("expected a configuration, got a bool");
    return reply.toResult();
}

} // namespace

// The comparison is also false for NaN, so 0, a negative factor and NaN all give 1.
ClashHandlerInterface::ClashHandlerInterface(CommonPrint& print, ClashMessage& messages, double timeScale)
    : _print(print)
    , _messages(messages)
    , _timeScale(timeScale > 0 ? timeScale : 1.0) {}

// Rounds to the nearest millisecond: 30 s at a factor of 0.01 gives 300 ms, while a factor of
// 0.00001 gives 0.3 ms and thus 0.
std::chrono::milliseconds ClashHandlerInterface::scaled(std::chrono::milliseconds limit) const {
    return std::chrono::milliseconds(std::llround(double(limit.count()) * _timeScale));
}

// Both closures hold copies of one completer, so either can release the same caller. The failure
// value is copied in and outlives the invoke parameters.
template <typename T>
ClashHandlerInterface::PendingCall ClashHandlerInterface::makePendingCall(Completer<T> completer, T failure,
                                                                          DataKind kind) {
    // Built outside the coroutine: GCC 12 mishandles lambdas that capture a
    // coroutine's parameters.
    return PendingCall{
        [completer, kind](const ActionResult& reply, bool isPush) mutable {
            // Reached when a second reply comes for an id still in the map; handleResult logs the
            // error.
            if (completer.isCompleted())
                throw std::logic_error("the call was already answered");
            // The conversion runs before complete(). If it throws, the completer stays open and
            // the caller gets the failure value later, at the time limit or when the engine goes
            // down.
            completer.complete(convertData<T>(reply, isPush, kind));
        },
        [completer, failure]() mutable { completer.complete(failure); },
    };
}

template <typename T>
QCoro::Task<T> ClashHandlerInterface::invoke(ActionMethod method, Json data,
                                             std::chrono::milliseconds timeout, T failure, DataKind kind) {
    // The id is the method's protocol name, a '#' and a generated part, so log lines show which
    // call they concern.
    const QString id = QString::fromStdString(enumToJson(method).get<std::string>()) + u'#' + utils().id();
    // Answered without an entry in the map or a timer, since no reply can come.
    if (isEngineDown()) {
        _print.log(id + QStringLiteral(" failed: the engine is not running"));
        co_return failure;
    }
    Completer<T> completer;
    // Stored before sending, so that a reply finds its call however early it is handled.
    _pendingCalls[id] = makePendingCall<T>(completer, failure, kind);
    sendMessage(encode(toJson(Action{method, std::move(data), id})));

    // The call is forgotten 300 ms past its limit, by a timer the transport owns.
    // Named arguments: GCC 12 mishandles temporaries inside co_await expressions.
    std::function<T()> fallback = constantOf<T>(failure);
    std::function<void()> forget = forgetCall(id);
    // With a scale of 1, getProxies gives its empty object after 5 s and its entry goes at about
    // 5.3 s. The timers hang on _context, so they end with this object, whose pointer the forget
    // closure holds.
    QCoro::Task<T> reply =
        safeFuture<T>(&_context, completer, std::move(fallback), std::move(forget), scaled(timeout));
    T value = co_await std::move(reply);
    co_return value;
}

std::function<void()> ClashHandlerInterface::forgetCall(const QString& id) {
    return [this, id] {
        // Completed, not just dropped: whatever still waits on the call is released
        // instead of waiting on an event that may never run.
        auto call = _pendingCalls.extract(id);
        // The entry has left the map before fail() runs, so a resumed caller may start new calls,
        // and the extracted node keeps the closures alive meanwhile. It is empty if the id was
        // already gone.
        if (!call.empty())
            call.mapped().fail();
    };
}

// Entries stay in the map until their timers remove them. Calls started by resumed callers are not
// in the copy, so isEngineDown() must already be true for those to fail at once.
void ClashHandlerInterface::failPendingCalls() {
    // Completing may resume callers that start new calls: work on a copy.
    const auto calls = _pendingCalls;
    for (const auto& [id, call] : calls)
        call.fail();
}

void ClashHandlerInterface::handleResult(const ActionResult& result) {
    // For the log only. The lookup uses the optional itself, so a reply without an id is not
    // matched against an empty key.
    const QString id = result.id.value_or(QString());
    try {
        const auto found = result.id ? _pendingCalls.find(*result.id) : _pendingCalls.end();
        const bool pending = found != _pendingCalls.end();
        if (result.method == ActionMethod::message) {
            if (!result.data.is_object())
                throw DecodeError(std::string("a pushed message must be a map, got ") +
                                  result.data.type_name());
            // Only queues the message, so no listener runs before the waiting call below is
            // completed.
            _messages.add(result.data);
            if (pending)
                found->second.complete(result, true);
            return;
        }
        // A reply whose id is unknown, such as one arriving after its entry was removed, is
        // dropped silently.
        if (pending)
            found->second.complete(result, false);
    } catch (const std::exception& e) {
        // Errors end here, so one bad line does not stop the reader that called this.
        _print.log(id + QStringLiteral(" error ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<bool> ClashHandlerInterface::init(InitParams params) {
    return invoke<bool>(ActionMethod::initClash, argument(params), 30s, false, DataKind::boolean);
}

QCoro::Task<bool> ClashHandlerInterface::isInit() {
    // nullptr becomes a JSON null: the call has no argument.
    return invoke<bool>(ActionMethod::getIsInit, nullptr, 30s, false, DataKind::boolean);
}

QCoro::Task<bool> ClashHandlerInterface::forceGc() {
    return invoke<bool>(ActionMethod::forceGc, nullptr, 30s, false, DataKind::boolean);
}

QCoro::Task<QString> ClashHandlerInterface::validateConfig(QString data) {
    // Plain text goes as one JSON string, without the extra encoding that argument() gives a
    // record.
    return invoke<QString>(ActionMethod::validateConfig, Json(data.toStdString()), 30s,
                           QString::fromLatin1(engineNoAnswer), DataKind::text);
}

QCoro::Task<QString> ClashHandlerInterface::updateConfig(UpdateParams params) {
    return invoke<QString>(ActionMethod::updateConfig, argument(params), 120s,
                           QString::fromLatin1(engineNoAnswer), DataKind::text);
}

// The worker starts at once and owns the moved parameters. It has no time limit of its own.
QCoro::Task<QString> ClashHandlerInterface::setupConfig(SetupParams params) {
    // The configuration can be large: it is encoded off the UI thread.
    return sendSetup(runInWorker<Json>(std::bind(&argument<SetupParams>, std::move(params))));
}

// The 120 s limit and the engine check begin only once encoding is done. An encoding error rises
// from the first co_await to the caller and is not turned into engineNoAnswer.
QCoro::Task<QString> ClashHandlerInterface::sendSetup(QCoro::Task<Json> encoded) {
    Json data = co_await std::move(encoded);
    QString failure = QString::fromLatin1(engineNoAnswer);
    QString answer = co_await invoke<QString>(ActionMethod::setupConfig, std::move(data), 120s,
                                              std::move(failure), DataKind::text);
    co_return answer;
}

// The failure is an error Result, so a missing answer takes the same path as an engine error.
QCoro::Task<Result<Json>> ClashHandlerInterface::getConfig(QString path) {
    return invoke<Result<Json>>(ActionMethod::getConfig, Json(path.toStdString()), 120s,
                                Result<Json>::error(QString::fromLatin1(engineNoAnswer)), DataKind::result);
}

QCoro::Task<Json> ClashHandlerInterface::getProxies() {
    // The empty object satisfies the map kind and makes ClashCore::groupsFromProxies return no
    // groups.
    return invoke<Json>(ActionMethod::getProxies, nullptr, 5s, Json::object(), DataKind::map);
}

QCoro::Task<QString> ClashHandlerInterface::changeProxy(ChangeProxyParams params) {
    // An empty text is the engine's "done": a missing answer must not read as a made choice.
    return invoke<QString>(ActionMethod::changeProxy, argument(params), 30s,
                           QString::fromLatin1(engineNoAnswer), DataKind::text);
}

QCoro::Task<QString> ClashHandlerInterface::getTraffic() {
    // The empty failure text is read by ClashCore::trafficFromText as a default Traffic.
    return invoke<QString>(ActionMethod::getTraffic, nullptr, 30s, QString(), DataKind::text);
}

QCoro::Task<QString> ClashHandlerInterface::getTotalTraffic() {
    return invoke<QString>(ActionMethod::getTotalTraffic, nullptr, 30s, QString(), DataKind::text);
}

QCoro::Task<Json> ClashHandlerInterface::resetTraffic() {
    // A null reply and a missing answer look the same here, as the failure value is null too.
    return invoke<Json>(ActionMethod::resetTraffic, nullptr, 30s, Json(), DataKind::any);
}

QCoro::Task<bool> ClashHandlerInterface::closeConnections() {
    return invoke<bool>(ActionMethod::closeConnections, nullptr, 30s, false, DataKind::boolean);
}

QCoro::Task<QString> ClashHandlerInterface::getExternalProviders() {
    return invoke<QString>(ActionMethod::getExternalProviders, nullptr, 30s, QString(), DataKind::text);
}

QCoro::Task<QString> ClashHandlerInterface::getExternalProvider(QString name) {
    return invoke<QString>(ActionMethod::getExternalProvider, Json(name.toStdString()), 30s, QString(),
                           DataKind::text);
}

QCoro::Task<Json> ClashHandlerInterface::startLog() {
    return invoke<Json>(ActionMethod::startLog, nullptr, 30s, Json(), DataKind::any);
}

QCoro::Task<bool> ClashHandlerInterface::stopLog() {
    return invoke<bool>(ActionMethod::stopLog, nullptr, 30s, false, DataKind::boolean);
}

QCoro::Task<bool> ClashHandlerInterface::startListener() {
    return invoke<bool>(ActionMethod::startListener, nullptr, 30s, false, DataKind::boolean);
}

QCoro::Task<bool> ClashHandlerInterface::stopListener() {
    return invoke<bool>(ActionMethod::stopListener, nullptr, 30s, false, DataKind::boolean);
}

QCoro::Task<QString> ClashHandlerInterface::getMemory() {
    // Asks for text, so a bare JSON number is refused; ClashCore::getMemory does the parsing.
    return invoke<QString>(ActionMethod::getMemory, nullptr, 30s, QString(), DataKind::text);
}

QCoro::Task<bool> ClashHandlerInterface::setState(CoreState state) {
    return invoke<bool>(ActionMethod::setState, argument(state), 30s, false, DataKind::boolean);
}

} // namespace nuvora
