#include "core/fault_hooks.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace nuvora::engine {

namespace {

std::set<std::string> splitList(const std::string& text) {
    std::set<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty()) {
            out.insert(item);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return out;
}

} // namespace

bool FaultHooks::any() const {
    return !delayMs.empty() || !drop.empty() || !wrongType.empty() || !split.empty() ||
           !pendingPush.empty() || !stderrText.empty() || !loopbackPorts.empty();
}

bool FaultHooks::permitted() {
    return ::getauxval(AT_SECURE) == 0 && ::getuid() == ::geteuid() && ::getgid() == ::getegid();
}

FaultHooks FaultHooks::fromEnvironment() {
    if (!permitted()) {
        return {};
    }
    std::map<std::string, std::string> values;
    for (const char* name :
         {"NUVORA_ENGINE_FAULT_DELAY", "NUVORA_ENGINE_FAULT_DROP", "NUVORA_ENGINE_FAULT_WRONG_TYPE",
          "NUVORA_ENGINE_FAULT_SPLIT", "NUVORA_ENGINE_FAULT_PENDING_PUSH", "NUVORA_ENGINE_FAULT_STDERR",
          "NUVORA_ENGINE_FAULT_LOOPBACK_PORTS"}) {
        if (const char* value = std::getenv(name)) {
            values[name] = value;
        }
    }
    return parse(values);
}

FaultHooks FaultHooks::parse(const std::map<std::string, std::string>& values) {
    FaultHooks hooks;
    auto get = [&](const char* name) {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    };
    for (const auto& item : splitList(get("NUVORA_ENGINE_FAULT_DELAY"))) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        int ms = std::atoi(item.c_str() + eq + 1);
        if (ms > 0) {
            hooks.delayMs[item.substr(0, eq)] = ms;
        }
    }
    hooks.drop = splitList(get("NUVORA_ENGINE_FAULT_DROP"));
    hooks.wrongType = splitList(get("NUVORA_ENGINE_FAULT_WRONG_TYPE"));
    hooks.split = splitList(get("NUVORA_ENGINE_FAULT_SPLIT"));
    hooks.pendingPush = splitList(get("NUVORA_ENGINE_FAULT_PENDING_PUSH"));
    hooks.stderrText = get("NUVORA_ENGINE_FAULT_STDERR");
    for (const auto& item : splitList(get("NUVORA_ENGINE_FAULT_LOOPBACK_PORTS"))) {
        // Whole decimal port numbers only: a typo must not open some other port.
        if (item.size() <= 5 && std::all_of(item.begin(), item.end(), ::isdigit)) {
            int port = std::stoi(item);
            if (port >= 1 && port <= 65535) {
                hooks.loopbackPorts.insert(port);
            }
        }
    }
    return hooks;
}

} // namespace nuvora::engine
