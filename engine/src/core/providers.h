#pragma once

#include "core/home_dir.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nuvora::engine {

// Proxy and rule providers: loads each from its file, inline payload or address
// (in the background, cached in the home directory) into the runtime in force,
// and reports their state.
class Providers final {
public:
    using LogFn = std::function<void(const std::string& level, const std::string& text)>;
    using PushFn = std::function<void(const Json& message)>;

    Providers(const HomeDir& home, RuntimeStore& runtimes, LogFn log, PushFn push)
        : _home(home)
        , _runtimes(runtimes)
        , _log(std::move(log))
        , _push(std::move(push)) {}

    // Forgets the states of an older set-up.
    void reset(uint64_t generation);
    // Loads the providers of a new set-up; downloads run on threads of their own.
    void load(std::shared_ptr<const Runtime> runtime, uint64_t generation);
    // The JSON text of every provider's state, or of the one named ("" when unknown).
    std::string report(const std::string& name);

private:
    struct State {
        int count = 0;
        std::string updatedAt;
        Json subscriptionInfo;
        bool updating = false;
    };

    void loadOne(const ProviderDef& provider, uint64_t generation, bool download);
    Result<std::string> download(const ProviderDef& provider, Json& subscription);
    Result<void> apply(const ProviderDef& provider, const std::string& content, uint64_t generation);

    const HomeDir& _home;
    RuntimeStore& _runtimes;
    const LogFn _log;
    const PushFn _push;

    std::mutex _mutex;
    uint64_t _generation = 0;
    std::map<std::string, State> _states;
};

} // namespace nuvora::engine
