#include "core/engine.h"

#include "core/fault_hooks.h"
#include "core/http_fetch.h"
#include "core/mixed_listener.h"
#include "core/yaml_json.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <set>

namespace nuvora::engine {

namespace {

const std::set<std::string>& methodNames() {
    static const std::set<std::string> names{"message",
                                             "initClash",
                                             "getIsInit",
                                             "forceGc",
                                             "shutdown",
                                             "validateConfig",
                                             "updateConfig",
                                             "getConfig",
                                             "getProxies",
                                             "changeProxy",
                                             "getTraffic",
                                             "getTotalTraffic",
                                             "resetTraffic",
                                             "asyncTestDelay",
                                             "getConnections",
                                             "closeConnections",
                                             "resetConnections",
                                             "closeConnection",
                                             "getExternalProviders",
                                             "getExternalProvider",
                                             "updateGeoData",
                                             "updateExternalProvider",
                                             "sideLoadExternalProvider",
                                             "startLog",
                                             "stopLog",
                                             "startListener",
                                             "stopListener",
                                             "getCountryCode",
                                             "getMemory",
                                             "crash",
                                             "setupConfig",
                                             "setState",
                                             "startTun",
                                             "stopTun",
                                             "getRunTime",
                                             "updateDns",
                                             "getAndroidVpnOptions",
                                             "getCurrentProfileName"};
    return names;
}

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    return text;
}

bool domainSuffix(const std::string& host, const std::string& suffix) {
    if (host == suffix) {
        return true;
    }
    return host.size() > suffix.size() &&
           host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           host[host.size() - suffix.size() - 1] == '.';
}

bool inPorts(const std::vector<std::pair<int, int>>& ports, int port) {
    for (const auto& [lo, hi] : ports) {
        if (port >= lo && port <= hi) {
            return true;
        }
    }
    return false;
}

Json subscriptionFromHeader(const std::string& header) {
    if (header.empty()) {
        return nullptr;
    }
    Json info = {{"Upload", 0}, {"Download", 0}, {"Total", 0}, {"Expire", 0}};
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find(';', start);
        std::string part = header.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t eq = part.find('=');
        if (eq != std::string::npos) {
            std::string key = part.substr(0, eq);
            key.erase(0, key.find_first_not_of(' '));
            long long value = std::atoll(part.c_str() + eq + 1);
            if (key == "upload") {
                info["Upload"] = value;
            } else if (key == "download") {
                info["Download"] = value;
            } else if (key == "total") {
                info["Total"] = value;
            } else if (key == "expire") {
                info["Expire"] = value;
            }
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return info;
}

} // namespace

std::string isoTimeNow() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

std::string randomId() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    uint64_t a = random();
    uint64_t b = random();
    char text[64];
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return text;
}

Engine::Engine(PushFn push)
    : _push(std::move(push))
    , _loopbackPorts(FaultHooks::fromEnvironment().loopbackPorts)
    , _runtime(std::make_shared<Runtime>())
    , _listener(std::make_unique<MixedListener>(*this)) {
    _healthThread = std::thread(&Engine::healthLoop, this);
}

Engine::~Engine() {
    {
        std::lock_guard lock(_healthMutex);
        _stopping = true;
    }
    _healthWake.notify_all();
    if (_healthThread.joinable()) {
        _healthThread.join();
    }
    _listener->stop();
}

void Engine::log(const std::string& level, const std::string& text) {
    if (!_logging.load()) {
        return;
    }
    std::string configured;
    {
        std::lock_guard lock(_mutex);
        configured = _logLevel;
    }
    int rank = logLevelRank(level);
    int threshold = logLevelRank(configured);
    if (threshold >= logLevelRank("silent") || rank < threshold) {
        return;
    }
    _push({{"type", "log"}, {"data", {{"LogLevel", level}, {"Payload", text}}}});
}

Json Engine::handle(const Json& request) {
    Json reply = {{"method", nullptr}, {"data", nullptr}, {"id", nullptr}, {"code", 0}};
    if (!request.is_object()) {
        reply["code"] = -1;
        reply["data"] = "a request must be a JSON object";
        return reply;
    }
    // By reference: a copy of outside data is recursive, and only the dispatch needs it.
    static const Json none;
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
    reply["method"] = name;
    int code = 0;
    try {
        auto data = request.find("data");
        reply["data"] = dispatch(name, data == request.end() ? none : *data, code);
    } catch (const std::exception& e) {
        code = -1;
        reply["data"] = std::string("internal error: ") + e.what();
    }
    reply["code"] = code;
    return reply;
}

Json Engine::parseArgument(const Json& data, std::string& error) {
    if (data.is_object()) {
        return data;
    }
    if (!data.is_string()) {
        error = "the argument must be the JSON text of a record";
        return nullptr;
    }
    try {
        Json parsed = parseJson(data.get<std::string>());
        if (!parsed.is_object()) {
            error = "the argument must be the JSON text of an object";
            return nullptr;
        }
        return parsed;
    } catch (const std::exception& e) {
        error = std::string("the argument is not valid JSON: ") + e.what();
        return nullptr;
    }
}

