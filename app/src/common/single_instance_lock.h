#pragma once

#include <QLockFile>
#include <QString>

#include <memory>

namespace nuvora {

// One running client per user: a lock file held for the whole run. A lock left
// by a process that no longer runs is taken over.
class SingleInstanceLock final {
    Q_DISABLE_COPY_MOVE(SingleInstanceLock)
public:
    // `path` empty: the lock file under the home directory.
    explicit SingleInstanceLock(QString path = {});

    // True when this process holds the lock now (taken here or before); false
    // when another running instance holds it or the file cannot be made.
    bool tryLock();
    bool isLocked() const { return _lock && _lock->isLocked(); }
    QString path() const { return _path; }

private:
    QString _path;
    std::unique_ptr<QLockFile> _lock;
};

// The process-wide lock, created on first use.
SingleInstanceLock& singleInstanceLock();

} // namespace nuvora
