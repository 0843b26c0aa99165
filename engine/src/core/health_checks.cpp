#include "core/health_checks.h"

#include "core/dialer.h"
#include "core/http_fetch.h"
#include "core/routing.h"
#include "core/util.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace nuvora::engine {

HealthChecks::HealthChecks(const RuntimeStore& runtimes, Router& router, Dialer& dialer, PushFn push)
    : _runtimes(runtimes)
    , _router(router)
    , _dialer(dialer)
    , _push(std::move(push)) {
    _thread = std::thread(&HealthChecks::loop, this);
}

HealthChecks::~HealthChecks() {
    stop();
}

void HealthChecks::stop() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) {
        _thread.join();
    }
}

void HealthChecks::schedule(const EngineConfig& config) {
    {
        std::lock_guard lock(_mutex);
        _nextCheck.clear();
        long long now = nowMs();
        for (const auto& group : config.groups) {
            if (group.kind == GroupKind::URLTest || group.kind == GroupKind::Fallback) {
                _nextCheck[group.name] = now;
            }
        }
    }
    _wake.notify_all();
}

void HealthChecks::loop() {
    std::unique_lock lock(_mutex);
    while (!_stopping) {
        _wake.wait_for(lock, std::chrono::milliseconds(250));
        if (_stopping) {
            return;
        }
        long long now = nowMs();
        std::vector<std::string> due;
        for (auto& [name, next] : _nextCheck) {
            if (next <= now) {
                due.push_back(name);
            }
        }
        if (due.empty()) {
            continue;
        }
        lock.unlock();
        auto runtime = _runtimes.current();
        lock.lock();
        for (const auto& name : due) {
            const GroupDef* group = runtime->config.findGroup(name);
            if (!group) {
                _nextCheck.erase(name);
                continue;
            }
            if (group->interval > 0) {
                _nextCheck[name] = now + group->interval * 1000LL;
            } else {
                _nextCheck.erase(name);
            }
            if (!_checking.insert(name).second) {
                continue; // the previous check of this group is still running
            }
            std::thread([this, runtime, copy = *group] {
                checkGroup(runtime, copy);
                std::lock_guard done(_mutex);
                _checking.erase(copy.name);
            }).detach();
        }
    }
}

void HealthChecks::checkGroup(std::shared_ptr<const Runtime> runtime, GroupDef group) {
    const std::string address = group.url.empty() ? runtime->testUrl : group.url;
    auto url = Url::parse(address);
    if (!url) {
        return; // no test address: nothing to measure against
    }
    for (const auto& member : Router::members(*runtime, group)) {
        Json value = -1;
        Route route = _router.routeTo(*runtime, member, url->host);
        if (route.error.empty() && !route.reject) {
            auto start = std::chrono::steady_clock::now();
            std::string error;
            Fd fd = _dialer.dial(route, Target{url->host, url->port}, error);
            if (fd.valid() && httpGetOver(fd.get(), *url, "BrambletCore", true, group.timeoutMs, 0, error)) {
                auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
                value = std::max<long long>(1, elapsed);
            }
        }
        _router.recordDelay(member, value.get<int>());
        _push({{"type", "delay"}, {"data", {{"name", member}, {"url", address}, {"value", value}}}});
    }
}

} // namespace nuvora::engine
