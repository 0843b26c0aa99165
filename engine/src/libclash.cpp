/*
 * Exposes one process-wide engine through C functions for a host that loads it as a library.
 * Actions and the quick start run on detached threads and answer through the host's postText
 * callback, while the getters answer directly with text the caller must free. The host has to
 * install its callback table first, because texts posted before that are dropped.
 */
#include "bramblet/libclash.h"

#include "core/engine.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

using nuvora::engine::Engine;
using nuvora::engine::Json;

namespace {

std::mutex apiMutex;
BrambletNativeApi api{};
std::atomic<long long> messagePort{0};

// The callback is copied under the lock but called after its release, so a host that re-enters
// this interface from it cannot deadlock on apiMutex.
void post(long long port, const std::string& text) {
    BrambletPostText postText = nullptr;
    {
        std::lock_guard lock(apiMutex);
        postText = api.postText;
    }
    if (postText && port != 0) {
        postText(port, text.c_str());
    }
}

// One engine for the whole process; connection threads may outlive any caller.
Engine& engine() {
    static Engine* instance = [] {
        ::signal(SIGPIPE, SIG_IGN);
        // Never deleted, so detached threads can still use it while the process shuts down. The
        // port is read anew for each message, so attachMessagePort takes effect at once.
        return new Engine(
            [](const Json& message) { post(messagePort.load(), nuvora::engine::dumpJson(message)); });
    }();
    return *instance;
}

// The buffer comes from malloc to match the free in freeCString; it is null when memory runs out.
char* copyText(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out) {
        std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

std::string errorOf(const Json& reply) {
    if (reply.value("code", 0) != 0) {
        return reply["data"].is_string() ? reply["data"].get<std::string>() : "failed";
    }
    return "";
}

} // namespace

extern "C" {

void initNativeApiBridge(void* table) {
    std::lock_guard lock(apiMutex);
    if (table) {
        const auto* given = static_cast<const BrambletNativeApi*>(table);
        // A table of another version is ignored and the one installed before stays in use.
        if (given->version == BRAMBLET_NATIVE_API_VERSION) {
            api = *given;
        }
    }
}

void attachMessagePort(long long port) {
    messagePort = port;
}

void invokeAction(char* action, long long port) {
    // Copied before the thread starts, because the caller may release its buffer once this
    // returns.
    std::string text = action ? action : "";
    std::thread([text = std::move(text), port] {
        auto request = nuvora::engine::readJson(text);
        Json reply;
        if (!request) {
            reply = {{"method", nullptr},
                     {"data", "malformed action: " + request.message},
                     {"id", nullptr},
                     {"code", -1}};
        } else {
            reply = engine().handle(*request);
        }
        post(port, nuvora::engine::dumpJson(reply));
    }).detach();
}

void startListener(void) {
    engine().handle({{"method", "startListener"}, {"data", nullptr}, {"id", "lib"}});
}

void quickStart(char* initParams, char* setupParams, char* stateParams, long long port) {
    std::string init = initParams ? initParams : "";
    std::string setup = setupParams ? setupParams : "";
    std::string state = stateParams ? stateParams : "";
    std::thread([init, setup, state, port] {
        Engine& core = engine();
        Json reply = core.handle({{"method", "initClash"}, {"data", init}, {"id", "quickStart"}});
        if (reply["data"] != true) {
            post(port, "initClash failed");
            return;
        }
        reply = core.handle({{"method", "setupConfig"}, {"data", setup}, {"id", "quickStart"}});
        std::string error = errorOf(reply);
        // setupConfig can also report a fault as text with code 0, so both forms are checked. The
        // host receives an empty text on success.
        if (error.empty() && reply["data"].is_string()) {
            error = reply["data"].get<std::string>();
        }
        if (!error.empty()) {
            post(port, error);
            return;
        }
        reply = core.handle({{"method", "setState"}, {"data", state}, {"id", "quickStart"}});
        post(port, reply["data"] == true ? "" : "setState failed");
    }).detach();
}

char* getTraffic(void) {
    return copyText(nuvora::engine::dumpJson(engine().trafficSample()));
}

char* getCurrentProfileName(void) {
    return copyText(engine().currentProfileName());
}

char* getAndroidVpnOptions(void) {
    return copyText(nuvora::engine::dumpJson(engine().vpnOptions()));
}

void updateDns(char* dns) {
    engine().setDns(dns ? dns : "");
}

void freeCString(char* text) {
    std::free(text);
}

} // extern "C"