Json Engine::dispatch(const std::string& method, const Json& data, int& code) {
    std::string error;
    if (method == "initClash") {
        Json params = parseArgument(data, error);
        if (!params.is_object() || !params.contains("home-dir") || !params["home-dir"].is_string()) {
            return false;
        }
        if (!_home.set(params["home-dir"].get<std::string>(), error)) {
            log("error", "[Init] " + error);
            return false;
        }
        _initialised = true;
        return true;
    }
    if (method == "getIsInit") {
        return _initialised.load();
    }
    if (method == "forceGc") {
        ::malloc_trim(0);
        return true;
    }
    if (method == "validateConfig") {
        return doValidateConfig(data);
    }
    if (method == "updateConfig") {
        Json params = parseArgument(data, error);
        return params.is_object() ? doUpdateConfig(params) : "updateConfig: " + error;
    }
    if (method == "setupConfig") {
        Json params = parseArgument(data, error);
        return params.is_object() ? doSetupConfig(params) : "setupConfig: " + error;
    }
    if (method == "getConfig") {
        return doGetConfig(data, code);
    }
    if (method == "getProxies") {
        return doGetProxies();
    }
    if (method == "changeProxy") {
        Json params = parseArgument(data, error);
        return params.is_object() ? doChangeProxy(params) : "changeProxy: " + error;
    }
    if (method == "getTraffic") {
        return dumpJson(trafficSample());
    }
    if (method == "getTotalTraffic") {
        return dumpJson(Json{{"up", _totalUp.load()}, {"down", _totalDown.load()}});
    }
    if (method == "resetTraffic") {
        std::lock_guard lock(_trafficMutex);
        _totalUp = 0;
        _totalDown = 0;
        _lastUp = 0;
        _lastDown = 0;
        return true;
    }
    if (method == "closeConnections") {
        doCloseConnections();
        return true;
    }
    if (method == "getExternalProviders") {
        return providersJson("");
    }
    if (method == "getExternalProvider") {
        if (!data.is_string()) {
            return "";
        }
        return providersJson(data.get<std::string>());
    }
    if (method == "startLog") {
        _logging = true;
        return true;
    }
    if (method == "stopLog") {
        _logging = false;
        return true;
    }
    if (method == "startListener") {
        return doStartListener();
    }
    if (method == "stopListener") {
        return doStopListener();
    }
    if (method == "getMemory") {
        long pages = 0;
        long resident = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
                resident = 0;
            }
            std::fclose(f);
        }
        return std::to_string(resident * ::sysconf(_SC_PAGESIZE));
    }
    if (method == "setState") {
        Json params = parseArgument(data, error);
        if (!params.is_object()) {
            return false;
        }
        std::lock_guard lock(_mutex);
        _coreState = params;
        return true;
    }
    code = -1;
    if (methodNames().count(method)) {
        return "method " + method + " is not served over this connection";
    }
    return "unknown method " + method;
}

std::string Engine::doValidateConfig(const Json& data) {
    if (!data.is_string()) {
        return "validateConfig expects the configuration text";
    }
    Json config;
    try {
        config = parseYaml(data.get<std::string>());
    } catch (const std::exception& e) {
        return e.what();
    }
    if (!config.is_object()) {
        return "the configuration must be a mapping";
    }
    std::string error;
    if (!parseConfig(config, "rules", error)) {
        return error;
    }
    return "";
}

Json Engine::doGetConfig(const Json& data, int& code) {
    code = -1;
    if (!data.is_string()) {
        return "getConfig expects the path of a profile file";
    }
    std::string error;
    auto content = _home.readFile(data.get<std::string>(), error);
    if (!content) {
        return error;
    }
    Json config;
    try {
        config = parseYaml(*content);
    } catch (const std::exception& e) {
        return e.what();
    }
    if (config.is_null()) {
        config = Json::object();
    }
    if (!config.is_object()) {
        return "the profile must be a mapping";
    }
    // The client expects the rule list under "rule".
    if (config.contains("rules")) {
        Json rules = config["rules"];
        config.erase("rules");
        config["rule"] = rules;
    }
    code = 0;
    return config;
}

