#include "log/log_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#if defined(Q_OS_WIN)
#include <io.h>
#elif defined(Q_OS_UNIX)
#include <unistd.h>
#endif

namespace nuvora {

// Shared with the thread, which may outlive the writer when a batch hangs at exit.
struct LogWriter::State {
    struct Batch {
        QString path;
        QByteArray bytes;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Batch> queue;
    std::vector<Outcome> outcomes;
    bool busy = false; // a batch is being written
    bool stopping = false;
    bool started = false;
    std::function<void()> finished;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty())
                return;
            Batch batch = std::move(queue.front());
            queue.pop_front();
            busy = true;
            lock.unlock();
            Outcome outcome = append(batch.path, batch.bytes);
            lock.lock();
            busy = false;
            outcomes.push_back(std::move(outcome));
            if (finished)
                finished(); // under the lock, so it cannot run once the writer is gone
            changed.notify_all();
        }
    }
};

LogWriter::LogWriter(std::function<void()> finished)
    : _state(std::make_shared<State>()) {
    _state->finished = std::move(finished);
}

LogWriter::~LogWriter() {
    std::unique_lock lock(_state->mutex);
    _state->finished = nullptr;
    _state->stopping = true;
    _state->changed.notify_all();
}

void LogWriter::submit(QString path, QByteArray bytes) {
    std::lock_guard lock(_state->mutex);
    _state->queue.push_back({std::move(path), std::move(bytes)});
    if (!_state->started) {
        _state->started = true;
        // Detached: it ends by itself once stopped and drained, and holds the state alive.
        std::thread([state = _state] { state->run(); }).detach();
    }
    _state->changed.notify_all();
}

bool LogWriter::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(_state->mutex);
    return _state->changed.wait_for(lock, limit, [this] { return _state->queue.empty() && !_state->busy; });
}

std::vector<LogWriter::Outcome> LogWriter::takeOutcomes() {
    std::lock_guard lock(_state->mutex);
    return std::exchange(_state->outcomes, {});
}

LogWriter::Outcome LogWriter::append(const QString& path, const QByteArray& bytes) {
    // The folder may have been removed while the client runs.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return file.errorString();
    const qint64 sizeBefore = file.size();
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    QString error = written ? QString() : file.errorString();
#if defined(Q_OS_WIN)
    if (written && _commit(file.handle()) != 0)
        error = qt_error_string(errno);
#elif defined(Q_OS_UNIX)
    if (written && ::fsync(file.handle()) != 0)
        error = qt_error_string(errno);
#endif
    if (!error.isEmpty()) {
        // No half batch stays behind: the whole batch is written again later.
        file.resize(sizeBefore);
        return error;
    }
    file.close();
    return std::nullopt;
}

} // namespace nuvora
