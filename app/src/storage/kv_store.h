#pragma once

#include "storage/storage_error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace SQLite {
class Database;
}

namespace nuvora {

class ValueCipher;

// A small persistent key-value store: one SQLite file per store in a folder
// of its own. Every write is committed before it returns (WAL journal), so it
// survives a crash of the process. Opened by this process only and used from
// one thread.
//
// With a secret the store is sealed: each value is encrypted on its own with
// AES-256-GCM under a key derived from the secret, bound to its entry name.
// A secret that does not match the one the store was made with fails the open
// and leaves the file as it is.
//
// Failing to open, read or write the file throws StorageError. A value stored
// with another kind than the one asked for reads as absent.
class KvStore final {
public:
    // The file is `<folder>/<name>.sqlite`; the folder is created (mode 0700).
    KvStore(const QString& folder, const QString& name, std::optional<QString> secret = std::nullopt);
    ~KvStore();
    KvStore(const KvStore&) = delete;
    KvStore& operator=(const KvStore&) = delete;

    QString path() const { return _path; }
    bool isEncrypted() const { return _cipher != nullptr; }

    bool boolValue(const QString& key, bool fallback = false) const;
    qint64 intValue(const QString& key, qint64 fallback = 0) const;
    double doubleValue(const QString& key, double fallback = 0) const;
    std::optional<QString> text(const QString& key) const;
    std::optional<QByteArray> bytes(const QString& key) const;

    void setBool(const QString& key, bool value);
    void setInt(const QString& key, qint64 value);
    void setDouble(const QString& key, double value);
    // None removes the key.
    void setText(const QString& key, const std::optional<QString>& value);
    void setBytes(const QString& key, const QByteArray& value);

    // An absent key is no error.
    void remove(const QString& key);
    bool contains(const QString& key) const;
    QStringList keys() const;

    enum class Kind : char { boolean = 'b', integer = 'i', real = 'd', text = 's', bytes = 'x' };

private:
    std::optional<QByteArray> read(const QString& key, Kind kind) const;
    void write(const QString& key, Kind kind, const QByteArray& payload);
    void prepareCipher(const QString& secret);

    QString _path;
    std::unique_ptr<SQLite::Database> _db;
    std::unique_ptr<ValueCipher> _cipher;
};

} // namespace nuvora
