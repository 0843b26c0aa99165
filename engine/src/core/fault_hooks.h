#pragma once

#include <map>
#include <set>
#include <string>

namespace nuvora::engine {

// Misbehaviour on request, for the client's tests. Read from the environment,
// and only when the process runs with exactly the rights of whoever started it
// (no setuid/setgid, no file capabilities): an engine started with higher
// rights by the helper service cannot be steered through its environment.
//
//   NUVORA_ENGINE_FAULT_DELAY        method=ms[,method=ms...]  reply late
//   NUVORA_ENGINE_FAULT_DROP         method[,method...]        never reply
//   NUVORA_ENGINE_FAULT_WRONG_TYPE   method[,...]              reply data of another JSON type
//   NUVORA_ENGINE_FAULT_SPLIT        method[,...] or *         write the reply line in two parts
//   NUVORA_ENGINE_FAULT_PENDING_PUSH method[,...]              answer with a push carrying the request id
//   NUVORA_ENGINE_FAULT_STDERR       text                      written to standard error after connecting
//   NUVORA_ENGINE_FAULT_LOOPBACK_PORTS port[,port...]          let mixed-port clients reach this
//                                                              machine's loopback on these ports (test
//                                                              origins); the engine's own mixed port,
//                                                              its control port and 47890 stay refused
struct FaultHooks {
    std::map<std::string, int> delayMs;
    std::set<std::string> drop;
    std::set<std::string> wrongType;
    std::set<std::string> split;
    std::set<std::string> pendingPush;
    std::string stderrText;
    std::set<int> loopbackPorts;

    bool any() const;
    bool splits(const std::string& method) const { return split.count(method) || split.count("*"); }

    // Whether this process may take hooks from its environment.
    static bool permitted();
    static FaultHooks fromEnvironment();
    // Parses hook values from a lookup (the environment in production).
    static FaultHooks parse(const std::map<std::string, std::string>& values);
};

} // namespace nuvora::engine
