/*
 * Loads the settings from one JSON file, keeps them decoded in memory and writes the whole file
 * back on a save. The awaited operations queue through _last: takeTurn hands an operation its
 * predecessor to wait for, and TurnDone lets the next one go, so the file and the shared fields
 * serve one operation at a time. The first to need the file calls open(), which sets an unreadable
 * one aside. The WebDAV password goes to the secret store, through loadPassword on the first
 * getConfig and syncPassword after a save.
 */
#include "storage/preferences_store.h"

#include "log/logger.h"
#include "storage/secret_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace nuvora {

namespace {

// Ends its operation's turn when the operation ends, however it ends.
struct TurnDone {
    // What the next operation in line waits for; if it were never completed, the later ones would
    // hang.
    Completer<bool> turn;
    ~TurnDone() { turn.complete(true); }
};

std::string key(const QString& name) {
    return name.toStdString();
}

} // namespace

PreferencesStore::PreferencesStore(QString path, SecretStore& secrets, Dependencies dependencies)
    : _path(std::move(path))
    , _secrets(secrets)
    , _dependencies(std::move(dependencies)) {
    // Completed from the start, so the first operation has nobody to wait for.
    _last.complete(true);
}

// For calls A, B and C, A gets the completed start value, B waits for A's turn and C for B's, so
// they run in the order they were called. It must be called before an operation's first co_await
// to keep that order.
Completer<bool> PreferencesStore::takeTurn(Completer<bool>& previous) {
    previous = _last;
    Completer<bool> mine;
    _last = mine;
    return mine;
}

void PreferencesStore::warn(const QString& message) const {
    if (_dependencies.logWarning)
        _dependencies.logWarning(message);
    else
        logger().warning(message);
}

bool PreferencesStore::open() {
    // The file is read once; later calls get the first result, also when it was a failure.
    if (_opened)
        return _isOpen;
    _opened = true;
    QFile file(_path);
    // No file is a valid start: the store is open, without settings, and nothing is written until
    // a save.
    if (!file.exists()) {
        _isOpen = true;
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        recoverUnreadable(QStringLiteral("cannot be opened: ") + file.errorString());
        return _isOpen;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    // With exceptions turned off, bad JSON comes back as a discarded value.
    Json data = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (data.is_discarded() || !data.is_object()) {
        recoverUnreadable(QStringLiteral("is not a JSON object"));
        return _isOpen;
    }
    const auto config = data.find(key(kConfigKey));
    if (config != data.end() && !config->is_null()) {
        try {
            _config = Config::compatibleFromJson(*config);
        } catch (const DecodeError& e) {
            recoverUnreadable(QStringLiteral("holds settings that do not decode: ") +
                              QString::fromUtf8(e.what()));
            return _isOpen;
        }
    }
    const auto legacy = data.find(key(kClashConfigKey));
    if (legacy != data.end()) {
        try {
            // Older clients stored the patch as its JSON text.
            _legacyPatch = legacy->is_string()
                               ? fromJsonText<ClashConfig>(QString::fromStdString(legacy->get<std::string>()))
                               : fromJson<ClashConfig>(*legacy);
        } catch (const DecodeError& e) {
            warn(QStringLiteral("preferences: the older engine patch in ") + _path +
                 QStringLiteral(" does not decode and is dropped: ") + QString::fromUtf8(e.what()));
            // Erased in memory now; the file loses it with the next write.
            data.erase(key(kClashConfigKey));
        }
    }
    // The whole object is kept, so keys this class does not handle survive a save.
    _data = std::move(data);
    _isOpen = true;
    return true;
}

void PreferencesStore::recoverUnreadable(const QString& reason) {
    const QDateTime now = _dependencies.now ? _dependencies.now() : QDateTime::currentDateTime();
    const QString copy =
        _path + QStringLiteral(".bad-") + now.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    // Copying comes before overwriting: if it fails, the file is untouched and _isOpen stays
    // false, which makes later saves return false.
    if (!QFile::copy(_path, copy)) {
        warn(QStringLiteral("preferences: ") + _path + u' ' + reason +
             QStringLiteral("; it could not be copied aside to ") + copy +
             QStringLiteral(", so it is left as it is and the store stays closed"));
        return;
    }
    _config = Config{};
    _data = Json::object();
    _data[key(kConfigKey)] = toJson(*_config);
    if (!writeFile()) {
        warn(QStringLiteral("preferences: ") + _path + u' ' + reason + QStringLiteral("; copied to ") + copy +
             QStringLiteral(", but the defaults could not be saved over it, so the store stays closed"));
        _config.reset();
        return;
    }
    warn(QStringLiteral("preferences: ") + _path + u' ' + reason + QStringLiteral("; copied to ") + copy +
         QStringLiteral(" and replaced by the default settings"));
    _isOpen = true;
}

bool PreferencesStore::writeFile() {
    const QFileInfo info(_path);
    if (!QDir().mkpath(info.absolutePath())) {
        warn(QStringLiteral("preferences: cannot make the folder of ") + _path);
        return false;
    }
    // Writes go to a temporary file that replaces the old one at commit(), so a failure leaves the
    // old settings in place.
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly)) {
        warn(QStringLiteral("preferences: cannot write ") + _path + QStringLiteral(": ") +
             file.errorString());
        return false;
    }
    // Profile addresses often carry account tokens: the file is the user's alone.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const std::string text = _data.dump();
    const bool written = file.write(text.data(), qint64(text.size())) == qint64(text.size());
    // commit() flushes, syncs to disk and renames over the old file.
    if (!written || !file.commit()) {
        warn(QStringLiteral("preferences: cannot write ") + _path + QStringLiteral(": ") +
             file.errorString());
        file.cancelWriting();
        return false;
    }
    return true;
}

