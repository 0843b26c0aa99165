#pragma once

#include "models/engine_view.h"
#include "models/protocol.h"

#include "bramblet/libclash.h"

#include <QLibrary>
#include <QString>

#include <QCoro/QCoroTask>

#include <stdexcept>

namespace nuvora {

// The engine library could not be opened, or lacks one of its functions.
class NativeLibraryError : public Error {
public:
    using Error::Error;
};

// The engine run as a library inside this process ("libclash.so"), for an entry whose
// VPN service runs in a process of its own. The desktop client never loads it.
// Texts passed in are UTF-8 copies freed when the call returns; texts the library
// returns are copied and released with its freeCString.
class ClashLibHandler final {
    Q_DISABLE_COPY_MOVE(ClashLibHandler)

public:
    static constexpr auto libraryFileName = "libclash.so";

    // Opens the library at `libraryPath`, resolves its ten functions and hands it the
    // port table. Throws NativeLibraryError when the library or a function is missing.
    explicit ClashLibHandler(const QString& libraryPath);

    // "libclash.so" next to the running executable.
    static QString libraryPath();

    // Runs one action (the JSON text of an Action) and answers the library's reply text.
    // No time limit: a reply that never comes leaves the caller waiting.
    QCoro::Task<QString> invokeAction(QString action);
    // Initialises the engine and applies the configuration and the state in one go;
    // answers the error text, empty on success (the library's own shape). No time limit.
    QCoro::Task<QString> quickStart(InitParams initParams, SetupParams setupParams, CoreState state);
    // Push messages are posted to `port` (a NativePort id) from now on.
    void attachMessagePort(long long port);
    // Starts the engine's listeners; always true.
    QCoro::Task<bool> startListener();
    // The bytes since the previous sample; an empty answer is a zero sample. Throws
    // DecodeError for an answer that is no traffic object.
    Traffic getTraffic();
    QString getCurrentProfileName();
    // Throws DecodeError for an answer that is no VPN options object.
    AndroidVpnOptions getAndroidVpnOptions();
    void updateDns(const QString& dns);

private:
    struct Functions {
        decltype(&::initNativeApiBridge) initNativeApiBridge = nullptr;
        decltype(&::attachMessagePort) attachMessagePort = nullptr;
        decltype(&::invokeAction) invokeAction = nullptr;
        decltype(&::startListener) startListener = nullptr;
        decltype(&::quickStart) quickStart = nullptr;
        decltype(&::getTraffic) getTraffic = nullptr;
        decltype(&::getCurrentProfileName) getCurrentProfileName = nullptr;
        decltype(&::getAndroidVpnOptions) getAndroidVpnOptions = nullptr;
        decltype(&::updateDns) updateDns = nullptr;
        decltype(&::freeCString) freeCString = nullptr;
    };

    // Copies a text the library returned and releases it.
    QString takeText(char* text) const;

    Functions _clashFFI;
    QLibrary _lib;
};

// The process-wide binding over `ClashLibHandler::libraryPath()`, opened on first use.
// Throws NativeLibraryError when it cannot be opened (a later call tries again).
ClashLibHandler& clashLibHandler();

} // namespace nuvora
