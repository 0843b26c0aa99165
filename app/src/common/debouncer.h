#pragma once

#include "enum/enums.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>

class QTimer;

namespace nuvora {

namespace detail {

// One pending one-shot timer per tag. A firing timer removes its tag's entry
// before the work runs, so the work may arm the same tag again.
class TagTimers final {
public:
    TagTimers() = default;
    ~TagTimers();
    TagTimers(const TagTimers&) = delete;
    TagTimers& operator=(const TagTimers&) = delete;

    bool isPending(FunctionTag tag) const { return _timers.contains(tag); }
    // Replaces any pending timer of `tag` by one that runs `onFire` after `duration`.
    void start(FunctionTag tag, std::chrono::milliseconds duration, std::function<void()> onFire);
    void cancel(FunctionTag tag);

private:
    struct Release {
        void operator()(QTimer* timer) const;
    };
    std::map<FunctionTag, std::unique_ptr<QTimer, Release>> _timers;
};

} // namespace detail

// Runs the last action requested for a tag once the tag has been quiet for the
// call's duration. Timers belong to the calling (UI) thread's event loop.
class Debouncer final {
public:
    static constexpr std::chrono::milliseconds defaultDuration{600};

    // Restarts the tag's timer; when it fires, `action` (with whatever values it
    // captured) runs. An earlier pending action of the tag never runs.
    void call(FunctionTag tag, std::function<void()> action,
              std::chrono::milliseconds duration = defaultDuration);
    // Drops the tag's pending action, if any.
    void cancel(FunctionTag tag);
    bool isPending(FunctionTag tag) const { return _timers.isPending(tag); }

private:
    detail::TagTimers _timers;
};

// Lets at most one action per tag through in each window.
class Throttler final {
public:
    static constexpr std::chrono::milliseconds defaultDuration{600};

    // Runs `action` at the end of a window that this call opens. Answers true
    // when a window was already open: then nothing is scheduled (the call is dropped).
    bool call(FunctionTag tag, std::function<void()> action,
              std::chrono::milliseconds duration = defaultDuration);
    // Runs `action` at once and opens a window of `duration` in which further
    // calls for the tag are ignored; ignored as well while a window is open.
    void callImmediate(FunctionTag tag, const std::function<void()>& action,
                       std::chrono::milliseconds duration);
    // Closes the tag's window; a pending `call` action does not run.
    void cancel(FunctionTag tag);
    bool isPending(FunctionTag tag) const { return _timers.isPending(tag); }

private:
    detail::TagTimers _timers;
};

// The process-wide instances, created on first use (on the UI thread).
Debouncer& debouncer();
Throttler& throttler();

} // namespace nuvora
