#include "core/engine.h"

#include "core/fault_hooks.h"
#include "core/json_readers.h"
#include "core/mixed_listener.h"
#include "core/util.h"
#include "core/yaml_json.h"

namespace nuvora::engine {

namespace {

// Whether a "tun" mapping asks for the device; a "tun" that is not a mapping is ignored.
Result<bool> tunEnabled(const Json& config) {
    auto tun = config.find("tun");
    if (tun == config.end() || !tun->is_object()) {
        return false;
    }
    return readBool(*tun, "enable", false, "tun");
}

} // namespace

Engine::Engine(PushFn push)
    : _push(std::move(push))
    , _listener(std::make_unique<MixedListener>(*this))
    , _dialer(_runtimes, FaultHooks::fromEnvironment().loopbackPorts,
              {[this] { return listeningPort(); }, [this](uint16_t port) { return ownsPort(port); }})
    , _providers(
          _home, _runtimes, [this](const std::string& level, const std::string& text) { log(level, text); },
          _push)
    , _health(_runtimes, _router, _dialer, _push) {}

Engine::~Engine() {
    _health.stop();
    std::lock_guard lock(_listenerMutex);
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

bool Engine::init(const std::string& homeDir) {
    std::string error;
    if (!_home.set(homeDir, error)) {
        log("error", "[Init] " + error);
        return false;
    }
    _initialised = true;
    return true;
}

std::string Engine::validateConfig(const std::string& text) {
    auto config = readYaml(text);
    if (!config) {
        return config.message;
    }
    if (!config->is_object()) {
        return "the configuration must be a mapping";
    }
    return parseConfig(*config, "rules").message;
}

Result<Json> Engine::profileConfig(const std::string& path) {
    std::string error;
    auto content = _home.readFile(path, error);
    if (!content) {
        return Failure{error};
    }
    auto read = readYaml(*content);
    if (!read) {
        return Failure{read.message};
    }
    Json config = std::move(*read);
    if (config.is_null()) {
        config = Json::object();
    }
    if (!config.is_object()) {
        return Failure{"the profile must be a mapping"};
    }
    // The client expects the rule list under "rule".
    if (config.contains("rules")) {
        Json rules = config["rules"];
        config.erase("rules");
        config["rule"] = rules;
    }
    return config;
}

std::string Engine::setupConfig(const Json& params) {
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
    auto parsed = parseConfig(config, "rule");
    if (!parsed) {
        return parsed.message;
    }
    // Every field is checked before the port moves or anything is installed.
    auto tunWanted = tunEnabled(config);
    if (!tunWanted) {
        return "setupConfig: " + tunWanted.message;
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
    if (rebind) {
        if (auto bound = applyListener(port, runtime->config.allowLan); !bound) {
            return bound.message;
        }
    }
    {
        std::lock_guard lock(_mutex);
        generation = _runtimes.install(runtime);
        _router.reset(selected, runtime->config.mode);
        _providers.reset(generation);
        _logLevel = runtime->config.logLevel;
        _mixedPort = port;
        _allowLan = runtime->config.allowLan;
    }
    if (config.contains("dns") && config["dns"].is_object()) {
        log("info", "[DNS] no DNS listener is opened; names are resolved by the system resolver");
    }
    if (*tunWanted) {
        log("warning", "[TUN] the TUN device is not available in this engine; ignored");
    }
    if (auto it = config.find("external-controller"); it != config.end() && it->is_string() && !it->empty()) {
        log("info", "[API] external controller " + it->get<std::string>() + " is not offered; ignored");
    }
    if (config.contains("sniffer")) {
        log("info", "[Sniffer] sniffing is not offered; ignored");
    }
    _health.schedule(runtime->config);
    _providers.load(runtime, generation);
    log("info", "[Config] applied: " + std::to_string(runtime->config.proxies.size()) + " proxies, " +
                    std::to_string(runtime->config.groups.size()) + " groups, " +
                    std::to_string(runtime->config.rules.size()) + " rules");
    return "";
}

std::string Engine::updateConfig(const Json& params) {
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
    auto tunWanted = tunEnabled(params);
    if (!tunWanted) {
        return "updateConfig: " + tunWanted.message;
    }
    if (*tunWanted) {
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
    if (rebind) {
        if (auto bound = applyListener(newPort, newLan); !bound) {
            return bound.message;
        }
    }
    std::lock_guard lock(_mutex);
    if (!mode.empty()) {
        _router.setMode(mode);
    }
    if (!level.empty()) {
        _logLevel = level;
    }
    _mixedPort = newPort;
    _allowLan = newLan;
    return "";
}

std::string Engine::changeProxy(const std::string& group, const std::string& proxy) {
    return _router.select(*runtime(), group, proxy).message;
}

Json Engine::proxies() {
    return _router.proxiesReport(*runtime());
}

Result<void> Engine::applyListener(int port, bool allowLan) {
    bool oldLan = false;
    {
        std::lock_guard lock(_mutex);
        oldLan = _allowLan;
    }
    std::lock_guard lock(_listenerMutex);
    // The new port is bound while the old one still serves; only then are they
    // swapped, so a port that cannot be had leaves the old one in place.
    std::string error;
    auto next = std::make_unique<MixedListener>(*this);
    bool started = next->start(port, allowLan, error);
    const int oldPort = _listener->running() ? _listener->port() : 0;
    if (!started && oldPort == port) {
        // The same port for other addresses is free only once the old socket closes.
        _listener->stop();
        started = next->start(port, allowLan, error);
        if (!started) {
            std::string restoreError;
            if (!_listener->start(oldPort, oldLan, restoreError)) {
                log("error", "[Inbound] " + restoreError);
            }
        }
    }
    if (!started) {
        log("error", "[Inbound] " + error);
        return Failure{error};
    }
    std::swap(_listener, next);
    next->stop(); // the old port; its connections go on
    log("info", "[Inbound] mixed proxy listening at " + std::string(allowLan ? "*" : "127.0.0.1") + ":" +
                    std::to_string(_listener->port()));
    return {};
}

bool Engine::startListener() {
    int port = 0;
    bool allowLan = false;
    {
        std::lock_guard lock(_mutex);
        _listenerWanted = true;
        port = _mixedPort != 0 ? _mixedPort : 7890;
        allowLan = _allowLan;
        _mixedPort = port;
    }
    {
        std::lock_guard lock(_listenerMutex);
        if (_listener->running() && _listener->port() == port) {
            return true;
        }
    }
    return applyListener(port, allowLan).isSuccess();
}

bool Engine::stopListener() {
    {
        std::lock_guard lock(_mutex);
        _listenerWanted = false;
    }
    std::lock_guard lock(_listenerMutex);
    _listener->stop();
    return true;
}

void Engine::setState(Json state) {
    std::lock_guard lock(_mutex);
    _coreState = std::move(state);
}

void Engine::reportConnection(const Inbound& inbound, const Route& route, const std::string& remoteIp) {
    _push({{"type", "request"}, {"data", connectionReport(inbound, route, remoteIp)}});
}

int Engine::listeningPort() const {
    std::lock_guard lock(_listenerMutex);
    return _listener->running() ? _listener->port() : 0;
}

bool Engine::ownsPort(uint16_t port) const {
    if (port == _controlPort.load() || (port != 0 && port == listeningPort())) {
        return true;
    }
    std::lock_guard lock(_mutex);
    return port == _mixedPort;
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

} // namespace nuvora::engine
