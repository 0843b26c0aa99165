#pragma once

// Turns the current profile into the engine's full configuration: the engine
// parses the profile file, the user's current script may rewrite the result,
// and the client then overwrites the keys it owns from the engine patch.

#include "async/error.h"
#include "models/clash_config.h"
#include "models/config.h"
#include "models/protocol.h"
#include "state/script_runner.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace nuvora {

class AppPath;
class ClashCore;
class GlobalState;
class KvStore;

// The generation cannot go on: a section of the profile has the wrong kind, a
// provider's file lies outside its folder, or a path cannot be built.
class ConfigGenerationError : public Error {
public:
    using Error::Error;
};

// The secret an outside dashboard needs for the engine's external controller:
// 32 characters made once with the secure generator and kept in `encrypted`.
// Never logged.
QString externalControllerSecret(KvStore& encrypted);

// Reads the settings, changes nothing in them. Lives on the UI thread; the
// configuration is changed in place and moved between the steps, and its
// encodings (for the script, for the engine) run on workers.
class ConfigGeneration final {
public:
    // Each is asked for on use.
    struct Dependencies {
        std::function<const Config&()> config;
        std::function<ClashCore&()> core;
        std::function<const AppPath&()> paths;
        // The encrypted store, where the external controller's secret lives.
        std::function<KvStore&()> encryptedStore;
    };
    struct Settings {
        std::chrono::milliseconds scriptTimeLimit = kScriptTimeLimit;
    };

    explicit ConfigGeneration(Dependencies dependencies);
    ConfigGeneration(Dependencies dependencies, Settings settings);

    // The argument of the engine's "setupConfig": the patched configuration,
    // the current profile's selections (empty without one) and the test URL.
    QCoro::Task<SetupParams> getSetupParams(ClashConfig patch);
    // The profile's configuration with the patch laid over it; an empty map
    // without a current profile (the engine is not asked). Throws the engine's
    // error text, a ScriptError or a ConfigGenerationError.
    QCoro::Task<Json> patchRawConfig(ClashConfig patch);
    // The engine's parse of the profile file, its rule list moved from "rule"
    // to "rules" (null when absent). The last parse is kept and given again
    // while the file's path, size, modification and change times (and, where
    // the system has them, device and inode) stay the same.
    QCoro::Task<Json> getProfileConfig(QString profileId);
    // `raw` after the current script; unchanged without one. Before the script
    // sees it, an absent or null "proxy-providers" becomes an empty map.
    QCoro::Task<Json> handleEvaluate(Json raw);
    // The engine's state record from the current settings.
    CoreState getCoreState() const;

    // The external controller's secret, made on first use.
    QString externalControllerSecret() const;

private:
    // What tells one state of a profile file from another.
    struct FileStamp {
        QString path;
        qint64 size = -1;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        quint64 device = 0;
        quint64 inode = 0;
        bool operator==(const FileStamp&) const = default;
    };
    struct ParsedProfile {
        FileStamp stamp;
        Json config; // the engine's answer, before the rule list is moved
    };

    QCoro::Task<Json> evaluate(Json raw, std::optional<Script> script);
    void patch(Json& raw, const Config& settings, const Profile& profile, const ClashConfig& real,
               bool scriptCurrent) const;

    Dependencies _dependencies;
    Settings _settings;
    // A switch applies twice on an unchanged file: the second needs no parse.
    std::optional<ParsedProfile> _lastParsed;
};

// The process-wide generation over `globalState()`, `clashCore()`,
// `appPath()` and the encrypted store, created on first use.
ConfigGeneration& configGeneration();

} // namespace nuvora