std::string Engine::doSetupConfig(const Json& params) {
    Json config = params.value("config", Json::object());
    if (config.is_null()) {
        config = Json::object();
    }
    if (!config.is_object()) {
        return "setupConfig: \"config\" must be an object";
    }
    std::map<std::string, std::string> selected;
    if (auto it = params.find("selected-map"); it != params.end() && !it->is_null()) {
        if (!it->is_object()) {
            return "setupConfig: \"selected-map\" must be an object";
        }
        for (const auto& [group, proxy] : it->items()) {
            if (!proxy.is_string()) {
                return "setupConfig: choices in \"selected-map\" must be texts";
            }
            selected[group] = proxy.get<std::string>();
        }
    }
    std::string testUrl;
    if (auto it = params.find("test-url"); it != params.end() && it->is_string()) {
        testUrl = it->get<std::string>();
    }
    std::string error;
    auto parsed = parseConfig(config, "rule", error);
    if (!parsed) {
        return error;
    }
    auto runtime = std::make_shared<Runtime>();
    runtime->config = std::move(*parsed);
    runtime->testUrl = testUrl;

    int port = runtime->config.mixedPort;
    bool rebind = false;
    uint64_t generation = 0;
    {
        std::lock_guard lock(_mutex);
        if (port == 0) {
            port = _mixedPort != 0 ? _mixedPort : 7890;
        }
        rebind = _listenerWanted && (port != _mixedPort || runtime->config.allowLan != _allowLan);
    }
    if (rebind && !applyListener(port, runtime->config.allowLan, error)) {
        return error;
    }
    {
        std::lock_guard lock(_mutex);
        _runtime = runtime;
        generation = ++_generation;
        _selected = selected;
        _mode = runtime->config.mode;
        _logLevel = runtime->config.logLevel;
        _mixedPort = port;
        _allowLan = runtime->config.allowLan;
        _providerStates.clear();
    }
    if (config.contains("dns") && config["dns"].is_object()) {
        log("info", "[DNS] no DNS listener is opened; names are resolved by the system resolver");
    }
    if (config.contains("tun") && config["tun"].is_object() && config["tun"].value("enable", false) == true) {
        log("warning", "[TUN] the TUN device is not available in this engine; ignored");
    }
    if (auto it = config.find("external-controller"); it != config.end() && it->is_string() && !it->empty()) {
        log("info", "[API] external controller " + it->get<std::string>() + " is not offered; ignored");
    }
    if (config.contains("sniffer")) {
        log("info", "[Sniffer] sniffing is not offered; ignored");
    }
    {
        std::lock_guard lock(_healthMutex);
        _nextCheck.clear();
        long long now = nowMs();
        for (const auto& group : runtime->config.groups) {
            if (group.kind == GroupKind::URLTest || group.kind == GroupKind::Fallback) {
                _nextCheck[group.name] = now;
            }
        }
    }
    _healthWake.notify_all();
    loadProviders(runtime, generation);
    log("info", "[Config] applied: " + std::to_string(runtime->config.proxies.size()) + " proxies, " +
                    std::to_string(runtime->config.groups.size()) + " groups, " +
                    std::to_string(runtime->config.rules.size()) + " rules");
    return "";
}

std::string Engine::doUpdateConfig(const Json& params) {
    std::string mode;
    std::string level;
    int port = -1;
    int allowLan = -1;
    if (auto it = params.find("mode"); it != params.end() && !it->is_null()) {
        mode = it->is_string() ? lower(it->get<std::string>()) : "";
        if (mode != "rule" && mode != "global" && mode != "direct") {
            return "updateConfig: invalid mode";
        }
    }
    if (auto it = params.find("log-level"); it != params.end() && !it->is_null()) {
        level = it->is_string() ? it->get<std::string>() : "";
        if (!isLogLevel(level)) {
            return "updateConfig: invalid log-level";
        }
    }
    if (auto it = params.find("mixed-port"); it != params.end() && !it->is_null()) {
        if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 65535) {
            return "updateConfig: mixed-port must be between 0 and 65535";
        }
        port = it->get<int>();
    }
    if (auto it = params.find("allow-lan"); it != params.end() && !it->is_null()) {
        if (!it->is_boolean()) {
            return "updateConfig: allow-lan must be true or false";
        }
        allowLan = it->get<bool>() ? 1 : 0;
    }
    if (auto it = params.find("tun");
        it != params.end() && it->is_object() && it->value("enable", false) == true) {
        log("warning", "[TUN] the TUN device is not available in this engine; ignored");
    }
    bool rebind = false;
    int newPort = 0;
    bool newLan = false;
    {
        std::lock_guard lock(_mutex);
        newPort = port > 0 ? port : _mixedPort;
        newLan = allowLan >= 0 ? allowLan == 1 : _allowLan;
        rebind = _listenerWanted && (newPort != _mixedPort || newLan != _allowLan);
    }
    std::string error;
    if (rebind && !applyListener(newPort, newLan, error)) {
        return error;
    }
    std::lock_guard lock(_mutex);
    if (!mode.empty()) {
        _mode = mode;
    }
    if (!level.empty()) {
        _logLevel = level;
    }
    _mixedPort = newPort;
    _allowLan = newLan;
    return "";
}

std::string Engine::doChangeProxy(const Json& params) {
    auto group = params.find("group-name");
    auto proxy = params.find("proxy-name");
    if (group == params.end() || proxy == params.end() || !group->is_string() || !proxy->is_string()) {
        return "changeProxy needs \"group-name\" and \"proxy-name\" texts";
    }
    const std::string groupName = group->get<std::string>();
    const std::string proxyName = proxy->get<std::string>();
    auto runtime = this->runtime();
    std::vector<std::string> all;
    if (const GroupDef* def = runtime->config.findGroup(groupName)) {
        if (def->kind != GroupKind::Selector) {
            return "group " + groupName + " is not a Selector";
        }
        all = members(*runtime, *def);
    } else if (groupName == "GLOBAL") {
        all = globalMembers(*runtime);
    } else {
        return "group " + groupName + " not found";
    }
    if (std::find(all.begin(), all.end(), proxyName) == all.end()) {
        return "proxy " + proxyName + " is not in group " + groupName;
    }
    std::lock_guard lock(_mutex);
    _selected[groupName] = proxyName;
    return "";
}

std::vector<std::string> Engine::globalMembers(const Runtime& runtime) const {
    std::vector<std::string> all;
    std::set<std::string> seen;
    for (const auto& group : runtime.config.groups) {
        if (group.name != "GLOBAL" && seen.insert(group.name).second) {
            all.push_back(group.name);
        }
    }
    for (const auto& proxy : runtime.config.proxies) {
        if (seen.insert(proxy.name).second) {
            all.push_back(proxy.name);
        }
    }
    for (const auto& [provider, proxies] : runtime.providerProxies) {
        for (const auto& proxy : proxies) {
            if (seen.insert(proxy.name).second) {
                all.push_back(proxy.name);
            }
        }
    }
    all.push_back("DIRECT");
    all.push_back("REJECT");
    return all;
}

