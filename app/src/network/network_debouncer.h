#pragma once

#include "async/future.h"

#include <QHash>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace nuvora {

// Request sharing: while a request started under a key is in flight, a call
// with the same key gets that request's result instead of sending another.
// The key is gone once the result is there, before any waiter goes on.
class NetworkDebouncer final {
public:
    template <typename T>
    QCoro::Task<T> call(QString key, std::function<QCoro::Task<T>()> start) {
        if (auto it = _inFlight.find(key); it != _inFlight.end())
            co_return co_await std::static_pointer_cast<Completer<T>>(*it)->future();
        auto slot = std::make_shared<Completer<T>>();
        _inFlight.insert(key, slot);
        // Checking and storing above happen without a suspension, so two calls
        // of one key never both start.
        try {
            T value = co_await start();
            _inFlight.remove(key);
            slot->complete(value);
            co_return value;
        } catch (...) {
            _inFlight.remove(key);
            slot->completeError(std::current_exception());
            throw;
        }
    }

    bool isInFlight(const QString& key) const { return _inFlight.contains(key); }

private:
    QHash<QString, std::shared_ptr<void>> _inFlight;
};

} // namespace nuvora
