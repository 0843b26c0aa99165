#pragma once

#include "clash/clash_service.h"
#include "models/protocol.h"

#include <QString>

#include <optional>
#include <stdexcept>
#include <vector>

namespace nuvora {

// The home directory for the geodata is unknown or cannot be created.
struct GeoDataError : Error {
    using Error::Error;
};

// The one entry through which the client drives the engine: typed operations
// over the request matching, the answers parsed into records.
class ClashCore final {
    Q_DISABLE_COPY_MOVE(ClashCore)
public:
    explicit ClashCore(ClashService& service);

    static constexpr std::array<const char*, 4> geoFileNames{"geoip.metadb", "GeoIP.dat", "GeoSite.dat",
                                                             "ASN.mmdb"};

    // True once the loopback server is bound.
    QCoro::Task<bool> preload();
    // Seeds the geodata, switches the engine log as `openLogs` says, then
    // initialises the engine with the home directory and `version`.
    QCoro::Task<bool> init(bool openLogs, int version);
    // Creates the home directory when missing and copies the geodata files
    // missing from it. A home directory that is unknown or cannot be created
    // raises GeoDataError to the caller; a copy error is logged and ends the
    // process with code 1.
    static QCoro::Task<> initGeo();
    // Where seeding failed: at the home directory (the caller's to handle) or
    // while copying a file.
    struct GeoSeedError {
        bool atHomeDir = false;
        QString text;
    };
    // The work of `initGeo` for a given home and asset folder; nothing on success.
    static std::optional<GeoSeedError> seedGeoData(const QString& homeDir,
                                                   const QString& assetDir = QStringLiteral(":/assets/data"));

    QCoro::Task<bool> isInit();
    QCoro::Task<bool> setState(CoreState state);
    // The engine protocol's own shape, kept: an error text, empty for success;
    // `engineNoAnswer` when the engine did not answer.
    QCoro::Task<QString> setupConfig(SetupParams params);
    QCoro::Task<QString> updateConfig(UpdateParams params);
    QCoro::Task<QString> validateConfig(QString data);
    // The profile's configuration; throws the engine's error text (or
    // `engineNoAnswer`) as an Error: the facade's own shape.
    QCoro::Task<Json> getConfig(QString profileId);
    // "GLOBAL" first, then the groups it lists, members missing from the answer dropped.
    QCoro::Task<std::vector<Group>> getProxiesGroups();
    // The engine protocol's own shape, kept: the error text, empty when the choice was made;
    // `engineNoAnswer` without an answer.
    QCoro::Task<QString> changeProxy(ChangeProxyParams params);
    QCoro::Task<std::vector<ExternalProvider>> getExternalProviders();
    QCoro::Task<std::optional<ExternalProvider>> getExternalProvider(QString name);
    QCoro::Task<Traffic> getTraffic();
    QCoro::Task<Traffic> getTotalTraffic();
    QCoro::Task<qint64> getMemory();
    void resetTraffic();
    QCoro::Task<> requestGc();
    QCoro::Task<> startListener();
    QCoro::Task<> stopListener();
    void startLog();
    void stopLog();
    void closeConnections();
    QCoro::Task<> shutdown();
    QCoro::Task<> destroy();

    // The groups of one "getProxies" answer (throws when "GLOBAL" or its list is missing).
    static std::vector<Group> groupsFromProxies(Json proxies);
    static Traffic trafficFromText(const QString& text);

    ClashService& clashInterface() { return _clashInterface; }

private:
    ClashService& _clashInterface;
};

// The process-wide facade over `clashService()`, created on first use.
ClashCore& clashCore();

} // namespace nuvora
