// The control protocol: one request {"method","data","id"} in, one reply
// {"method","data","id","code"} out. Each served method is one row of the table
// below; a row reads its argument and calls one operation of the engine.
#include "core/engine.h"

#include <malloc.h>
#include <unistd.h>

#include <concepts>
#include <cstdio>
#include <set>
#include <string_view>
#include <unordered_map>

namespace nuvora::engine {

namespace {

// A handler's answer: the reply's data, with code -1 for a failed request.
struct Reply {
    Json data;
    // Stays 0 when a handler returns a bare value, so `return false` or a returned fault text
    // still goes out with code 0; only the two-argument constructor can set -1.
    int code = 0;

    // Implicit on purpose: handlers can return a bool, a text or a Json directly. Taking T by
    // value turns a string literal into a plain pointer that Json accepts, and the constraint
    // keeps out types Json cannot be built from.
    template <typename T>
    requires std::constructible_from<Json, T> Reply(T value)
        : data(std::move(value)) {}
    Reply(Json value, int code)
        : data(std::move(value))
        , code(code) {}
};

using Handler = Reply (*)(Engine& engine, const Json& data);

// A record argument: an object, or the JSON text of one.
Result<Json> readArgument(const Json& data) {
    if (data.is_object()) {
        return data;
    }
    if (!data.is_string()) {
        return Failure{"the argument must be the JSON text of a record"};
    }
    // One level of text is unwrapped, no more. The text {"a":1} yields a record, while [1] or a
    // quoted string is valid JSON but is turned down by the object check below.
    auto parsed = readJson(data.get<std::string>());
    if (!parsed) {
        return Failure{"the argument is not valid JSON: " + parsed.message};
    }
    if (!parsed->is_object()) {
        return Failure{"the argument must be the JSON text of an object"};
    }
    return parsed;
}

// For the methods that take a record and answer with a fault text ("" on success).
template <std::string (Engine::*operation)(const Json&)>
Reply withRecord(Engine& engine, const Json& data, const char* method) {
    // Both outcomes become one text with code 0, so the client learns of a failure from the text.
    // For data 5, "updateConfig" answers "updateConfig: the argument must be the JSON text of a
    // record" and the engine operation is not called.
    auto params = readArgument(data);
    return params ? (engine.*operation)(*params) : std::string(method) + ": " + params.message;
}

// Resident memory of this process in bytes. The second number in statm counts resident pages, so
// 2560 pages of 4096 bytes give 10485760. If the file cannot be opened or read as two numbers, the
// result is 0.
long residentBytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    // The page size is asked of the system because it differs between devices, and statm counts in
    // pages.
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Built once, on the first call, and shared afterwards. The keys are views of string literals,
// which live as long as the program; a key made from a temporary string would dangle. The lambdas
// must capture nothing, or they would not convert to the plain function pointers of Handler.
const std::unordered_map<std::string_view, Handler>& methodTable() {
    static const std::unordered_map<std::string_view, Handler> table{
        {"initClash",
         [](Engine& engine, const Json& data) -> Reply {
             auto params = readArgument(data);
             // The order of the tests matters: the result is read only once it is known to hold a
             // record, and the member only once it is known to exist.
             if (!params || !params->contains("home-dir") || !(*params)["home-dir"].is_string()) {
                 return false;
             }
             return engine.init((*params)["home-dir"].get<std::string>());
         }},
        {"getIsInit", [](Engine& engine, const Json&) -> Reply { return engine.initialised(); }},
        {"forceGc",
         [](Engine&, const Json&) -> Reply {
             ::malloc_trim(0);
             // The answer is true whether or not malloc_trim could give memory back to the system.
             return true;
         }},
        {"validateConfig",
         [](Engine& engine, const Json& data) -> Reply {
             // Only text is taken here, not an object as in the record methods, because the text
             // itself is what gets validated.
             if (!data.is_string()) {
                 return "validateConfig expects the configuration text";
             }
             return engine.validateConfig(data.get<std::string>());
         }},
        {"updateConfig",
         [](Engine& engine, const Json& data) {
             return withRecord<&Engine::updateConfig>(engine, data, "updateConfig");
         }},
        {"setupConfig",
         [](Engine& engine, const Json& data) {
             return withRecord<&Engine::setupConfig>(engine, data, "setupConfig");
         }},
        {"getConfig",
         [](Engine& engine, const Json& data) -> Reply {
             if (!data.is_string()) {
                 // Success answers with the configuration itself, so a failure needs code -1 to be
                 // told apart from it.
                 return {"getConfig expects the path of a profile file", -1};
             }
             auto config = engine.profileConfig(data.get<std::string>());
             if (!config) {
                 return {config.message, -1};
             }
             // The result is local and finished with, so moving it out spares a deep copy of the
             // whole profile tree.
             return std::move(*config);
         }},
        {"getProxies", [](Engine& engine, const Json&) -> Reply { return engine.proxies(); }},
        {"changeProxy",
         [](Engine& engine, const Json& data) -> Reply {
             auto params = readArgument(data);
             if (!params) {
                 return "changeProxy: " + params.message;
             }
             auto group = params->find("group-name");
             auto proxy = params->find("proxy-name");
             // The comparisons with end() come first because an end iterator must not be
             // dereferenced. Empty names pass this test and are left to the engine.
             if (group == params->end() || proxy == params->end() || !group->is_string() ||
                 !proxy->is_string()) {
                 return "changeProxy needs \"group-name\" and \"proxy-name\" texts";
             }
             return engine.changeProxy(group->get<std::string>(), proxy->get<std::string>());
         }},
        {"getTraffic", [](Engine& engine, const Json&) -> Reply { return dumpJson(engine.trafficSample()); }},
        {"getTotalTraffic",
         [](Engine& engine, const Json&) -> Reply { return dumpJson(engine.traffic().totals()); }},
        {"resetTraffic",
         [](Engine& engine, const Json&) -> Reply {
             engine.traffic().reset();
             return true;
         }},
        {"closeConnections",
         [](Engine& engine, const Json&) -> Reply {
             engine.closeConnections();
             return true;
         }},
        {"getExternalProviders",
         [](Engine& engine, const Json&) -> Reply { return engine.providersReport(""); }},
        {"getExternalProvider",
         [](Engine& engine, const Json& data) -> Reply {
             if (!data.is_string()) {
                 return "";
             }
             return engine.providersReport(data.get<std::string>());
         }},
        {"startLog",
         [](Engine& engine, const Json&) -> Reply {
             engine.setLogging(true);
             return true;
         }},
        {"stopLog",
         [](Engine& engine, const Json&) -> Reply {
             engine.setLogging(false);
             return true;
         }},
        {"startListener", [](Engine& engine, const Json&) -> Reply { return engine.startListener(); }},
        {"stopListener", [](Engine& engine, const Json&) -> Reply { return engine.stopListener(); }},
        {"getMemory", [](Engine&, const Json&) -> Reply { return std::to_string(residentBytes()); }},
        {"setState",
         [](Engine& engine, const Json& data) -> Reply {
             auto params = readArgument(data);
             // The parse message is dropped here: the client gets only false. The true below means
             // that a record was handed over.
             if (!params) {
                 return false;
             }
             engine.setState(std::move(*params));
             return true;
         }},
    };
    return table;
}

// Methods of the protocol that this connection does not serve: they belong to
// the library form or to the client's own side.
const std::set<std::string_view>& unservedMethods() {
    // Listing a name here changes only the error text, since unlisted names fail with -1 too. The
    // handler table is searched first, so a name found in both is served.
    static const std::set<std::string_view> names{"message",
                                                  "shutdown",
                                                  "asyncTestDelay",
                                                  "getConnections",
                                                  "resetConnections",
                                                  "closeConnection",
                                                  "updateGeoData",
                                                  "updateExternalProvider",
                                                  "sideLoadExternalProvider",
                                                  "getCountryCode",
                                                  "crash",
                                                  "startTun",
                                                  "stopTun",
                                                  "getRunTime",
                                                  "updateDns",
                                                  "getAndroidVpnOptions",
                                                  "getCurrentProfileName"};
    return names;
}

// Names match exactly, including case: "getproxies" is unknown although "getProxies" is served.
// Exceptions from a handler pass through to the caller, which turns them into a reply.
Reply dispatch(Engine& engine, const std::string& method, const Json& data) {
    const auto& table = methodTable();
    if (auto it = table.find(method); it != table.end()) {
        return it->second(engine, data);
    }
    if (unservedMethods().count(method)) {
        return {"method " + method + " is not served over this connection", -1};
    }
    return {"unknown method " + method, -1};
}

} // namespace

// Every returned reply has all four keys. Those not yet known stay null, as "id" and "method" do
// when the request is not an object.
Json Engine::handle(const Json& request) {
    Json reply = {{"method", nullptr}, {"data", nullptr}, {"id", nullptr}, {"code", 0}};
    if (!request.is_object()) {
        reply["code"] = -1;
        reply["data"] = "a request must be a JSON object";
        return reply;
    }
    // By reference: a copy of outside data is recursive, and only the dispatch needs it.
    static const Json none;
    // Read before the method is checked, so that even a request without a usable method gets its
    // id back. The id may be any JSON value and is echoed unchanged.
    auto id = request.find("id");
    if (id != request.end()) {
        reply["id"] = *id;
    }
    auto method = request.find("method");
    if (method == request.end() || !method->is_string()) {
        reply["code"] = -1;
        reply["data"] = "a request needs a \"method\" text";
        return reply;
    }
    const std::string name = method->get<std::string>();
    // Set before the handler runs, so a reply to an unknown method or a thrown exception still
    // names the method asked for.
    reply["method"] = name;
    int code = 0;
    try {
        auto data = request.find("data");
        // Absent data reaches the handler as null, just like an explicit null. Both arms are const
        // lvalues of the same type, so the conditional yields a reference; an arm of another type
        // could bring in a temporary copy.
        Reply answer = dispatch(*this, name, data == request.end() ? none : *data);
        reply["data"] = std::move(answer.data);
        code = answer.code;
    } catch (const std::exception& e) {
        // The method and id already stored survive a throw; only data and code are replaced. An
        // exception with the text "x" gives "internal error: x" and code -1. Types not derived
        // from std::exception are not caught here.
        code = -1;
        reply["data"] = std::string("internal error: ") + e.what();
    }
    reply["code"] = code;
    return reply;
}

} // namespace nuvora::engine
