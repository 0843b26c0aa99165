#pragma once

#include "bramblet/libclash.h"

#include <QObject>
#include <QString>

namespace nuvora {

// A receiving end for texts that the engine library posts, from any of its threads, to
// a port id. Texts are delivered by `received` on the thread that owns the port, in the
// order they were posted. A text posted to a closed or unknown port is dropped.
class NativePort final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NativePort)

public:
    // Opens a port with a fresh id (never 0, which the library reads as "no port").
    explicit NativePort(QObject* parent = nullptr);
    ~NativePort() override;

    long long id() const { return _id; }
    bool isOpen() const { return _open; }
    // Stops all later deliveries, including texts posted but not yet delivered.
    void close();

    // The table handed to the library: its posts reach the open ports.
    static BrambletNativeApi* nativeApi();

signals:
    void received(const QString& text);

private:
    long long _id;
    bool _open = true;
};

} // namespace nuvora
