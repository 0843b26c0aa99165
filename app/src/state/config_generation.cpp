/*
 * Builds the configuration the engine is set up with in a fixed order: take the engine's parse or
 * reuse the last one, run the script, then write the client's values over the result. One Json
 * value moves from step to step, and patch edits it last, so neither profile nor script can win
 * over a key the client sets. The rule list is called "rules" from the parse until the end of
 * patch, where it goes back to "rule". Between runs the object remembers the last parse together
 * with the stamp of its file.
 */
#include "state/config_generation.h"

#include "clash/clash_core.h"
#include "common/app_path.h"
#include "common/ext/extensions.h"
#include "models/json_codec.h"
#include "state/global_state.h"
#include "storage/kv_stores.h"
#include "storage/store_values.h"
#include "storage/value_cipher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#else
#include <filesystem>
#endif

#include <string>

namespace nuvora {

namespace {

std::string text(const QString& value) {
    return value.toStdString();
}

[[noreturn]] void fail(const QString& reason) {
    throw ConfigGenerationError(reason.toStdString());
}

// The map under `key`, made empty when absent or null; any other kind fails
// the generation, naming the section.
Json& mapSection(Json& parent, const char* key, const QString& name) {
    // Indexing adds a missing key with a null value, so absent and null take the same branch
    // below. The reference points into the parent, and writes through it change the configuration
    // itself.
    Json& section = parent[key];
    if (section.is_null())
        section = Json::object();
    else if (!section.is_object())
        fail(QStringLiteral("the configuration's \"%1\" is %2, not a map").arg(name, section.type_name()));
    return section;
}

// A hosts or policy value: a list when it names more than one address, else
// the text as it was, untrimmed.
Json splitValue(const QString& value) {
    const QStringList parts = splitByMultipleSeparators(value);
    if (parts.size() > 1)
        return toJson(parts);
    return text(value);
}

Json portText(const Json& port) {
    if (port.is_string())
        return port;
    if (port.is_number_integer())
        return port.dump();
    if (port.is_number_float()) {
        const double value = port.get<double>();
        if (value == double(qint64(value)))
            return std::to_string(qint64(value));
    }
    return port.dump();
}

// Rewrites the entries of each sniffed protocol's "ports" list as texts, in place. Absent or null
// sections are passed over at every level and maps of another kind fail the generation, but a
// "ports" that is not a list is left alone.
void sniffPortsAsText(Json& raw) {
    const auto sniffer = raw.find("sniffer");
    if (sniffer == raw.end() || sniffer->is_null())
        return;
    if (!sniffer->is_object())
        fail(QStringLiteral("the configuration's \"sniffer\" is %1, not a map").arg(sniffer->type_name()));
    const auto sniff = sniffer->find("sniff");
    if (sniff == sniffer->end() || sniff->is_null())
        return;
    if (!sniff->is_object())
        fail(QStringLiteral("the configuration's \"sniffer\" → \"sniff\" is %1, not a map")
                 .arg(sniff->type_name()));
    for (auto entry = sniff->begin(); entry != sniff->end(); ++entry) {
        Json& protocol = entry.value();
        if (protocol.is_null())
            continue;
        if (!protocol.is_object())
            fail(QStringLiteral("the configuration's \"sniffer\" → \"sniff\" → \"%1\" is %2, not a map")
                     .arg(QString::fromStdString(entry.key()), protocol.type_name()));
        const auto ports = protocol.find("ports");
        if (ports == protocol.end() || !ports->is_array())
            continue;
        for (Json& port : *ports)
            port = portText(port);
    }
}

// `path` with every link followed, also through parts that do not exist yet
// (the engine creates them); empty when the links do not end.
QString resolveFollowingLinks(const QString& path, int depth = 0) {
    // Counts the dangling links followed so far. Links that point at each other never exist as a
    // file, so each step recurses once more until this limit ends it with an empty path.
    if (depth > 40)
        return {};
    QString head = path;
    QStringList tail;
    // Takes names off the end until a part exists. For /a/b/c/d with only /a/b present, the tail
    // collects c and d, and the answer is the canonical form of /a/b followed by /c/d.
    while (!head.isEmpty()) {
        const QFileInfo info(head);
        if (info.exists()) {
            const QString rest = tail.isEmpty() ? QString() : u'/' + tail.join(u'/');
            // cleanPath also folds ".." in the part that does not exist yet: /p/new/../../x with
            // only /p present comes out as /x, which lets the caller see that it leaves /p.
            return QDir::cleanPath(info.canonicalFilePath() + rest);
        }
        if (info.isSymLink()) // dangling: the engine would write where it points
            return resolveFollowingLinks(
                info.symLinkTarget() + (tail.isEmpty() ? QString() : u'/' + tail.join(u'/')), depth + 1);
        const qsizetype slash = head.lastIndexOf(u'/');
        if (slash < 0)
            return {};
        tail.prepend(head.mid(slash + 1));
        head = slash == 0 ? QStringLiteral("/") : head.left(slash);
    }
    return {};
}

// Settles where each provider of one section keeps its file. A provider of type "http" with a url
// gets a path built from the profile, the kind and the url; another one keeps its own path, which
// must lie in the profile's providers folder.
void setProviderPaths(Json& raw, const char* key, const QString& kind, const QString& profileId,
                      const AppPath& paths) {
    const auto section = raw.find(key);
    if (section == raw.end() || section->is_null())
        return;
    const QString sectionName = QString::fromLatin1(key);
    if (!section->is_object())
        fail(QStringLiteral("the configuration's \"%1\" is %2, not a map")
                 .arg(sectionName, section->type_name()));
    QString folder; // resolved on first need
    for (auto entry = section->begin(); entry != section->end(); ++entry) {
        const QString name = QString::fromStdString(entry.key());
        Json& provider = entry.value();
        if (!provider.is_object())
            fail(QStringLiteral("the provider \"%1\" of \"%2\" is %3, not a map")
                     .arg(name, sectionName, provider.type_name()));
        const auto type = provider.find("type");
        const auto url = provider.find("url");
        const bool http = type != provider.end() && type->is_string() && type->get<std::string>() == "http";
        // An http provider whose url is absent or null is not finished here: it falls through to
        // the folder check on its own path.
        if (http && url != provider.end() && !url->is_null()) {
            if (!url->is_string())
                fail(QStringLiteral("the provider \"%1\" of \"%2\" has a \"url\" that is not a text")
                         .arg(name, sectionName));
            const Result<QString> path =
                paths.getProvidersFilePath(profileId, kind, QString::fromStdString(url->get<std::string>()));
            if (path.isError())
                fail(
                    QStringLiteral("the provider \"%1\" of \"%2\": %3").arg(name, sectionName, path.message));
            // Replaces whatever path the profile or the script had given.
            provider["path"] = text(*path.data);
            continue;
        }
        const auto path = provider.find("path");
        if (path == provider.end() || path->is_null())
            continue;
        if (!path->is_string())
            fail(QStringLiteral("the provider \"%1\" of \"%2\" has a \"path\" that is not a text")
                     .arg(name, sectionName));
        if (folder.isEmpty()) {
            const Result<QString> dir = paths.getProvidersDirPath(profileId);
            if (dir.isError())
                fail(QStringLiteral("the provider \"%1\" of \"%2\": %3").arg(name, sectionName, dir.message));
            folder = resolveFollowingLinks(*dir.data);
        }
        // A relative path counts from the home directory, while an absolute one is taken as it
        // stands.
        const QString wanted =
            QDir(paths.homeDirPath()).absoluteFilePath(QString::fromStdString(path->get<std::string>()));
        const QString resolved = resolveFollowingLinks(wanted);
        // Both sides have their links resolved, so the texts can be compared. The added slash
        // keeps a neighbour out: with the folder /h/providers/7, the path /h/providers/71/a.yaml
        // is refused, and so is the folder itself. A path that could not be resolved is empty and
        // fails too.
        if (folder.isEmpty() || resolved.isEmpty() || !resolved.startsWith(folder + u'/'))
            fail(QStringLiteral(
                     "the provider \"%1\" of \"%2\" has a \"path\" outside the profile's providers folder")
                     .arg(name, sectionName));
    }
}

} // namespace

QString externalControllerSecret(KvStore& encrypted) {
    // A stored value of any length other than 32 is treated as missing and overwritten. The new
    // one is 16 random bytes written as hex, two characters each, which gives the 32.
    EncryptedStoreValues values(encrypted);
    if (const std::optional<QString> stored = values.externalControllerSecret();
        stored && stored->size() == 32)
        return *stored;
    const QString made = QString::fromLatin1(secureRandomBytes(16).toHex());
    values.setExternalControllerSecret(made);
    return made;
}

ConfigGeneration::ConfigGeneration(Dependencies dependencies)
    : ConfigGeneration(std::move(dependencies), Settings{}) {}

ConfigGeneration::ConfigGeneration(Dependencies dependencies, Settings settings)
    : _dependencies(std::move(dependencies))
    , _settings(settings) {}

QString ConfigGeneration::externalControllerSecret() const {
    return nuvora::externalControllerSecret(_dependencies.encryptedStore());
}

namespace {

// The state of the file at `path`; none when it cannot be read.
template <typename Stamp>
std::optional<Stamp> stampOf(const QString& path) {
    Stamp stamp;
    stamp.path = path;
#ifdef Q_OS_UNIX
    struct stat status {};
    // stat follows links, so the stamp describes the file a link leads to. A folder or another
    // special file counts as unreadable and gets no stamp.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    stamp.size = qint64(status.st_size);
    // Seconds and the nanosecond remainder join into one number: 5 s and 20 ns give 5000000020.
    stamp.modifiedNs = qint64(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    stamp.changedNs = qint64(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
    stamp.device = quint64(status.st_dev);
    stamp.inode = quint64(status.st_ino);
#else
    std::error_code error;
    const std::filesystem::path file(path.toStdWString());
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error)
        return std::nullopt;
    const auto modified = std::filesystem::last_write_time(file, error);
    if (error)
        return std::nullopt;
    stamp.size = qint64(size);
    stamp.modifiedNs =
        qint64(std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count());
    const QFileInfo info(path);
    stamp.changedNs = info.metadataChangeTime().toMSecsSinceEpoch();
#endif
    return stamp;
}

} // namespace

QCoro::Task<Json> ConfigGeneration::getProfileConfig(QString profileId) {
    // Taken before the engine reads: a change during the read leaves a stamp
    // that the next look no longer matches, so the file is read again.
    std::optional<FileStamp> stamp;
    // Without a path or a stamp the cache is skipped, and the engine is asked all the same.
    if (const Result<QString> path = _dependencies.paths().getProfilePath(profileId); !path.isError())
        stamp = stampOf<FileStamp>(*path.data);
    Json config;
    if (stamp && _lastParsed && _lastParsed->stamp == *stamp) {
        // A copy, because the rule list is moved out of config below and the kept parse must still
        // hold it under "rule" for the next run.
        config = _lastParsed->config;
    } else {
        config = co_await _dependencies.core().getConfig(std::move(profileId));
        // Reached only when the engine has answered: if getConfig throws, the earlier parse stays
        // with its own stamp. Without a stamp the parse is dropped, since nothing could tell later
        // whether it still holds.
        if (stamp)
            _lastParsed = ParsedProfile{std::move(*stamp), config};
        else
            _lastParsed.reset();
    }
    const auto rule = config.find("rule");
    Json rules;
    if (rule != config.end()) {
        // Taken out before the erase, which destroys the element the iterator points at.
        rules = std::move(*rule);
        config.erase(rule);
    }
    config["rules"] = std::move(rules);
    co_return std::move(config);
}

QCoro::Task<Json> ConfigGeneration::handleEvaluate(Json raw) {
    std::optional<Script> script = _dependencies.config().scriptProps.currentScript();
    co_return co_await evaluate(std::move(raw), std::move(script));
}

QCoro::Task<Json> ConfigGeneration::evaluate(Json raw, std::optional<Script> script) {
    if (!script)
        co_return std::move(raw);
    // Checked before the indexing below, which would throw the Json library's own error on a list
    // or a text instead of a ConfigGenerationError.
    if (!raw.is_object())
        fail(QStringLiteral("the configuration is %1, not a map").arg(raw.type_name()));
    Json& providers = raw["proxy-providers"];
    if (providers.is_null())
        providers = Json::object();
    // Shared with the worker, which encodes it: never copied here.
    auto input = std::make_shared<const Json>(std::move(raw));
    std::shared_ptr<Json> output =
        co_await evaluateScript(std::move(script->content), std::move(input), _settings.scriptTimeLimit);
    co_return std::move(*output);
}

QCoro::Task<Json> ConfigGeneration::patchRawConfig(ClashConfig patchConfig) {
    // One reading of the settings for the whole generation.
    const Config settings = _dependencies.config();
    const std::optional<Profile> profile = settings.currentProfile();
    if (!profile)
        co_return Json::object();
    Json raw = co_await getProfileConfig(profile->id);
    std::optional<Script> script = settings.scriptProps.currentScript();
    const bool scriptCurrent = script.has_value();
    raw = co_await evaluate(std::move(raw), std::move(script));
    const RouteMode routeMode = settings.networkProps.routeMode;
    const ClashConfig real =
        patchConfig.copyWithTun([routeMode](Tun& tun) { tun = tun.getRealTun(routeMode); });
    patch(raw, settings, *profile, real, scriptCurrent);
    co_return std::move(raw);
}

// Lays the client's values over the configuration in place. It runs after the script, so keys the
// script wrote are overwritten too and providers it added have their paths set or checked. A
// failure throws midway and leaves raw partly changed, so it must not be used afterwards.
void ConfigGeneration::patch(Json& raw, const Config& settings, const Profile& profile,
                             const ClashConfig& real, bool scriptCurrent) const {
    raw["external-controller"] = text(externalControllerAddress(real.externalController));
    // With the controller closed, the secret is neither read nor made.
    if (real.externalController == ExternalControllerStatus::open)
        raw["secret"] = text(externalControllerSecret());
    raw["external-ui"] = "";
    raw["interface-name"] = "";
    raw["external-ui-url"] = "";
    raw["tcp-concurrent"] = real.tcpConcurrent;
    raw["unified-delay"] = real.unifiedDelay;
    raw["ipv6"] = real.ipv6;
    raw["log-level"] = toJson(real.logLevel);
    raw["port"] = real.port;
    raw["socks-port"] = real.socksPort;
    raw["keep-alive-interval"] = real.keepAliveInterval;
    raw["mixed-port"] = real.mixedPort;
    raw["redir-port"] = real.redirPort;
    raw["tproxy-port"] = real.tproxyPort;
    raw["find-process-mode"] = toJson(real.findProcessMode);
    raw["allow-lan"] = real.allowLan;
    raw["mode"] = toJson(real.mode);

    {
        // The section is merged: keys of the profile's "tun" that are not set here stay as they
        // were.
        Json& tun = mapSection(raw, "tun", QStringLiteral("tun"));
        tun["enable"] = real.tun.enable;
        tun["device"] = text(real.tun.device);
        tun["dns-hijack"] = toJson(real.tun.dnsHijack);
        tun["stack"] = toJson(real.tun.stack);
        tun["route-address"] = toJson(real.tun.routeAddress);
        tun["auto-route"] = real.tun.autoRoute;
    }
    raw["geodata-loader"] = toJson(real.geodataLoader);
    sniffPortsAsText(raw);
    // Called for its effect alone: it makes the section a map or fails with a named section, so
    // that "store-selected" can be set in it further down.
    mapSection(raw, "profile", QStringLiteral("profile"));

    const AppPath& paths = _dependencies.paths();
    setProviderPaths(raw, "proxy-providers", QStringLiteral("proxies"), profile.id, paths);
    setProviderPaths(raw, "rule-providers", QStringLiteral("rules"), profile.id, paths);

    raw["profile"]["store-selected"] = false;
    raw["geox-url"] = toJson(real.geoXUrl);
    // Without a client value an explicit null is written, which still replaces an agent named by
    // the profile.
    raw["global-ua"] = real.globalUa ? Json(text(*real.globalUa)) : Json(nullptr);

    {
        // Merged host by host: a client entry replaces the profile's entry for the same host and
        // the profile's other hosts stay.
        Json& hosts = mapSection(raw, "hosts", QStringLiteral("hosts"));
        for (const auto& [host, value] : real.hosts)
            hosts[text(host)] = splitValue(value);
    }

    {
        Json& dns = mapSection(raw, "dns", QStringLiteral("dns"));
        const auto enable = dns.find("enable");
        // Only a boolean true counts as the profile having its own DNS; a missing "enable" or the
        // text "true" does not.
        const bool profileDns = enable != dns.end() && enable->is_boolean() && enable->get<bool>();
        if (settings.overrideDns || !profileDns) {
            Dns own = real.dns;
            if (!profileDns)
                own.nameserver.append(QStringLiteral("system://"));
            Json replaced = toJson(own);
            Json policy = Json::object();
            for (const auto& [domain, servers] : own.nameserverPolicy)
                policy[text(domain)] = splitValue(servers);
            replaced["nameserver-policy"] = std::move(policy);
            // Replaced as a whole, unlike "tun" and "hosts": no key of the profile's "dns" is
            // carried over.
            dns = std::move(replaced);
        }
    }

    // Starts as an empty list, so absent or null rules still give the engine a list.
    Json rules = Json::array();
    if (const auto found = raw.find("rules"); found != raw.end()) {
        if (!found->is_null()) {
            if (!found->is_array())
                fail(QStringLiteral("the configuration's \"rules\" is %1, not a list")
                         .arg(found->type_name()));
            rules = std::move(*found);
        }
        raw.erase(found);
    }
    // The profile's override rules apply only when there is no current script. With override rule
    // A and profile rules X, Y, the type "added" gives A, X, Y, so the override comes first;
    // another type gives A alone.
    if (profile.overrideData.enable && !scriptCurrent) {
        Json running = toJson(profile.overrideData.runningRule());
        if (profile.overrideData.rule.type == OverrideRuleType::added)
            for (Json& rule : rules)
                running.push_back(std::move(rule));
        rules = std::move(running);
    }
    // Back under the name the engine's own parse uses; "rules" was erased above, so the list is
    // not sent twice.
    raw["rule"] = std::move(rules);
}

QCoro::Task<SetupParams> ConfigGeneration::getSetupParams(ClashConfig patchConfig) {
    SetupParams params;
    // An error in any step of the generation comes out of this wait, so no half-filled parameters
    // are returned.
    params.config = co_await patchRawConfig(std::move(patchConfig));
    const Config& settings = _dependencies.config();
    if (const std::optional<Profile> profile = settings.currentProfile())
        params.selectedMap = profile->selectedMap.toStdMap();
    params.testUrl = settings.appSetting.testUrl;
    co_return std::move(params);
}

CoreState ConfigGeneration::getCoreState() const {
    const Config& settings = _dependencies.config();
    CoreState state;
    state.vpnProps = settings.vpnProps;
    state.onlyStatisticsProxy = settings.appSetting.onlyStatisticsProxy;
    if (const std::optional<Profile> profile = settings.currentProfile())
        state.currentProfileName = profile->label.value_or(profile->id);
    const QList<QString>& bypass = settings.networkProps.bypassDomain;
    state.bypassDomain.assign(bypass.begin(), bypass.end());
    return state;
}

ConfigGeneration& configGeneration() {
    // The services are given as look-ups, so creating this object does not create them; each is
    // fetched when a generation first needs it.
    static ConfigGeneration instance(ConfigGeneration::Dependencies{
        []() -> const Config& { return globalState().config(); },
        []() -> ClashCore& { return clashCore(); },
        []() -> const AppPath& { return appPath(); },
        []() -> KvStore& { return kvStores().encryptedStore(); },
    });
    return instance;
}

} // namespace nuvora