Json Engine::doGetProxies() {
    auto runtime = this->runtime();
    const EngineConfig& config = runtime->config;
    Json out = Json::object();
    const std::vector<std::string> globalAll = globalMembers(*runtime);
    for (const auto& name : globalAll) {
        if (const ProxyDef* proxy = findProxy(*runtime, name)) {
            out[name] = {{"name", name}, {"type", proxy->reportType()}};
        }
    }
    out["DIRECT"] = {{"name", "DIRECT"}, {"type", "Direct"}};
    out["REJECT"] = {{"name", "REJECT"}, {"type", "Reject"}};
    for (const auto& group : config.groups) {
        std::string url = group.url.empty() ? runtime->testUrl : group.url;
        out[group.name] = {{"name", group.name},
                           {"type", groupKindName(group.kind)},
                           {"all", members(*runtime, group)},
                           {"now", currentChoice(*runtime, group, "")},
                           {"hidden", group.hidden},
                           {"testUrl", url},
                           {"icon", group.icon}};
    }
    if (!config.findGroup("GLOBAL")) {
        GroupDef global;
        global.name = "GLOBAL";
        global.proxies = globalAll;
        out["GLOBAL"] = {{"name", "GLOBAL"}, {"type", "Selector"},
                         {"all", globalAll}, {"now", currentChoice(*runtime, global, "")},
                         {"hidden", false},  {"testUrl", runtime->testUrl},
                         {"icon", ""}};
    }
    return out;
}

bool Engine::applyListener(int port, bool allowLan, std::string& error) {
    if (!_listener->start(port, allowLan, error)) {
        log("error", "[Inbound] " + error);
        return false;
    }
    log("info", "[Inbound] mixed proxy listening at " + std::string(allowLan ? "*" : "127.0.0.1") + ":" +
                    std::to_string(_listener->port()));
    return true;
}

bool Engine::doStartListener() {
    int port = 0;
    bool allowLan = false;
    {
        std::lock_guard lock(_mutex);
        _listenerWanted = true;
        port = _mixedPort != 0 ? _mixedPort : 7890;
        allowLan = _allowLan;
        _mixedPort = port;
    }
    if (_listener->running() && _listener->port() == port) {
        return true;
    }
    std::string error;
    return applyListener(port, allowLan, error);
}

bool Engine::doStopListener() {
    {
        std::lock_guard lock(_mutex);
        _listenerWanted = false;
    }
    _listener->stop();
    return true;
}

void Engine::doCloseConnections() {
    std::lock_guard lock(_tunnelMutex);
    for (const auto& [id, fds] : _tunnels) {
        ::shutdown(fds.first, SHUT_RDWR);
        ::shutdown(fds.second, SHUT_RDWR);
    }
}

uint64_t Engine::openTunnel(int clientFd, int remoteFd) {
    std::lock_guard lock(_tunnelMutex);
    uint64_t id = _nextTunnel++;
    _tunnels[id] = {clientFd, remoteFd};
    return id;
}

void Engine::closeTunnel(uint64_t id) {
    std::lock_guard lock(_tunnelMutex);
    _tunnels.erase(id);
}

void Engine::countTraffic(uint64_t up, uint64_t down) {
    _totalUp.fetch_add(up, std::memory_order_relaxed);
    _totalDown.fetch_add(down, std::memory_order_relaxed);
}

Json Engine::trafficSample() {
    std::lock_guard lock(_trafficMutex);
    uint64_t up = _totalUp.load();
    uint64_t down = _totalDown.load();
    Json sample = {{"up", up - std::min(up, _lastUp)}, {"down", down - std::min(down, _lastDown)}};
    _lastUp = up;
    _lastDown = down;
    return sample;
}

std::shared_ptr<const Runtime> Engine::runtime() const {
    std::lock_guard lock(_mutex);
    return _runtime;
}

std::string Engine::currentProfileName() const {
    std::lock_guard lock(_mutex);
    auto it = _coreState.find("current-profile-name");
    return it != _coreState.end() && it->is_string() ? it->get<std::string>() : "";
}

Json Engine::vpnOptions() const {
    std::lock_guard lock(_mutex);
    Json bypass = _coreState.value("bypass-domain", Json::array());
    if (!bypass.is_array()) {
        bypass = Json::array();
    }
    return {{"enable", false},
            {"port", _mixedPort},
            {"accessControl", nullptr},
            {"allowBypass", true},
            {"systemProxy", true},
            {"bypassDomain", bypass},
            {"ipv4Address", "172.19.0.1/30"},
            {"ipv6Address", ""},
            {"routeAddress", Json::array()},
            {"dnsServerAddress", _dns}};
}

void Engine::setDns(const std::string& dns) {
    std::lock_guard lock(_mutex);
    _dns = dns;
}

bool Engine::loopbackPortOpen(uint16_t port) const {
    constexpr uint16_t helperPort = 47890;
    if (!_loopbackPorts.count(port) || port == helperPort || port == _controlPort.load()) {
        return false;
    }
    if (_listener->running() && port == _listener->port()) {
        return false;
    }
    std::lock_guard lock(_mutex);
    return port != _mixedPort;
}

