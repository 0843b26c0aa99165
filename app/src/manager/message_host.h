#pragma once

// The message host: notices handed to it come on show one per second, each
// staying about four seconds (the one-second step plus its own three).

#include "common/clock.h"
#include "models/view_state.h"
#include "state/global_state.h"

#include <QList>
#include <QObject>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace nuvora {

class CommonPrint;

class MessageHost final : public QObject, public MessageManager {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MessageHost)

public:
    struct Dependencies {
        Clock* clock = nullptr;              // none: the system clock
        std::function<CommonPrint&()> print; // none: the process-wide debug print
    };
    struct Settings {
        // The wait after each message comes on show before the next one may.
        std::chrono::milliseconds step{1000};
    };

    explicit MessageHost(QObject* parent = nullptr);
    MessageHost(Dependencies dependencies, Settings settings, QObject* parent = nullptr);
    // Nothing of it runs afterwards.
    ~MessageHost() override;

    // MessageManager: queues a new 3-second message and logs its text.
    void message(const QString& text) override;

    // The messages on show, oldest first.
    const QList<CommonMessage>& messages() const { return _shown; }

signals:
    // Each real change of the messages on show.
    void messagesChanged(const QList<nuvora::CommonMessage>& messages);

private:
    void showNext();
    void remove(const QString& id);
    void setShown(QList<CommonMessage> shown);
    void startTimer(std::chrono::milliseconds delay, std::function<void()> fire);

    Dependencies _dependencies;
    Settings _settings;
    std::deque<CommonMessage> _queue;
    QList<CommonMessage> _shown;
    bool _working = false; // the queue is being worked off
    // A timer is never destroyed while it fires: spent ones go at the next message.
    std::vector<std::unique_ptr<ClockTimer>> _timers;
    int _firing = 0;
};

} // namespace nuvora
