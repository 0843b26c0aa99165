/*
 * Calls the engine in process through functions looked up in a shared library. Construction loads
 * the library, resolves each function and hands over the native port API. After that, calls take
 * two forms: actions and the quick start pass a fresh port's id and suspend until a text is posted
 * to it, while the other calls return directly. Texts the library returns are copied and given
 * back to it to free.
 */
#include "clash/native/clash_lib_handler.h"

#include "async/future.h"
#include "clash/native/native_port.h"
#include "common/app_path.h"

#include <QDir>

#include <memory>

namespace nuvora {

namespace {

// Deletion waits for the event loop, so a port released while one of its own signal handlers is
// running stays valid until that handler returns.
struct DeleteLater {
    void operator()(QObject* object) const {
        if (object)
            object->deleteLater();
    }
};

// A port that takes the first text posted to it and then closes; later texts are dropped.
struct OneShotPort {
    std::unique_ptr<NativePort, DeleteLater> port{new NativePort};
    Completer<QString> done;

    OneShotPort() {
        NativePort* receiver = port.get();
        // The handler holds its own copy of the completer, which shares its result with the member
        // that the caller waits on. With the port itself as context, the connection ends when the
        // port is deleted.
        QObject::connect(receiver, &NativePort::received, receiver,
                         [receiver, done = done](const QString& text) mutable {
                             receiver->close();
                             done.complete(text);
                         });
    }
};

template <typename F>
void resolve(QLibrary& lib, F& slot, const char* name) {
    // The cast is unchecked: the slot's declared type must match the library's real signature.
    slot = reinterpret_cast<F>(lib.resolve(name));
    if (!slot)
        throw NativeLibraryError("the engine library " + lib.fileName().toStdString() + " has no function " +
                                 name);
}

} // namespace

ClashLibHandler::ClashLibHandler(const QString& libraryPath)
    : _lib(libraryPath) {
    if (!_lib.load())
        throw NativeLibraryError("cannot open the engine library: " + _lib.errorString().toStdString());
    resolve(_lib, _clashFFI.initNativeApiBridge, "initNativeApiBridge");
    resolve(_lib, _clashFFI.attachMessagePort, "attachMessagePort");
    resolve(_lib, _clashFFI.invokeAction, "invokeAction");
    resolve(_lib, _clashFFI.startListener, "startListener");
    resolve(_lib, _clashFFI.quickStart, "quickStart");
    resolve(_lib, _clashFFI.getTraffic, "getTraffic");
    resolve(_lib, _clashFFI.getCurrentProfileName, "getCurrentProfileName");
    resolve(_lib, _clashFFI.getAndroidVpnOptions, "getAndroidVpnOptions");
    resolve(_lib, _clashFFI.updateDns, "updateDns");
    resolve(_lib, _clashFFI.freeCString, "freeCString");
    // Runs only once every lookup has succeeded, so a library that lacks a function is never
    // initialised.
    _clashFFI.initNativeApiBridge(NativePort::nativeApi());
    // Never unloaded: the library's worker threads may outlive any caller.
}

QString ClashLibHandler::libraryPath() {
    return QDir(appPath().executableDirPath()).filePath(QString::fromLatin1(libraryFileName));
}

// Takes over a text allocated by the library: it must be released by the library's own function,
// and only after the copy is made. Null gives an empty string.
QString ClashLibHandler::takeText(char* text) const {
    if (!text)
        return {};
    QString copy = QString::fromUtf8(text);
    _clashFFI.freeCString(text);
    return copy;
}

QCoro::Task<QString> ClashLibHandler::invokeAction(QString action) {
    OneShotPort call;
    {
        // This buffer is gone before the wait begins, so the library may use the pointer only
        // during the call itself.
        QByteArray text = action.toUtf8();
        _clashFFI.invokeAction(text.data(), call.port->id());
    }
    QString reply = co_await call.done.future();
    co_return reply;
}

QCoro::Task<QString> ClashLibHandler::quickStart(InitParams initParams, SetupParams setupParams,
                                                 CoreState state) {
    // Lives in the coroutine's frame, which keeps the port open until the reply arrives.
    OneShotPort call;
    {
        QByteArray setup = toJsonText(setupParams).toUtf8();
        QByteArray init = toJsonText(initParams).toUtf8();
        QByteArray stateText = toJsonText(state).toUtf8();
        _clashFFI.quickStart(init.data(), setup.data(), stateText.data(), call.port->id());
    }
    QString error = co_await call.done.future();
    co_return error;
}

void ClashLibHandler::attachMessagePort(long long port) {
    _clashFFI.attachMessagePort(port);
}

QCoro::Task<bool> ClashLibHandler::startListener() {
    _clashFFI.startListener();
    co_return true;
}

Traffic ClashLibHandler::getTraffic() {
    const QString text = takeText(_clashFFI.getTraffic());
    if (text.isEmpty())
        return Traffic();
    // Parsing with exceptions off marks bad text as discarded, which is then reported as a
    // DecodeError.
    const Json json = Json::parse(text.toStdString(), nullptr, false);
    if (json.is_discarded())
        throw DecodeError("Traffic: malformed JSON text");
    return Traffic::fromMap(json);
}

QString ClashLibHandler::getCurrentProfileName() {
    return takeText(_clashFFI.getCurrentProfileName());
}

AndroidVpnOptions ClashLibHandler::getAndroidVpnOptions() {
    return fromJsonText<AndroidVpnOptions>(takeText(_clashFFI.getAndroidVpnOptions()));
}

void ClashLibHandler::updateDns(const QString& dns) {
    QByteArray text = dns.toUtf8();
    _clashFFI.updateDns(text.data());
}

ClashLibHandler& clashLibHandler() {
    // Lives for the rest of the process, as the library does.
    static ClashLibHandler* instance = new ClashLibHandler(ClashLibHandler::libraryPath());
    // If the constructor throws, the static stays unset and the next call tries to load the
    // library again.
    return *instance;
}

} // namespace nuvora