bool Engine::refusesAddress(const std::string& ip, uint16_t port) const {
    return net::isLoopbackOrUnspecified(ip) && !loopbackPortOpen(port);
}

bool Engine::refusesTarget(const Target& target) const {
    std::string host = lower(target.host);
    if (host.size() > 1 && host.back() == '.') {
        host.pop_back(); // "localhost." is the same name
    }
    bool loopback = false;
    // Also the short and numeric forms the system resolver takes as addresses ("127.1", "2130706433").
    for (const auto& ip : net::numericAddresses(host)) {
        loopback = loopback || net::isLoopbackOrUnspecified(ip);
    }
    // Such names never leave this machine (RFC 6761), whatever a resolver says.
    loopback = loopback || host == "localhost" || domainSuffix(host, "localhost");
    if (!loopback) {
        auto runtime = this->runtime();
        if (const auto* ips = hostsEntry(*runtime, host)) {
            for (const auto& ip : *ips) {
                loopback = loopback || net::isLoopbackOrUnspecified(ip);
            }
        }
    }
    return loopback && !loopbackPortOpen(target.port);
}

const std::vector<std::string>* Engine::hostsEntry(const Runtime& runtime, const std::string& host) const {
    const auto& hosts = runtime.config.hosts;
    if (auto it = hosts.find(host); it != hosts.end()) {
        return &it->second;
    }
    for (const auto& [pattern, addresses] : hosts) {
        if ((pattern.rfind("+.", 0) == 0 || pattern.rfind("*.", 0) == 0) &&
            domainSuffix(host, pattern.substr(2)) && (pattern[0] == '+' || host != pattern.substr(2))) {
            return &addresses;
        }
    }
    return nullptr;
}

std::vector<std::string> Engine::resolveHost(const Runtime& runtime, const std::string& name,
                                             std::string& error) {
    std::string host = lower(name);
    if (net::isIpLiteral(host)) {
        return {host};
    }
    if (const auto* ips = hostsEntry(runtime, host)) {
        return *ips;
    }
    return net::resolveSystem(host, error);
}

std::vector<std::string> Engine::members(const Runtime& runtime, const GroupDef& group) const {
    std::vector<std::string> out = group.proxies;
    for (const auto& provider : group.use) {
        auto it = runtime.providerProxies.find(provider);
        if (it != runtime.providerProxies.end()) {
            for (const auto& proxy : it->second) {
                out.push_back(proxy.name);
            }
        }
    }
    return out;
}

const ProxyDef* Engine::findProxy(const Runtime& runtime, const std::string& name) const {
    if (const ProxyDef* proxy = runtime.config.findProxy(name)) {
        return proxy;
    }
    for (const auto& [provider, proxies] : runtime.providerProxies) {
        for (const auto& proxy : proxies) {
            if (proxy.name == name) {
                return &proxy;
            }
        }
    }
    return nullptr;
}

std::string Engine::currentChoice(const Runtime& runtime, const GroupDef& group, const std::string& host) {
    std::vector<std::string> all = group.name == "GLOBAL" && !runtime.config.findGroup("GLOBAL")
                                       ? group.proxies
                                       : members(runtime, group);
    if (all.empty()) {
        return "";
    }
    std::lock_guard lock(_mutex);
    switch (group.kind) {
    case GroupKind::Selector: {
        auto it = _selected.find(group.name);
        if (it != _selected.end() && std::find(all.begin(), all.end(), it->second) != all.end()) {
            return it->second;
        }
        return all.front();
    }
    case GroupKind::URLTest: {
        // The fastest member that passed its last check; untested members count as healthy.
        std::string best;
        int bestDelay = 0;
        for (const auto& name : all) {
            auto it = _delays.find(name);
            if (it != _delays.end() && it->second > 0 && (best.empty() || it->second < bestDelay)) {
                best = name;
                bestDelay = it->second;
            }
        }
        if (!best.empty()) {
            return best;
        }
        [[fallthrough]];
    }
    case GroupKind::Fallback: {
        for (const auto& name : all) {
            auto it = _delays.find(name);
            if (it == _delays.end() || it->second > 0) {
                return name;
            }
        }
        return all.front();
    }
    case GroupKind::LoadBalance:
        return all[std::hash<std::string>{}(host) % all.size()];
    case GroupKind::Relay:
        return "";
    }
    return all.front();
}

bool Engine::resolveName(const Runtime& runtime, const std::string& name, const std::string& host,
                         Route& route, int depth) {
    if (depth > 32) {
        route.error = "proxy groups nest too deeply";
        return false;
    }
    route.chains.push_back(name);
    if (name == "DIRECT" || name == "PASS" || name == "COMPATIBLE") {
        return true;
    }
    if (name == "REJECT" || name == "REJECT-DROP") {
        route.reject = true;
        return true;
    }
    const GroupDef* group = runtime.config.findGroup(name);
    GroupDef global;
    if (!group && name == "GLOBAL") {
        global.name = "GLOBAL";
        global.proxies = globalMembers(runtime);
        group = &global;
    }
    if (group) {
        if (group->kind == GroupKind::Relay) {
            for (const auto& member : members(runtime, *group)) {
                Route inner;
                if (!resolveName(runtime, member, host, inner, depth + 1)) {
                    route.error = inner.error;
                    return false;
                }
                if (inner.reject) {
                    route.reject = true;
                    return true;
                }
                route.hops.insert(route.hops.end(), inner.hops.begin(), inner.hops.end());
            }
            if (route.hops.empty()) {
                route.error = "relay " + name + " has no proxies";
                return false;
            }
            return true;
        }
        std::string choice = currentChoice(runtime, *group, host);
        if (choice.empty()) {
            // An empty group must not silently send traffic direct.
            route.error = "group " + name + " has no proxies";
            return false;
        }
        return resolveName(runtime, choice, host, route, depth + 1);
    }
    if (const ProxyDef* proxy = findProxy(runtime, name)) {
        route.hops.push_back(*proxy);
        if (!proxy->dialable()) {
            route.error =
                "proxy " + proxy->name + " of type " + proxy->type + " cannot be dialled by this engine";
            return false;
        }
        return true;
    }
    route.error = "unknown proxy " + name;
    return false;
}

