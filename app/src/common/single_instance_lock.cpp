#include "common/single_instance_lock.h"

#include "common/app_path.h"

#include <QDir>
#include <QFileInfo>

namespace nuvora {

SingleInstanceLock::SingleInstanceLock(QString path)
    : _path(path.isEmpty() ? appPath().lockFilePath() : std::move(path)) {}

bool SingleInstanceLock::tryLock() {
    if (isLocked())
        return true;
    if (_path.isEmpty())
        return false;
    QDir().mkpath(QFileInfo(_path).absolutePath());
    _lock = std::make_unique<QLockFile>(_path);
    // Held until exit: it must not go stale while this client runs.
    _lock->setStaleLockTime(0);
    return _lock->tryLock(0);
}

SingleInstanceLock& singleInstanceLock() {
    static auto* instance = new SingleInstanceLock();
    return *instance;
}

} // namespace nuvora
