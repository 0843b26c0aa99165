/*
 * Drives the engine through a borrowed ClashService and turns its raw answers into records. Some
 * methods hand back the service's task untouched; others await text or JSON and parse it here,
 * where an empty text stands for no data and text that cannot be parsed throws into the awaiting
 * caller. init fixes the startup order: geodata on disk, log switch, then the engine's own
 * initialisation. The methods that return void start a request and do not wait for it.
 */
#include "clash/clash_core.h"

#include "async/worker.h"
#include "common/app_path.h"
#include "log/logger.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace nuvora {

namespace {

Json parseJsonText(const QString& text) {
    return Json::parse(text.toStdString()); // throws its parse error to the caller
}

// Runs on a pool thread, so it takes plain bytes and touches nothing of the facade. What it throws
// is carried back by runInWorker and rises from the co_await in getExternalProviders.
std::vector<ExternalProvider> decodeProviders(const std::string& bytes) {
    const Json list = Json::parse(bytes);
    // Valid JSON can still have the wrong shape. An object must be refused here, since the loop
    // below would take its values for providers.
    if (!list.is_array())
        throw DecodeError(std::string("expected a provider list, got ") + list.type_name());
    std::vector<ExternalProvider> out;
    for (const Json& item : list)
        out.push_back(fromJson<ExternalProvider>(item));
    return out;
}

} // namespace

ClashCore::ClashCore(ClashService& service)
    : _clashInterface(service) {}

QCoro::Task<bool> ClashCore::preload() {
    return _clashInterface.preload();
}

// A GeoDataError from initGeo leaves this coroutine before any request is sent, so the engine is
// not initialised on an unusable home directory.
QCoro::Task<bool> ClashCore::init(bool openLogs, int version) {
    co_await initGeo();
    // Neither branch is awaited: the returned bool speaks for the engine's initialisation alone,
    // not for the log switch.
    if (openLogs)
        startLog();
    else
        stopLog();
    // A named value: GCC 12 destroys a braced temporary inside a co_await expression twice.
    InitParams params{appPath().homeDirPath(), version};
    const bool done = co_await _clashInterface.init(std::move(params));
    co_return done;
}

// Stops at the first failure and leaves earlier copies in place. If geoip.metadb is present and
// GeoIP.dat cannot be written, GeoSite.dat and ASN.mmdb are not tried; the next run skips the
// first file and resumes at GeoIP.dat.
std::optional<ClashCore::GeoSeedError> ClashCore::seedGeoData(const QString& homeDir,
                                                              const QString& assetDir) {
    // QDir takes an empty path as the current directory, so an unknown home must be caught before
    // a path is built from it.
    if (homeDir.isEmpty())
        return GeoSeedError{true, QStringLiteral("the home directory is unknown")};
    // mkpath also succeeds when the directory already exists.
    if (!QDir().mkpath(homeDir))
        return GeoSeedError{true, QStringLiteral("cannot create the home directory %1").arg(homeDir)};
    for (const char* name : geoFileNames) {
        const QString target = QDir(homeDir).filePath(QString::fromLatin1(name));
        // A file once present is never replaced by the shipped one.
        if (QFileInfo::exists(target))
            continue;
        QFile asset(QDir(assetDir).filePath(QString::fromLatin1(name)));
        if (!asset.open(QIODevice::ReadOnly))
            return GeoSeedError{false, QStringLiteral("cannot read the geodata asset %1: %2")
                                           .arg(asset.fileName(), asset.errorString())};
        const QByteArray bytes = asset.readAll();
        // Written whole or not at all: a half-written file would count as present.
        // Unbuffered, so a short write (a full disk, a file-size limit) shows in
        // the count: a buffered flush would commit the part that was written.
        QSaveFile out(target);
        // Each step runs only if the one before it held; write answers -1 on error, which also
        // differs from the size. Returning without a commit lets the QSaveFile destructor discard
        // its temporary file, so the target stays absent and is tried again next time.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || out.write(bytes) != bytes.size() ||
            !out.commit())
            return GeoSeedError{
                false, QStringLiteral("cannot write the geodata file %1: %2").arg(target, out.errorString())};
    }
    return std::nullopt;
}