bool Engine::ruleMatches(const Runtime& runtime, const RuleDef& rule, const Inbound& inbound,
                         std::vector<std::string>& ips, bool& resolved) {
    const std::string host = lower(inbound.target.host);
    const bool isIp = net::isIpLiteral(host);
    auto needIps = [&]() -> const std::vector<std::string>& {
        if (isIp) {
            if (ips.empty()) {
                ips.push_back(host);
            }
        } else if (!resolved && !rule.noResolve) {
            resolved = true;
            std::string error;
            ips = resolveHost(runtime, host, error);
        }
        return ips;
    };
    switch (rule.kind) {
    case RuleKind::Domain:
        return !isIp && host == lower(rule.payload);
    case RuleKind::DomainSuffix:
        return !isIp && domainSuffix(host, lower(rule.payload));
    case RuleKind::DomainKeyword:
        return !isIp && host.find(lower(rule.payload)) != std::string::npos;
    case RuleKind::IpCidr:
    case RuleKind::IpCidr6:
        if (!isIp && rule.noResolve) {
            return false;
        }
        for (const auto& ip : needIps()) {
            if (rule.cidr->contains(ip)) {
                return true;
            }
        }
        return false;
    case RuleKind::SrcIpCidr:
        return rule.cidr->contains(inbound.sourceIp);
    case RuleKind::DstPort:
        return inPorts(rule.ports, inbound.target.port);
    case RuleKind::SrcPort:
        return inPorts(rule.ports, inbound.sourcePort);
    case RuleKind::RuleSet: {
        auto it = runtime.providerRules.find(rule.payload);
        if (it == runtime.providerRules.end()) {
            return false;
        }
        for (const auto& inner : it->second) {
            RuleDef copy = inner;
            copy.noResolve = copy.noResolve || rule.noResolve;
            if (inner.kind != RuleKind::RuleSet && ruleMatches(runtime, copy, inbound, ips, resolved)) {
                return true;
            }
        }
        return false;
    }
    case RuleKind::Match:
        return true;
    case RuleKind::GeoIp:
    case RuleKind::GeoSite:
    case RuleKind::Never:
        return false; // no geodata or process data here
    }
    return false;
}

Route Engine::route(const Runtime& runtime, const Inbound& inbound) {
    std::string mode;
    {
        std::lock_guard lock(_mutex);
        mode = _mode;
    }
    Route route;
    if (mode == "direct") {
        route.rule = "Direct";
        route.chains = {"DIRECT"};
        return route;
    }
    std::string target = "DIRECT";
    if (mode == "global") {
        route.rule = "Global";
        target = "GLOBAL";
    } else {
        std::vector<std::string> ips;
        bool resolved = false;
        bool matched = false;
        for (const auto& rule : runtime.config.rules) {
            if (ruleMatches(runtime, rule, inbound, ips, resolved)) {
                route.rule = rule.reportName();
                route.rulePayload = rule.kind == RuleKind::Match ? "" : rule.payload;
                target = rule.target;
                matched = true;
                break;
            }
        }
        if (!matched) {
            route.rule = "Match";
        }
    }
    resolveName(runtime, target, lower(inbound.target.host), route, 0);
    std::reverse(route.chains.begin(), route.chains.end());
    return route;
}

Fd Engine::dial(const Route& route, const Target& target, std::string& error) {
    bool refused = false;
    return dialRoute(route, target, false, error, refused);
}

Fd Engine::dialForClient(const Route& route, const Target& target, std::string& error, bool& refused) {
    refused = false;
    return dialRoute(route, target, true, error, refused);
}

