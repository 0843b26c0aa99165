#include "clash/native/native_port.h"

#include <QHash>
#include <QMetaObject>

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
    // Qt drops the queued call if the port is destroyed before it runs.
    const bool posted = QMetaObject::invokeMethod(
        target,
        [target, copy] {
            if (target->isOpen())
                emit target->received(copy);
        },
        Qt::QueuedConnection);
    return posted ? 1 : 0;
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
