/*
 * Loads proxy and rule lists from inline data, local files or downloads and puts them into the
 * running configuration. load starts the work, loadOne fetches the text of one provider, and apply
 * parses it and updates the runtime. Downloads run on detached threads, so each load carries the
 * generation it was started for, and results from an older generation are discarded. reset must
 * therefore set the new generation before load is called with it. _mutex guards the generation and
 * the per-provider states that report reads.
 */
#include "core/providers.h"

#include "core/http_fetch.h"
#include "core/util.h"
#include "core/yaml_json.h"

#include <sys/stat.h>

#include <ctime>
#include <thread>

namespace nuvora::engine {

namespace {

// Reads "name=value" parts separated by semicolons. "upload=10; total=500" gives Upload 10 and
// Total 500, with Download and Expire left at 0. An empty header gives null, which loadOne takes
// as no information.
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
            // Drops the space that usually follows a semicolon, since the names below must match
            // exactly.
            key.erase(0, key.find_first_not_of(' '));
            // atoll stops at the first character that is not part of the number and gives 0 when
            // there is none.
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

// All or nothing: the first entry that does not parse fails the whole list. An empty list is
// accepted.
Result<std::vector<ProxyDef>> readProviderProxies(const Json& document) {
    if (!document.is_object() || !document.contains("proxies") || !document["proxies"].is_array()) {
        return Failure{"the provider holds no \"proxies\" list"};
    }
    std::vector<ProxyDef> proxies;
    for (const auto& item : document["proxies"]) {
        auto proxy = parseProxy(item);
        if (!proxy) {
            return Failure{proxy.message};
        }
        proxies.push_back(*proxy);
    }
    return proxies;
}

// A payload line as the provider's behavior reads it: a whole rule, a network or a domain.
std::string ruleLine(const std::string& behavior, const std::string& line) {
    if (behavior == "classical") {
        return line;
    }
    if (behavior == "ipcidr") {
        return "IP-CIDR," + line;
    }
    // Both prefixes are two characters long and mean the same here: "+.example.com" and
    // "*.example.com" each become "DOMAIN-SUFFIX,example.com". A behavior other than the two above
    // is read as a domain list.
    if (line.rfind("+.", 0) == 0 || line.rfind("*.", 0) == 0) {
        return "DOMAIN-SUFFIX," + line.substr(2);
    }
    return "DOMAIN," + line;
}

// Turns each payload text into rule syntax and parses it. As with proxies, one bad entry fails the
// list.
Result<std::vector<RuleDef>> readProviderRules(const Json& document, const std::string& behavior) {
    if (!document.is_object() || !document.contains("payload") || !document["payload"].is_array()) {
        return Failure{"the provider holds no \"payload\" list"};
    }
    std::vector<RuleDef> rules;
    for (const auto& item : document["payload"]) {
        if (!item.is_string()) {
            return Failure{"every payload entry must be a text"};
        }
        auto rule = parseRule(ruleLine(behavior, item.get<std::string>()), false);
        if (!rule) {
            return Failure{rule.message};
        }
        rules.push_back(*rule);
    }
    return rules;
}

} // namespace

// Starts a new generation with empty states. Loads still running for the old one fail the
// generation check in loadOne and leave these states alone.
void Providers::reset(uint64_t generation) {
    std::lock_guard lock(_mutex);
    _generation = generation;
    _states.clear();
}

// With an empty name it returns an array of the providers, otherwise the one matching object, or
// "" when no provider has that name.
std::string Providers::report(const std::string& name) {
    auto runtime = _runtimes.current();
    std::lock_guard lock(_mutex);
    Json list = Json::array();
    for (const auto& provider : runtime->config.providers) {
        if (!name.empty() && provider.name != name) {
            continue;
        }
        // Creates a default state for a provider that has not been loaded yet, so even this read
        // needs the lock.
        const State& state = _states[provider.name];
        std::string path;
        if (!provider.path.empty()) {
            std::string error;
            // A path that cannot be resolved is reported as configured.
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

// Inline and file providers load on the calling thread. An http provider first uses its cached
// file, even a stale one, so its entries are available while a newer copy downloads in the
// background.
void Providers::load(std::shared_ptr<const Runtime> runtime, uint64_t generation) {
    for (const auto& provider : runtime->config.providers) {
        if (provider.vehicle != "http") {
            loadOne(provider, generation, false);
            continue;
        }
        std::string error;
        auto path = _home.resolve(provider.path, error);
        if (!path) {
            _log("error", "[Provider] " + provider.name + ": " + error);
            continue;
        }
        struct stat info {};
        bool cached = ::stat(path->c_str(), &info) == 0 && S_ISREG(info.st_mode);
        // Interval 0 means a cached copy does not age. With interval 3600, a file written 600
        // seconds ago is fresh and one written 3600 seconds ago is not.
        bool fresh =
            cached && (provider.interval == 0 || std::time(nullptr) - info.st_mtime < provider.interval);
        if (cached) {
            loadOne(provider, generation, false);
        }
        if (!fresh) {
            {
                std::lock_guard lock(_mutex);
                // Set before the thread starts. Set afterwards, it could overwrite the false that
                // a quick loadOne had already stored.
                _states[provider.name].updating = true;
            }
            // The thread holds its own copy of `provider`, since the runtime it comes from may be
            // gone by then. It also uses `this`, so this object must outlive it.
            std::thread([this, provider, generation] { loadOne(provider, generation, true); }).detach();
        }
    }
}

Result<std::string> Providers::download(const ProviderDef& provider, Json& subscription) {
    // Fetched directly, following at most five redirects to http or https addresses.
    std::string address = provider.url;
    std::string error;
    // Six rounds are the first request plus five redirects.
    for (int hop = 0; hop < 6; ++hop) {
        auto url = Url::parse(address);
        if (!url) {
            return Failure{"not an http or https address: " + address};
        }
        auto runtime = _runtimes.current();
        // The runtime is taken afresh for each hop, so a redirect is resolved with the settings
        // current at that moment. Each address gets up to 10 seconds to connect.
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
            // A location that is only a path stays on the current scheme, host and port. An IPv6
            // host needs its brackets back so that the port can be told apart.
            if (location.rfind("/", 0) == 0) {
                location = url->scheme + "://" +
                           (net::isIpv6(url->host) ? "[" + url->host + "]" : url->host) + ":" +
                           std::to_string(url->port) + location;
            }
            address = location;
            continue;
        }
        // A redirect status without a location header also ends here as a failure.
        if (response->status != 200) {
            return Failure{"download answered status " + std::to_string(response->status)};
        }
        subscription = subscriptionFromHeader(response->headers["subscription-userinfo"]);
        return std::move(response->body);
    }
    return Failure{error};
}

// Gets the content, applies it, stores a download on disk, then records and announces the outcome.
// `download` selects the network rather than the cached file and has no effect on inline
// providers.
void Providers::loadOne(const ProviderDef& provider, uint64_t generation, bool download) {
    Json subscription;
    Result<std::string> content = std::string();
    if (provider.vehicle == "inline") {
        // Wrapped in the same document shape a provider file has, so apply needs only one way to
        // read it.
        content = dumpJson(provider.rules ? Json{{"payload", provider.inlinePayload}}
                                          : Json{{"proxies", provider.inlinePayload}});
    } else if (!download) {
        std::string error;
        auto read = _home.readFile(provider.path, error);
        content = read ? Result<std::string>(std::move(*read)) : Failure{error};
    } else {
        content = this->download(provider, subscription);
    }
    Result<void> done = content ? apply(provider, *content, generation) : Failure{content.message};
    // Written only after the content was parsed and applied, so a broken download does not replace
    // a usable cached copy.
    if (done && download) {
        std::string error;
        if (!_home.writeFile(provider.path, *content, error)) {
            done = Failure{error};
        }
    }
    {
        std::lock_guard lock(_mutex);
        // The states now belong to a newer configuration, so this load ends without a log line or
        // push.
        if (generation != _generation) {
            return;
        }
        State& state = _states[provider.name];
        // Cleared after failure as well as success, otherwise the provider would be reported as
        // updating forever.
        if (download) {
            state.updating = false;
        }
        // Null for a cached load or a download without the header, and then the earlier
        // information stays.
        if (done && !subscription.is_null()) {
            state.subscriptionInfo = subscription;
        }
    }
    // Logging and pushing happen after the lock is released, so a callback that reaches report
    // does not wait for a lock held here.
    if (!done) {
        _log("error", "[Provider] " + provider.name + ": " + done.message);
        return;
    }
    _log("info", "[Provider] " + provider.name + " loaded");
    _push({{"type", "loaded"}, {"data", provider.name}});
}

// Parses everything before touching the runtime, so bad content leaves the current proxies or
// rules in place.
Result<void> Providers::apply(const ProviderDef& provider, const std::string& content, uint64_t generation) {
    auto document = readYaml(content);
    if (!document) {
        return Failure{document.message};
    }
    std::vector<ProxyDef> proxies;
    std::vector<RuleDef> rules;
    if (!provider.rules) {
        auto read = readProviderProxies(*document);
        if (!read) {
            return Failure{read.message};
        }
        proxies = std::move(*read);
    } else {
        auto read = readProviderRules(*document, provider.behavior);
        if (!read) {
            return Failure{read.message};
        }
        rules = std::move(*read);
    }
    // The lists are passed without std::move because their sizes are still needed for the count
    // below.
    const bool current = _runtimes.update(generation, [&](Runtime& next) {
        if (provider.rules) {
            next.setProviderRules(provider.name, rules);
        } else {
            next.setProviderProxies(provider.name, proxies);
        }
    });
    if (!current) {
        return Failure{"the configuration changed meanwhile"};
    }
    std::lock_guard lock(_mutex);
    // Checked again because reset may have run between the update and this lock, and its cleared
    // states must not receive an old count.
    if (generation == _generation) {
        State& state = _states[provider.name];
        state.count = static_cast<int>(provider.rules ? rules.size() : proxies.size());
        state.updatedAt = isoTimeNow();
    }
    return {};
}

} // namespace nuvora::engine