Fd Engine::dialRoute(const Route& route, const Target& target, bool forClient, std::string& error,
                     bool& refused) {
    auto runtime = this->runtime();
    constexpr int timeoutMs = 10000;
    if (route.hops.empty()) {
        auto ips = resolveHost(*runtime, target.host, error);
        if (forClient) {
            for (const auto& ip : ips) {
                if (refusesAddress(ip, target.port)) {
                    refused = true;
                    error = target.host + " resolves to this machine's loopback " + ip;
                    return {};
                }
            }
        }
        Fd fd = net::dialAddresses(ips, target.port, timeoutMs, error);
        auto [ip, port] = net::peerAddress(fd.get());
        if (fd.valid() && forClient && refusesAddress(ip, port)) {
            refused = true;
            error = target.text() + " connected to this machine's loopback " + ip;
            return {};
        }
        if (fd.valid() && _listener->running() && port == _listener->port() &&
            net::isLoopbackOrUnspecified(ip)) {
            error = target.text() + " is the proxy itself";
            return {};
        }
        return fd;
    }
    const ProxyDef& first = route.hops.front();
    auto ips = resolveHost(*runtime, first.server, error);
    Fd fd = net::dialAddresses(ips, first.port, timeoutMs, error);
    if (!fd.valid()) {
        error = "proxy " + first.name + ": " + error;
        return {};
    }
    net::setReceiveTimeout(fd.get(), timeoutMs);
    for (size_t i = 0; i < route.hops.size(); ++i) {
        const ProxyDef& hop = route.hops[i];
        Target next =
            i + 1 < route.hops.size() ? Target{route.hops[i + 1].server, route.hops[i + 1].port} : target;
        bool ok = false;
        if (hop.type == "socks5") {
            ok = net::socks5Connect(fd.get(), next, hop.username, hop.password, error);
        } else if (hop.type == "http") {
            ok = net::httpConnect(fd.get(), next, hop.username, hop.password, error);
        } else {
            error = "proxy type " + hop.type + " cannot be dialled by this engine";
        }
        if (!ok) {
            error = "proxy " + hop.name + ": " + error;
            return {};
        }
    }
    return fd;
}

void Engine::reportConnection(const Inbound& inbound, const Route& route, const std::string& remoteIp) {
    const bool isIp = net::isIpLiteral(inbound.target.host);
    Json metadata = {{"uid", 0},
                     {"network", inbound.network},
                     {"sourceIP", inbound.sourceIp},
                     {"sourcePort", std::to_string(inbound.sourcePort)},
                     {"destinationIP", isIp ? inbound.target.host : remoteIp},
                     {"destinationPort", std::to_string(inbound.target.port)},
                     {"host", isIp ? std::string() : inbound.target.host},
                     {"dnsMode", "normal"},
                     {"process", ""},
                     {"processPath", ""},
                     {"remoteDestination", remoteIp},
                     {"sourceGeoIP", Json::array()},
                     {"destinationGeoIP", Json::array()},
                     {"destinationIPASN", ""},
                     {"sourceIPASN", ""},
                     {"specialRules", ""},
                     {"specialProxy", ""}};
    Json info = {{"id", randomId()},     {"upload", 0},
                 {"download", 0},        {"start", isoTimeNow()},
                 {"metadata", metadata}, {"chains", route.chains},
                 {"rule", route.rule},   {"rulePayload", route.rulePayload}};
    _push({{"type", "request"}, {"data", info}});
}

std::string Engine::providersJson(const std::string& name) {
    auto runtime = this->runtime();
    std::lock_guard lock(_mutex);
    Json list = Json::array();
    for (const auto& provider : runtime->config.providers) {
        if (!name.empty() && provider.name != name) {
            continue;
        }
        const ProviderState& state = _providerStates[provider.name];
        std::string path;
        if (!provider.path.empty()) {
            std::string error;
            path = _home.resolve(provider.path, error).value_or(provider.path);
        }
        std::string vehicle = provider.vehicle == "http"   ? "HTTP"
                              : provider.vehicle == "file" ? "File"
                                                           : "Inline";
        Json record = {{"name", provider.name},
                       {"type", provider.rules ? "Rule" : "Proxy"},
                       {"path", path.empty() ? Json() : Json(path)},
                       {"count", state.count},
                       {"subscription-info", state.subscriptionInfo},
                       {"isUpdating", state.updating},
                       {"vehicle-type", vehicle},
                       {"update-at", state.updatedAt.empty() ? "1970-01-01T00:00:00.000Z" : state.updatedAt}};
        if (!name.empty()) {
            return dumpJson(record);
        }
        list.push_back(record);
    }
    return name.empty() ? dumpJson(list) : "";
}

void Engine::loadProviders(std::shared_ptr<const Runtime> runtime, uint64_t generation) {
    for (const auto& provider : runtime->config.providers) {
        if (provider.vehicle != "http") {
            loadProvider(provider, generation, false);
            continue;
        }
        std::string error;
        auto path = _home.resolve(provider.path, error);
        if (!path) {
            log("error", "[Provider] " + provider.name + ": " + error);
            continue;
        }
        struct stat info {};
        bool cached = ::stat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode);
        bool fresh =
            cached && (provider.interval == 0 || std::time(nullptr) - info.st_mtime < provider.interval);
        if (cached) {
            loadProvider(provider, generation, false);
        }
        if (!fresh) {
            {
                std::lock_guard lock(_mutex);
                _providerStates[provider.name].updating = true;
            }
            std::thread([this, provider, generation] { loadProvider(provider, generation, true); }).detach();
        }
    }
}

