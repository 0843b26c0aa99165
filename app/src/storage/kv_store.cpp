/*
 * Keeps typed values in one SQLite file, a row per key in the table kv, sealed when a secret was
 * given. Setters turn a value into bytes and hand them to write(), which puts the kind in front
 * and then seals; getters go through read(), which undoes this and yields none for a missing row
 * or another kind. The constructor prepares the file, and prepareCipher sets or checks the secret
 * by way of the table meta. Errors from SQLite leave as StorageError through fail().
 */
#include "storage/kv_store.h"

#include "storage/value_cipher.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <SQLiteCpp/SQLiteCpp.h>

#include <bit>
#include <sys/stat.h>

namespace nuvora {

namespace {

constexpr int kSaltSize = 16;
// Sealed at creation and opened again at each later open to test the secret. With a changed text,
// existing sealed stores would be refused.
const QByteArray kCheckText = QByteArrayLiteral("nuvora key check");
// Entry names never start with a NUL, so the check cannot stand for an entry.
const QByteArray kCheckName = QByteArrayLiteral("\0key-check");

// Copies the bytes, as the column's buffer belongs to the statement and goes with its next step.
QByteArray blobOf(const SQLite::Column& column) {
    return QByteArray(static_cast<const char*>(column.getBlob()), column.getBytes());
}

[[noreturn]] void fail(const QString& path, const char* what, const std::exception& error) {
    throw StorageError(QStringLiteral("key-value store %1: %2: %3")
                           .arg(path, QString::fromUtf8(what), QString::fromUtf8(error.what()))
                           .toStdString());
}

} // namespace

KvStore::KvStore(const QString& folder, const QString& name, std::optional<QString> secret)
    : _path(QDir(folder).filePath(name + QStringLiteral(".sqlite"))) {
    if (!QDir().mkpath(folder))
        throw StorageError(("key-value store folder cannot be made: " + folder).toStdString());
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    try {
        _db = std::make_unique<SQLite::Database>(QFile::encodeName(_path).toStdString(),
                                                 SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
        ::chmod(QFile::encodeName(_path).constData(), 0600);
        if (_db->execAndGet("PRAGMA journal_mode=WAL").getString() != "wal")
            throw StorageError("the WAL journal is not available");
        // In WAL mode NORMAL syncs at checkpoints only: a committed write then
        // survives a crash of the process (though not always a power loss),
        // without a disk flush on every small write of the UI thread.
        _db->exec("PRAGMA synchronous=NORMAL");
        _db->exec("CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL)");
        _db->exec("CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL)");
        // The salt row marks a store as sealed. Four cases follow: secret and salt, the secret is
        // checked; secret alone, an empty store becomes sealed; salt alone, the open fails;
        // neither, the values stay plain.
        SQLite::Statement salt(*_db, "SELECT 1 FROM meta WHERE name = 'salt'");
        const bool sealed = salt.executeStep();
        if (secret)
            prepareCipher(*secret);
        else if (sealed)
            throw StorageError("the store is sealed and no secret was given");
    } catch (const StorageError&) {
        throw;
    } catch (const std::exception& error) {
        fail(_path, "cannot open", error);
    }
}

// Defined here, where Database and ValueCipher are complete types, as unique_ptr needs to delete
// them.
KvStore::~KvStore() = default;

void KvStore::prepareCipher(const QString& secret) {
    // Salt and check are written together or not at all: a throw before commit() rolls the
    // transaction back.
    SQLite::Transaction transaction(*_db);
    SQLite::Statement select(*_db, "SELECT name, value FROM meta WHERE name IN ('salt', 'check')");
    std::optional<QByteArray> salt;
    std::optional<QByteArray> check;
    while (select.executeStep())
        (select.getColumn(0).getString() == "salt" ? salt : check) = blobOf(select.getColumn(1));
    if (!salt) {
        // Plain rows could not be read once a cipher is set, so only an empty store can become
        // sealed.
        if (_db->execAndGet("SELECT count(*) FROM kv").getInt64() != 0)
            throw StorageError("the store holds plain values and cannot be sealed");
        salt = secureRandomBytes(kSaltSize);
        _cipher = std::make_unique<ValueCipher>(secret, *salt);
        SQLite::Statement insert(*_db, "INSERT INTO meta (name, value) VALUES (?, ?), (?, ?)");
        const QByteArray sealedCheck = _cipher->seal(kCheckText, kCheckName);
        insert.bind(1, "salt");
        insert.bind(2, salt->constData(), int(salt->size()));
        insert.bind(3, "check");
        insert.bind(4, sealedCheck.constData(), int(sealedCheck.size()));
        insert.exec();
        transaction.commit();
        return;
    }
    // Kept local until the check passes; a missing check row is treated like a wrong secret.
    auto cipher = std::make_unique<ValueCipher>(secret, *salt);
    if (!check || cipher->open(*check, kCheckName) != kCheckText)
        throw StorageError("the secret does not open this store");
    _cipher = std::move(cipher);
    transaction.commit();
}

// A value is stored as its kind followed by its bytes; a sealed value carries
// its kind inside the seal.
std::optional<QByteArray> KvStore::read(const QString& key, Kind kind) const {
    std::optional<QByteArray> stored;
    try {
        SQLite::Statement select(*_db, "SELECT value FROM kv WHERE key = ?");
        select.bind(1, key.toStdString());
        if (!select.executeStep())
            return std::nullopt;
        stored = blobOf(select.getColumn(0));
    } catch (const std::exception& error) {
        fail(_path, "cannot read", error);
    }
    if (_cipher) {
        // Only an altered file gets here, since the key was checked at open.
        stored = _cipher->open(*stored, key.toUtf8());
        if (!stored)
            return std::nullopt;
    }
    // A row written by setInt starts with 'i', so text() with its 's' gets none from it.
    if (stored->isEmpty() || stored->front() != char(kind))
        return std::nullopt;
    return stored->mid(1);
}

void KvStore::write(const QString& key, Kind kind, const QByteArray& payload) {
    QByteArray value = char(kind) + payload;
    // The key is given to the cipher too, and read() must pass the same one to open the value.
    if (_cipher)
        value = _cipher->seal(value, key.toUtf8());
    try {
        // A single statement commits by itself. It replaces the old value whatever its kind was.
        SQLite::Statement upsert(*_db, "INSERT INTO kv (key, value) VALUES (?, ?) "
                                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        upsert.bind(1, key.toStdString());
        upsert.bind(2, value.constData(), int(value.size()));
        upsert.exec();
    } catch (const std::exception& error) {
        fail(_path, "cannot write", error);
    }
}

bool KvStore::boolValue(const QString& key, bool fallback) const {
    const auto value = read(key, Kind::boolean);
    return value && value->size() == 1 ? value->front() != 0 : fallback;
}

qint64 KvStore::intValue(const QString& key, qint64 fallback) const {
    const auto value = read(key, Kind::integer);
    return value && value->size() == 8 ? qFromBigEndian<qint64>(value->constData()) : fallback;
}

double KvStore::doubleValue(const QString& key, double fallback) const {
    const auto value = read(key, Kind::real);
    if (!value || value->size() != 8)
        return fallback;
    // The bits are carried over as an integer, so the double comes back exactly as stored.
    return std::bit_cast<double>(qFromBigEndian<quint64>(value->constData()));
}

std::optional<QString> KvStore::text(const QString& key) const {
    const auto value = read(key, Kind::text);
    return value ? std::optional(QString::fromUtf8(*value)) : std::nullopt;
}

std::optional<QByteArray> KvStore::bytes(const QString& key) const {
    return read(key, Kind::bytes);
}

void KvStore::setBool(const QString& key, bool value) {
    write(key, Kind::boolean, QByteArray(1, value ? 1 : 0));
}

void KvStore::setInt(const QString& key, qint64 value) {
    // Eight bytes, highest first: 258 is stored as 00 00 00 00 00 00 01 02 after the kind.
    QByteArray payload(8, Qt::Uninitialized);
    qToBigEndian(value, payload.data());
    write(key, Kind::integer, payload);
}

void KvStore::setDouble(const QString& key, double value) {
    QByteArray payload(8, Qt::Uninitialized);
    qToBigEndian(std::bit_cast<quint64>(value), payload.data());
    write(key, Kind::real, payload);
}

// An empty string is a value: it is stored as the kind alone and reads back empty, while none
// deletes the row.
void KvStore::setText(const QString& key, const std::optional<QString>& value) {
    if (value)
        write(key, Kind::text, value->toUtf8());
    else
        remove(key);
}

void KvStore::setBytes(const QString& key, const QByteArray& value) {
    write(key, Kind::bytes, value);
}

void KvStore::remove(const QString& key) {
    try {
        SQLite::Statement erase(*_db, "DELETE FROM kv WHERE key = ?");
        erase.bind(1, key.toStdString());
        erase.exec();
    } catch (const std::exception& error) {
        fail(_path, "cannot write", error);
    }
}

// Looks for the row alone, without opening the value or checking its kind, so a typed getter may
// still give its fallback for a key found here.
bool KvStore::contains(const QString& key) const {
    try {
        SQLite::Statement select(*_db, "SELECT 1 FROM kv WHERE key = ?");
        select.bind(1, key.toStdString());
        return select.executeStep();
    } catch (const std::exception& error) {
        fail(_path, "cannot read", error);
    }
}

QStringList KvStore::keys() const {
    QStringList out;
    try {
        // Names are stored unsealed, which lets SQLite sort them, in the byte order of their text.
        SQLite::Statement select(*_db, "SELECT key FROM kv ORDER BY key");
        while (select.executeStep())
            out << QString::fromStdString(select.getColumn(0).getString());
    } catch (const std::exception& error) {
        fail(_path, "cannot read", error);
    }
    return out;
}

} // namespace nuvora
