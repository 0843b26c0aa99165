#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace nuvora {

// AES-256-GCM over single values. The key is derived with HKDF-SHA-256 from a
// secret text and a per-store salt; each seal draws a fresh 96-bit nonce, and
// the associated data binds a sealed value to the entry it was written under.
class ValueCipher final {
public:
    // Sealed layout: nonce (12 bytes) | cipher text | tag (16 bytes).
    static constexpr int kNonceSize = 12;
    static constexpr int kTagSize = 16;

    // Throws StorageError when the key cannot be derived.
    ValueCipher(const QString& secret, const QByteArray& salt);

    // Throws StorageError when the random generator or the cipher fails.
    QByteArray seal(const QByteArray& plain, const QByteArray& associated) const;
    // None when the value was sealed with another key, under another name, or
    // was altered.
    std::optional<QByteArray> open(const QByteArray& sealed, const QByteArray& associated) const;

private:
    QByteArray _key;
};

// `size` bytes from the cryptographically secure generator; throws StorageError.
QByteArray secureRandomBytes(int size);

} // namespace nuvora
