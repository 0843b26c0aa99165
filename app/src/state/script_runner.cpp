#include "state/script_runner.h"

#include "async/worker.h"

#include <QJSEngine>
#include <QJSValue>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nuvora {

namespace {

// Interrupts `engine` once `limit` has passed, unless stopped first.
class Watchdog final {
public:
    Watchdog(QJSEngine& engine, std::chrono::milliseconds limit)
        : _thread([this, &engine, limit] {
            std::unique_lock lock(_mutex);
            if (!_stop.wait_for(lock, limit, [this] { return _stopped; })) {
                _fired = true;
                // The one engine call that is safe from another thread.
                engine.setInterrupted(true);
            }
        }) {}
    ~Watchdog() { stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Ends the wait; true when the limit had passed before.
    bool stop() {
        {
            std::lock_guard lock(_mutex);
            _stopped = true;
        }
        _stop.notify_one();
        if (_thread.joinable())
            _thread.join();
        return _fired;
    }

private:
    std::mutex _mutex;
    std::condition_variable _stop;
    bool _stopped = false;
    bool _fired = false;
    std::thread _thread;
};

// What a value is, in words; "an object" only for a plain object. May run
// the script's code (a getter), so it is asked while the watchdog runs.
QString kindOf(const QJSValue& value) {
    if (value.isNull())
        return QStringLiteral("null");
    if (value.isUndefined())
        return QStringLiteral("undefined");
    if (value.isArray())
        return QStringLiteral("an array");
    if (value.isCallable())
        return QStringLiteral("a function");
    if (value.isError())
        return QStringLiteral("an error");
    if (value.isDate() || value.isRegExp() || value.isQObject() || value.isVariant())
        return QStringLiteral("a built-in object");
    if (value.isObject())
        return value.property(QStringLiteral("then")).isCallable() ? QStringLiteral("a promise")
                                                                   : QStringLiteral("an object");
    if (value.isString())
        return QStringLiteral("a string");
    if (value.isNumber())
        return QStringLiteral("a number");
    if (value.isBool())
        return QStringLiteral("a boolean");
    return QStringLiteral("a value");
}

// Ends the evaluation with `text`, or with the time limit when that is why
// it stopped. The text is made before the watchdog stops: a thrown object's
// own toString may loop too.
[[noreturn]] void fail(const QString& text, Watchdog& watchdog, std::chrono::milliseconds limit) {
    if (watchdog.stop())
        throw ScriptError(scriptTimeoutText(limit).toStdString());
    throw ScriptError(text.toStdString());
}

Json evaluate(QJSEngine& engine, const QString& script, const Json& config, std::chrono::milliseconds limit) {
    // Made before the script runs, so a script that replaces JSON cannot
    // change how its configuration arrives or leaves. A call hands back a
    // thrown value as if returned, so the catch is done in the engine.
    const QJSValue call = engine.evaluate(
        QStringLiteral("(function (parse, stringify) {\n"
                       "  return function (main, text) {\n"
                       "    let value;\n"
                       "    try { value = main(parse(text)); } catch (e) { return [false, String(e)]; }\n"
                       "    return [true, value, function () { return stringify(value); }];\n"
                       "  };\n"
                       "})(JSON.parse, JSON.stringify)"));
    const QString text = QString::fromStdString(config.dump());

    Watchdog watchdog(engine, limit);
    // The fixed last line names `main`, so a function declaration and a
    // top-level `const main` work alike.
    QStringList thrownAt;
    const QJSValue main =
        engine.evaluate(script + QStringLiteral("\n;main\n"), QStringLiteral("script"), 1, &thrownAt);
    if (!thrownAt.isEmpty() || main.isError())
        fail(main.toString(), watchdog, limit);
    if (!main.isCallable())
        fail(QStringLiteral("TypeError: main is %1, not a function").arg(kindOf(main)), watchdog, limit);
    const QJSValue outcome = call.call({main, QJSValue(text)});
    if (outcome.isError() || !outcome.isArray())
        fail(outcome.toString(), watchdog, limit);
    if (!outcome.property(0).toBool())
        fail(outcome.property(1).toString(), watchdog, limit);
    const QJSValue result = outcome.property(1);
    if (const QString kind = kindOf(result); kind != QStringLiteral("an object"))
        fail(QStringLiteral("TypeError: main returned %1, not a plain object").arg(kind), watchdog, limit);
    const QJSValue encoded = outcome.property(2).call();
    if (encoded.isError())
        fail(encoded.toString(), watchdog, limit);
    if (!encoded.isString())
        fail(QStringLiteral("TypeError: main returned a value that is not a plain object"), watchdog, limit);
    if (watchdog.stop())
        throw ScriptError(scriptTimeoutText(limit).toStdString());
    Json out = Json::parse(encoded.toString().toStdString(), nullptr, false);
    if (!out.is_object())
        throw ScriptError("TypeError: main returned a value that is not a plain object");
    return out;
}

} // namespace

QString scriptTimeoutText(std::chrono::milliseconds limit) {
    return QStringLiteral("the script ran longer than %1 seconds").arg(double(limit.count()) / 1000.0);
}

Json runScript(const QString& script, const Json& config, std::chrono::milliseconds limit) {
    QJSEngine engine;
    // Only `console`: no translation or garbage-collection hooks, and QJSEngine
    // has no network, file or timer objects of its own.
    engine.installExtensions(QJSEngine::ConsoleExtension);
    return evaluate(engine, script, config, limit);
}

QCoro::Task<std::shared_ptr<Json>> evaluateScript(QString script, std::shared_ptr<const Json> config,
                                                  std::chrono::milliseconds limit) {
    std::function<std::shared_ptr<Json>()> work = [script = std::move(script), config = std::move(config),
                                                   limit] {
        return std::make_shared<Json>(runScript(script, *config, limit));
    };
    co_return co_await runInWorker<std::shared_ptr<Json>>(std::move(work));
}

} // namespace nuvora