void Engine::loadProvider(const ProviderDef& provider, uint64_t generation, bool download) {
    std::string error;
    std::string content;
    Json subscription;
    bool ok = true;
    if (provider.vehicle == "inline") {
        content = dumpJson(provider.rules ? Json{{"payload", provider.inlinePayload}}
                                          : Json{{"proxies", provider.inlinePayload}});
    } else if (!download) {
        auto read = _home.readFile(provider.path, error);
        ok = read.has_value();
        content = read.value_or("");
    } else {
        // Fetched directly, following at most five redirects to http or https addresses.
        std::string address = provider.url;
        ok = false;
        for (int hop = 0; hop < 6; ++hop) {
            auto url = Url::parse(address);
            if (!url) {
                error = "not an http or https address: " + address;
                break;
            }
            auto runtime = this->runtime();
            Fd fd = net::dialAddresses(resolveHost(*runtime, url->host, error), url->port, 10000, error);
            if (!fd.valid()) {
                break;
            }
            auto response = httpGetOver(fd.get(), *url, "BrambletCore", false, 30000, 32u << 20, error);
            if (!response) {
                break;
            }
            if (response->status >= 300 && response->status < 400 && response->headers.count("location")) {
                std::string location = response->headers["location"];
                if (location.rfind("/", 0) == 0) {
                    location = url->scheme + "://" +
                               (net::isIpv6(url->host) ? "[" + url->host + "]" : url->host) + ":" +
                               std::to_string(url->port) + location;
                }
                address = location;
                continue;
            }
            if (response->status != 200) {
                error = "download answered status " + std::to_string(response->status);
                break;
            }
            content = std::move(response->body);
            subscription = subscriptionFromHeader(response->headers["subscription-userinfo"]);
            ok = true;
            break;
        }
    }
    if (ok && !applyProviderContent(provider, content, generation, error)) {
        ok = false;
    }
    if (ok && download && !_home.writeFile(provider.path, content, error)) {
        ok = false;
    }
    {
        std::lock_guard lock(_mutex);
        if (generation != _generation) {
            return;
        }
        ProviderState& state = _providerStates[provider.name];
        if (download) {
            state.updating = false;
        }
        if (ok && !subscription.is_null()) {
            state.subscriptionInfo = subscription;
        }
    }
    if (!ok) {
        log("error", "[Provider] " + provider.name + ": " + error);
        return;
    }
    log("info", "[Provider] " + provider.name + " loaded");
    _push({{"type", "loaded"}, {"data", provider.name}});
}

bool Engine::applyProviderContent(const ProviderDef& provider, const std::string& content,
                                  uint64_t generation, std::string& error) {
    Json document;
    try {
        document = parseYaml(content);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    std::vector<ProxyDef> proxies;
    std::vector<RuleDef> rules;
    if (!provider.rules) {
        if (!document.is_object() || !document.contains("proxies") || !document["proxies"].is_array()) {
            error = "the provider holds no \"proxies\" list";
            return false;
        }
        for (const auto& item : document["proxies"]) {
            auto proxy = parseProxy(item, error);
            if (!proxy) {
                return false;
            }
            proxies.push_back(*proxy);
        }
    } else {
        if (!document.is_object() || !document.contains("payload") || !document["payload"].is_array()) {
            error = "the provider holds no \"payload\" list";
            return false;
        }
        for (const auto& item : document["payload"]) {
            if (!item.is_string()) {
                error = "every payload entry must be a text";
                return false;
            }
            std::string line = item.get<std::string>();
            std::optional<RuleDef> rule;
            if (provider.behavior == "classical") {
                rule = parseRule(line, false, error);
            } else if (provider.behavior == "ipcidr") {
                rule = parseRule("IP-CIDR," + line, false, error);
            } else if (line.rfind("+.", 0) == 0 || line.rfind("*.", 0) == 0) {
                rule = parseRule("DOMAIN-SUFFIX," + line.substr(2), false, error);
            } else {
                rule = parseRule("DOMAIN," + line, false, error);
            }
            if (!rule) {
                return false;
            }
            rules.push_back(*rule);
        }
    }
    std::lock_guard lock(_mutex);
    if (generation != _generation) {
        error = "the configuration changed meanwhile";
        return false;
    }
    auto next = std::make_shared<Runtime>(*_runtime);
    if (provider.rules) {
        next->providerRules[provider.name] = rules;
    } else {
        next->providerProxies[provider.name] = proxies;
    }
    _runtime = next;
    ProviderState& state = _providerStates[provider.name];
    state.count = static_cast<int>(provider.rules ? rules.size() : proxies.size());
    state.updatedAt = isoTimeNow();
    return true;
}

void Engine::healthLoop() {
    std::unique_lock lock(_healthMutex);
    while (!_stopping) {
        _healthWake.wait_for(lock, std::chrono::milliseconds(250));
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
        auto runtime = this->runtime();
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
                std::lock_guard done(_healthMutex);
                _checking.erase(copy.name);
            }).detach();
        }
    }
}

void Engine::checkGroup(std::shared_ptr<const Runtime> runtime, GroupDef group) {
    const std::string address = group.url.empty() ? runtime->testUrl : group.url;
    auto url = Url::parse(address);
    if (!url) {
        return; // no test address: nothing to measure against
    }
    for (const auto& member : members(*runtime, group)) {
        Route route;
        Json value = -1;
        if (resolveName(*runtime, member, url->host, route, 0) && !route.reject) {
            auto start = std::chrono::steady_clock::now();
            std::string error;
            Fd fd = dial(route, Target{url->host, url->port}, error);
            if (fd.valid() && httpGetOver(fd.get(), *url, "BrambletCore", true, group.timeoutMs, 0, error)) {
                auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
                value = std::max<long long>(1, elapsed);
            }
        }
        {
            std::lock_guard lock(_mutex);
            _delays[member] = value.get<int>();
        }
        _push({{"type", "delay"}, {"data", {{"name", member}, {"url", address}, {"value", value}}}});
    }
}

} // namespace nuvora::engine
