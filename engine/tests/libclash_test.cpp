/*
 * Loads the engine as a shared library and calls its exported C functions as a host program would,
 * with plain char pointers and numeric ports. The host hands over the postText callback once;
 * replies then arrive through it and are filed in `posted` under their port, where waitPosted
 * picks them up. Each call that answers through a port is given a number of its own, which ties
 * the reply to the call. The callback has to be in place before the first action, and returned
 * strings go back through freeCString.
 */
#include "bramblet/libclash.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

using nuvora::engine::Json;

namespace {

std::mutex postedMutex;
std::condition_variable postedChanged;
// A multimap, because a port may receive several messages before one is picked up; in a plain map,
// emplace would drop the later ones.
std::multimap<long long, std::string> posted;

// Stores a std::string built from `text`, so the library's pointer is not used after the return.
int postText(long long port, const char* text) {
    std::lock_guard lock(postedMutex);
    posted.emplace(port, text);
    postedChanged.notify_all();
    return 1;
}

// The predicate runs with the lock held, so finding, copying and erasing a message is one step.
// After five seconds without one the result is empty, which makes a caller that parses it as JSON
// fail.
std::string waitPosted(long long port) {
    std::unique_lock lock(postedMutex);
    std::string out;
    postedChanged.wait_for(lock, std::chrono::seconds(5), [&] {
        auto it = posted.find(port);
        if (it == posted.end()) {
            return false;
        }
        out = it->second;
        posted.erase(it);
        return true;
    });
    return out;
}

// The cast is unchecked: F must match the exported function's real signature.
template <typename F>
F symbol(void* lib, const char* name) {
    return reinterpret_cast<F>(dlsym(lib, name));
}

} // namespace

TEST(EngineLibrary, ServesActionsThroughPorts) {
    // RTLD_NOW resolves the library's function references at once, so a missing one fails here
    // with a dlerror text and not in the middle of a call.
    void* lib = dlopen(LIBCLASH_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name :
         {"initNativeApiBridge", "attachMessagePort", "invokeAction", "startListener", "quickStart",
          "getTraffic", "getCurrentProfileName", "getAndroidVpnOptions", "updateDns", "freeCString"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    BrambletNativeApi api{BRAMBLET_NATIVE_API_VERSION, &postText};
    symbol<void (*)(void*)>(lib, "initNativeApiBridge")(&api);
    symbol<void (*)(long long)>(lib, "attachMessagePort")(99);
    auto invoke = symbol<void (*)(char*, long long)>(lib, "invokeAction");

    // A std::string and not a literal, because invokeAction takes a non-const char pointer.
    std::string action = R"({"method":"getIsInit","data":null,"id":"a1"})";
    invoke(action.data(), 1);
    Json reply = Json::parse(waitPosted(1));
    EXPECT_EQ(reply["id"], "a1");
    EXPECT_EQ(reply["data"], false);

    QTemporaryDir home;
    std::string init =
        nuvora::engine::dumpJson(Json{{"home-dir", home.path().toStdString()}, {"version", 6}});
    std::string setup =
        nuvora::engine::dumpJson(Json{{"config", {{"mixed-port", 0}, {"rule", {"MATCH,NOWHERE"}}}},
                                      {"selected-map", Json::object()},
                                      {"test-url", ""}});
    std::string state =
        R"({"vpn-props":{},"only-statistics-proxy":false,"current-profile-name":"work","bypass-domain":[]})";
    symbol<void (*)(char*, char*, char*, long long)>(lib, "quickStart")(init.data(), setup.data(),
                                                                        state.data(), 2);
    EXPECT_NE(waitPosted(2).find("unknown target NOWHERE"), std::string::npos);
    // Only the set-up text is replaced, so this also shows that a failed start does not stand in
    // the way of the next one.
    setup = nuvora::engine::dumpJson(
        Json{{"config", Json::object()}, {"selected-map", Json::object()}, {"test-url", ""}});
    symbol<void (*)(char*, char*, char*, long long)>(lib, "quickStart")(init.data(), setup.data(),
                                                                        state.data(), 3);
    EXPECT_EQ(waitPosted(3), "");

    // Returned text is compared or parsed into a Json of its own before it is freed, since the
    // pointer is no longer valid afterwards.
    auto freeText = symbol<void (*)(char*)>(lib, "freeCString");
    char* name = symbol<char* (*)()>(lib, "getCurrentProfileName")();
    EXPECT_STREQ(name, "work");
    freeText(name);
    char* traffic = symbol<char* (*)()>(lib, "getTraffic")();
    EXPECT_EQ(Json::parse(traffic), Json::parse(R"({"up":0,"down":0})"));
    freeText(traffic);
    std::string dns = "127.0.0.53";
    symbol<void (*)(char*)>(lib, "updateDns")(dns.data());
    char* options = symbol<char* (*)()>(lib, "getAndroidVpnOptions")();
    Json vpn = Json::parse(options);
    freeText(options);
    EXPECT_EQ(vpn["dnsServerAddress"], "127.0.0.53");
    EXPECT_TRUE(vpn["enable"].is_boolean());

    std::string startLog = R"({"method":"startLog","data":null,"id":"l"})";
    invoke(startLog.data(), 4);
    waitPosted(4);
    std::string bad = "not json";
    invoke(bad.data(), 5);
    EXPECT_EQ(Json::parse(waitPosted(5))["code"], -1);
    // The brackets balance and the text is complete JSON, so only its depth of 100,000 is at
    // issue. A parser that recursed once per level could run out of stack.
    std::string deep = R"({"method":"setState","id":"d","data":)" + std::string(100000, '[') +
                       std::string(100000, ']') + "}";
    invoke(deep.data(), 6);
    Json refused = Json::parse(waitPosted(6));
    EXPECT_EQ(refused["code"], -1);
    EXPECT_NE(refused["data"].get<std::string>().find("nested deeper"), std::string::npos);
    // The library is never unloaded: its connection threads may outlive the caller.
}
