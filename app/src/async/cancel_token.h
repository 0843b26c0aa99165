#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace nuvora {

// Asks work that can be stopped (network replies) to stop. Copies share one
// flag: whoever holds a copy may cancel, and every holder sees it. Cancelling
// runs the registered actions once, on the calling (UI) thread; cancelling
// again does nothing.
class CancelToken {
public:
    CancelToken()
        : _state(std::make_shared<State>()) {}

    bool isCancelled() const { return _state->cancelled; }

    void cancel() {
        if (_state->cancelled)
            return;
        _state->cancelled = true;
        // Taken out first: an action may register or remove others.
        auto actions = std::exchange(_state->actions, {});
        for (auto& [id, action] : actions)
            action();
    }

    // Runs `action` when the token is cancelled (at once when it is already).
    // Answers an id for `removeAction`, 0 when it ran at once.
    std::uint64_t onCancel(std::function<void()> action) {
        if (_state->cancelled) {
            action();
            return 0;
        }
        const std::uint64_t id = ++_state->nextId;
        _state->actions.emplace(id, std::move(action));
        return id;
    }

    // Drops an action that has not run; work that ended no longer needs stopping.
    void removeAction(std::uint64_t id) { _state->actions.erase(id); }

    bool operator==(const CancelToken& other) const { return _state == other._state; }

private:
    struct State {
        bool cancelled = false;
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, std::function<void()>> actions;
    };
    std::shared_ptr<State> _state;
};

} // namespace nuvora