QCoro::Task<bool> PreferencesStore::isInit() {
    Completer<bool> previous;
    const TurnDone done{takeTurn(previous)};
    // An operation with no unfinished predecessor goes on without suspending.
    if (!previous.isCompleted())
        co_await previous.future();
    co_return open();
}

QCoro::Task<std::optional<Config>> PreferencesStore::getConfig() {
    Completer<bool> previous;
    const TurnDone done{takeTurn(previous)};
    if (!previous.isCompleted())
        co_await previous.future();
    if (!open() || !_config)
        co_return std::nullopt;
    if (!_passwordLoaded) {
        // Set before the attempt, so a secret store that fails is not asked again at the next
        // call.
        _passwordLoaded = true;
        co_await loadPassword();
    }
    co_return _config;
}

QCoro::Task<void> PreferencesStore::loadPassword() {
    if (!_config->dav)
        co_return;
    if (const std::optional<QString> older = _config->dav->password) {
        // An older settings text holds the password: file it in the secret
        // store, then write the settings without it. If that fails it stays in
        // the file, so it is not lost.
        const Result<bool> moved = co_await _secrets.replace(kDavPasswordEntry, *older);
        if (moved.isError()) {
            warn(QStringLiteral("preferences: the WebDAV password could not be moved to the secret store: ") +
                 moved.message);
            co_return;
        }
        _storedPassword = older;
        _data[key(kConfigKey)] = toJson(*_config);
        writeFile();
        co_return;
    }
    const Result<std::optional<QString>> stored = co_await _secrets.read(kDavPasswordEntry);
    if (stored.isError()) {
        warn(QStringLiteral("preferences: the WebDAV password could not be read from the secret store: ") +
             stored.message);
        co_return;
    }
    // No entry is a valid answer too and leaves the password as none.
    _storedPassword = stored.data.value_or(std::nullopt);
    _config->dav->password = *_storedPassword;
}

QCoro::Task<void> PreferencesStore::syncPassword(const std::optional<DAV>& dav) {
    if (dav && !dav->password)
        co_return; // not known in this record: leave what is stored
    std::optional<QString> wanted;
    // A text is stored; an empty password or settings without a DAV part leave `wanted` as none,
    // which stands for removing the entry.
    if (dav && !dav->password->isEmpty())
        wanted = dav->password;
    // A save with the password already stored ends here, without a trip to the secret store.
    if (_storedPassword == wanted)
        co_return;
    Result<bool> result;
    if (wanted)
        result = co_await _secrets.replace(kDavPasswordEntry, *wanted);
    else
        result = co_await _secrets.remove(kDavPasswordEntry);
    if (result.isError()) {
        // What is stored is now uncertain; forgetting it makes the next save with a password try
        // again.
        _storedPassword.reset();
        warn(QStringLiteral("preferences: the WebDAV password could not be saved in the secret store: ") +
             result.message);
        co_return;
    }
    _storedPassword = wanted;
}

QCoro::Task<bool> PreferencesStore::save(Config config, Legacy legacy) {
    Completer<bool> previous;
    const TurnDone done{takeTurn(previous)};
    if (!previous.isCompleted())
        co_await previous.future();
    if (!open())
        co_return false;
    _data[key(kConfigKey)] = toJson(config);
    if (legacy == Legacy::remove) {
        _data.erase(key(kClashConfigKey));
        _legacyPatch.reset();
    }
    const bool written = writeFile();
    // Copied before `config` is moved from; syncPassword needs it afterwards.
    const std::optional<DAV> dav = config.dav;
    // Taken over even when the file could not be written: the return value tells of the file,
    // while a password failure is just logged.
    _config = std::move(config);
    _passwordLoaded = true; // the caller's record is the truth from now on
    co_await syncPassword(dav);
    co_return written;
}

QCoro::Task<bool> PreferencesStore::saveConfig(Config config) {
    return save(std::move(config), Legacy::keep);
}

// The new settings and the removal of the older patch go into one write, so the file never holds
// half of the change.
QCoro::Task<bool> PreferencesStore::saveMigratedConfig(Config config) {
    return save(std::move(config), Legacy::remove);
}

QCoro::Task<std::optional<ClashConfig>> PreferencesStore::getClashConfig() {
    Completer<bool> previous;
    const TurnDone done{takeTurn(previous)};
    if (!previous.isCompleted())
        co_await previous.future();
    if (!open())
        co_return std::nullopt;
    co_return _legacyPatch;
}

QCoro::Task<bool> PreferencesStore::clearClashConfig() {
    Completer<bool> previous;
    const TurnDone done{takeTurn(previous)};
    if (!previous.isCompleted())
        co_await previous.future();
    if (!open())
        co_return false;
    _legacyPatch.reset();
    // With nothing to erase, it succeeds without writing the file.
    if (!_data.contains(key(kClashConfigKey)))
        co_return true;
    _data.erase(key(kClashConfigKey));
    co_return writeFile();
}

} // namespace nuvora
