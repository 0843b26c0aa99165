#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace nuvora {

// Appends batches of log text to files on a thread of its own, one batch after
// the other in the order given, each synced to disk, so a slow disk never
// stalls the thread that logs. The thread starts with the first batch.
class LogWriter final {
public:
    // What became of one batch: the failure, or nothing when it was written.
    using Outcome = std::optional<QString>;

    // `finished` runs on the writer's thread after each batch; it may only
    // hand the news on (the outcomes wait in `takeOutcomes`). It is never called
    // once the writer is being destroyed.
    explicit LogWriter(std::function<void()> finished);
    // Lets queued batches finish without waiting for them.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    void submit(QString path, QByteArray bytes);
    // Waits until every submitted batch is done, at most `limit`; answers
    // whether they all are.
    bool waitIdle(std::chrono::milliseconds limit);
    // The outcomes of the batches done since the last call, in submission order.
    std::vector<Outcome> takeOutcomes();

    // Appends the bytes to the file (creating its folder) and syncs them to
    // disk; on a failure no part of the batch stays in the file.
    static Outcome append(const QString& path, const QByteArray& bytes);

private:
    struct State;
    std::shared_ptr<State> _state;
};

} // namespace nuvora
