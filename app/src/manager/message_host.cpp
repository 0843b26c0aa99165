/*
 * Shows queued messages one after another, with timers driving both the pace and the removals.
 * `message` starts the chain only when it is idle; each step timer then shows the next message or
 * ends the chain. Changes to the visible list go through `setShown`, which signals only when the
 * list differs.
 */
#include "manager/message_host.h"

#include "log/common_print.h"

#include <algorithm>
#include <utility>

namespace nuvora {

MessageHost::MessageHost(QObject* parent)
    : MessageHost(Dependencies{}, Settings{}, parent) {}

MessageHost::MessageHost(Dependencies dependencies, Settings settings, QObject* parent)
    : QObject(parent)
    , _dependencies(std::move(dependencies))
    , _settings(settings) {
    if (!_dependencies.clock)
        _dependencies.clock = &systemClock();
    if (!_dependencies.print)
        _dependencies.print = []() -> CommonPrint& { return commonPrint(); };
}

MessageHost::~MessageHost() = default;

void MessageHost::message(const QString& text) {
    // Destroying a timer inside its own callback would destroy the function being run, so spent
    // timers are cleared only while none is firing.
    if (_firing == 0)
        std::erase_if(_timers, [](const std::unique_ptr<ClockTimer>& timer) { return !timer->isActive(); });
    CommonMessage next = CommonMessage::create(text);
    _dependencies.print().log(text);
    _queue.push_back(std::move(next));
    if (_working)
        return;
    _working = true;
    showNext();
}

void MessageHost::showNext() {
    CommonMessage next = std::move(_queue.front());
    _queue.pop_front();
    QList<CommonMessage> shown = _shown;
    shown.append(next);
    setShown(std::move(shown));
    // The removal timer starts after the step. With a 1000 ms step and 3000 ms durations, two
    // messages queued together appear at 0 and 1 seconds and leave at 4 and 5.
    startTimer(_settings.step, [this, id = next.id, duration = next.duration] {
        startTimer(duration, [this, id] { remove(id); });
        if (_queue.empty())
            _working = false;
        else
            showNext();
    });
}

void MessageHost::remove(const QString& id) {
    QList<CommonMessage> shown = _shown;
    shown.removeIf([&id](const CommonMessage& message) { return message.id == id; });
    setShown(std::move(shown));
}

void MessageHost::setShown(QList<CommonMessage> shown) {
    if (shown == _shown)
        return;
    _shown = std::move(shown);
    emit messagesChanged(_shown);
}

void MessageHost::startTimer(std::chrono::milliseconds delay, std::function<void()> fire) {
    _timers.push_back(_dependencies.clock->startTimer(delay, false, [this, fire = std::move(fire)] {
        ++_firing;
        fire();
        --_firing;
    }));
}

} // namespace nuvora