QCoro::Task<> ClashCore::initGeo() {
    const auto error = seedGeoData(appPath().homeDirPath());
    if (error && error->atHomeDir)
        throw GeoDataError(error->text.toStdString());
    if (error) {
        // The engine must never start without its geodata.
        logger().error(QStringLiteral("geodata copy failed"), error->text);
        // Ended at once, not through exit(): static destructors must not run
        // under whatever is still pending.
        logger().flush();
        // _Exit does not promise to flush C streams, so buffered output is pushed out first.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    // Makes this function a coroutine: the GeoDataError above is kept in the task and rises at the
    // caller's co_await, not at the call itself.
    co_return;
}

QCoro::Task<bool> ClashCore::isInit() {
    return _clashInterface.isInit();
}

QCoro::Task<bool> ClashCore::setState(CoreState state) {
    return _clashInterface.setState(std::move(state));
}

QCoro::Task<QString> ClashCore::setupConfig(SetupParams params) {
    return _clashInterface.setupConfig(std::move(params));
}

QCoro::Task<QString> ClashCore::updateConfig(UpdateParams params) {
    return _clashInterface.updateConfig(std::move(params));
}

QCoro::Task<QString> ClashCore::validateConfig(QString data) {
    return _clashInterface.validateConfig(std::move(data));
}

// A profile path that cannot be resolved fails before anything is sent; an error result from the
// engine fails after the await. Both reach the caller as an Error with the original text.
QCoro::Task<Json> ClashCore::getConfig(QString profileId) {
    logger().debug(QStringLiteral("进度2.1.1"));
    const Result<QString> path = appPath().getProfilePath(profileId);
    if (path.isError())
        throw Error(path.message.toStdString());
    logger().debug(QStringLiteral("进度2.1.2"));
    QString file = *path.data;
    Result<Json> result = co_await _clashInterface.getConfig(std::move(file));
    logger().debug(QStringLiteral("进度2.1.3"));
    if (result.isError())
        throw Error(result.message.toStdString());
    // A result without an error may still hold no data or another JSON kind. The optional is
    // tested first because is_object is reached through it.
    if (!result.data || !result.data->is_object())
        throw Error("the engine's configuration is not a map");
    co_return std::move(*result.data); // large: moved, never copied
}

// Works in two passes: pick the group names, then replace each group's member names by the member
// records. With GLOBAL listing A, D and X, A listing D, X absent, and only A's type in
// groupTypeValueList(), the result is GLOBAL with records A and D, then A with record D.
std::vector<Group> ClashCore::groupsFromProxies(Json proxies) {
    // An empty answer means no groups, not an error; only a filled answer must contain GLOBAL.
    if (proxies.empty())
        return {};
    const auto global = proxies.find("GLOBAL");
    if (global == proxies.end() || !global->is_object() || !global->contains("all") ||
        !(*global)["all"].is_array())
        throw Error("the proxies answer has no \"GLOBAL\" group with an \"all\" list");
    const QStringList groupTypes = groupTypeValueList();
    // GLOBAL goes in without a type check and so comes first; the others follow in the order of
    // its list.
    std::vector<std::string> names{"GLOBAL"};
    for (const Json& member : (*global)["all"]) {
        if (!member.is_string())
            continue;
        const auto found = proxies.find(member.get<std::string>());
        if (found == proxies.end() || !found->is_object())
            continue;
        const auto type = found->find("type");
        if (type != found->end() && type->is_string() &&
            groupTypes.contains(QString::fromStdString(type->get<std::string>())))
            names.push_back(member.get<std::string>());
    }
    std::vector<Group> groups;
    groups.reserve(names.size());
    for (const std::string& name : names) {
        // Works on a copy, so `proxies` keeps its plain name lists while groups are expanded. A
        // group nested in another therefore shows only names in its own "all", and groups that
        // list each other cannot recurse. Each name was found above, so the lookup inserts
        // nothing.
        Json group = proxies[name];
        Json members = Json::array();
        const auto all = group.find("all");
        if (all != group.end() && all->is_array()) {
            for (const Json& member : *all) {
                if (!member.is_string())
                    continue;
                const auto found = proxies.find(member.get<std::string>());
                if (found != proxies.end() && found->is_object())
                    members.push_back(*found);
            }
        }
        // Set even when the group had no list, so the decoder gets an array of records in each
        // case, possibly an empty one.
        group["all"] = std::move(members);
        groups.push_back(fromJson<Group>(group));
    }
    return groups;
}

QCoro::Task<std::vector<Group>> ClashCore::getProxiesGroups() {
    const Json proxies = co_await _clashInterface.getProxies();
    co_return groupsFromProxies(proxies);
}

QCoro::Task<QString> ClashCore::changeProxy(ChangeProxyParams params) {
    return _clashInterface.changeProxy(std::move(params));
}

QCoro::Task<std::vector<ExternalProvider>> ClashCore::getExternalProviders() {
    const QString text = co_await _clashInterface.getExternalProviders();
    if (text.isEmpty())
        co_return std::vector<ExternalProvider>{};
    // Provider lists can be long: decoded off the UI thread, handed back as values.
    std::function<std::vector<ExternalProvider>()> work = std::bind(&decodeProviders, text.toStdString());
    std::vector<ExternalProvider> providers =
        co_await runInWorker<std::vector<ExternalProvider>>(std::move(work));
    co_return providers;
}

QCoro::Task<std::optional<ExternalProvider>> ClashCore::getExternalProvider(QString name) {
    const QString text = co_await _clashInterface.getExternalProvider(std::move(name));
    if (text.isEmpty())
        co_return std::nullopt;
    // Parsed on the calling thread, unlike the whole list; a parse error goes straight to the
    // awaiting caller.
    co_return fromJson<ExternalProvider>(parseJsonText(text));
}

Traffic ClashCore::trafficFromText(const QString& text) {
    if (text.isEmpty())
        return Traffic();
    return Traffic::fromMap(parseJsonText(text));
}

QCoro::Task<Traffic> ClashCore::getTraffic() {
    const QString text = co_await _clashInterface.getTraffic();
    co_return trafficFromText(text);
}

QCoro::Task<Traffic> ClashCore::getTotalTraffic() {
    const QString text = co_await _clashInterface.getTotalTraffic();
    co_return trafficFromText(text);
}

// The number arrives as text: "1048576" gives 1048576, an empty text gives 0, and "12 MB" or a
// value beyond 64 bits throws.
QCoro::Task<qint64> ClashCore::getMemory() {
    const QString text = co_await _clashInterface.getMemory();
    if (text.isEmpty())
        co_return 0;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok)
        throw Error("the engine's memory answer is not a number: " + text.toStdString());
    co_return value;
}

// Returns without waiting, so the caller does not learn whether the counters were reset.
void ClashCore::resetTraffic() {
    detached(_clashInterface.resetTraffic());
}

// The engine's answer is awaited but dropped: completion means the call ended, not that it
// succeeded.
QCoro::Task<> ClashCore::requestGc() {
    co_await _clashInterface.forceGc();
}

QCoro::Task<> ClashCore::startListener() {
    co_await _clashInterface.startListener();
}

QCoro::Task<> ClashCore::stopListener() {
    co_await _clashInterface.stopListener();
}

void ClashCore::startLog() {
    detached(_clashInterface.startLog());
}

void ClashCore::stopLog() {
    detached(_clashInterface.stopLog());
}

void ClashCore::closeConnections() {
    detached(_clashInterface.closeConnections());
}

QCoro::Task<> ClashCore::shutdown() {
    co_await _clashInterface.shutdown();
}

QCoro::Task<> ClashCore::destroy() {
    co_await _clashInterface.destroy();
}

// Allocated once and not deleted, so the reference stays valid while static destructors run. The
// service is bound at the first call.
ClashCore& clashCore() {
    static auto* instance = new ClashCore(clashService());
    return *instance;
}

} // namespace nuvora
