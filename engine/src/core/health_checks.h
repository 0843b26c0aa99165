#pragma once

#include "core/json.h"
#include "core/runtime.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace nuvora::engine {

class Dialer;
class Router;

// Measures the members of URLTest and Fallback groups against their test
// address, once after each set-up and then at each group's interval; the
// delays feed the router and go out as "delay" pushes.
class HealthChecks final {
public:
    using PushFn = std::function<void(const Json& message)>;

    HealthChecks(const RuntimeStore& runtimes, Router& router, Dialer& dialer, PushFn push);
    ~HealthChecks();
    HealthChecks(const HealthChecks&) = delete;
    HealthChecks& operator=(const HealthChecks&) = delete;

    // Plans a check of every tested group of a new set-up, due now.
    void schedule(const EngineConfig& config);
    // Ends the schedule; checks under way finish on their own.
    void stop();

private:
    void loop();
    void checkGroup(std::shared_ptr<const Runtime> runtime, GroupDef group);

    const RuntimeStore& _runtimes;
    Router& _router;
    Dialer& _dialer;
    const PushFn _push;

    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
    std::map<std::string, long long> _nextCheck; // group name -> due time (ms)
    std::set<std::string> _checking;
    std::thread _thread;
};

} // namespace nuvora::engine
