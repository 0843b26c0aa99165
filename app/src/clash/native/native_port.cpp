#include "clash/native/native_port.h"

#include <QHash>
#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <mutex>

namespace nuvora {

namespace {

std::mutex portsMutex;
QHash<long long, NativePort*>& openPorts() {
    static QHash<long long, NativePort*> ports;
    return ports;
}
std::atomic<long long> nextPortId{1};

// Called by the library from its own threads. The port cannot be destroyed while the
// lock is held: its destructor unregisters under the same lock first.
int postText(long long port, const char* text) {
    const QString copy = QString::fromUtf8(text ? text : "");
    std::lock_guard lock(portsMutex);
    NativePort* target = openPorts().value(port);
    if (!target)
        return 0;
    QPointer<NativePort> guard(target);
    return QMetaObject::invokeMethod(
               target,
               [guard, copy] {
                   if (guard && guard->isOpen())
                       emit guard->received(copy);
               },
               Qt::QueuedConnection)
               ? 1
               : 0;
}

BrambletNativeApi api{BRAMBLET_NATIVE_API_VERSION, &postText};

} // namespace

NativePort::NativePort(QObject* parent)
    : QObject(parent)
    , _id(nextPortId++) {
    std::lock_guard lock(portsMutex);
    openPorts().insert(_id, this);
}

NativePort::~NativePort() {
    close();
}

void NativePort::close() {
    if (!_open)
        return;
    _open = false;
    std::lock_guard lock(portsMutex);
    openPorts().remove(_id);
}

BrambletNativeApi* NativePort::nativeApi() {
    return &api;
}

} // namespace nuvora
