/*
 * Seals and opens single values through OpenSSL's EVP interface. The constructor derives the key
 * once, and seal and open both use it. seal packs nonce, cipher text and tag into one array, which
 * open takes apart by the same fixed offsets, so the two must change together. A failed step
 * throws StorageError while deriving or sealing, but gives none while opening.
 */
#include "storage/value_cipher.h"

#include "storage/storage_error.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

namespace nuvora {

namespace {

constexpr int kKeySize = 32;
// Mixed into the key derivation without its terminating zero. Changing this text gives another
// key, and values sealed before would no longer open.
constexpr char kKdfInfo[] = "nuvora key-value store v1";

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct KeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

auto bytes(const QByteArray& data) {
    return reinterpret_cast<const unsigned char*>(data.constData());
}

} // namespace

QByteArray secureRandomBytes(int size) {
    QByteArray out(size, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), size) != 1)
        throw StorageError("the secure random generator failed");
    return out;
}

ValueCipher::ValueCipher(const QString& secret, const QByteArray& salt)
    : _key(kKeySize, Qt::Uninitialized) {
    const QByteArray material = secret.toUtf8();
    std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    // Goes in as the room in _key and comes back as the number of bytes derived, which is why it
    // is checked again below.
    std::size_t length = kKeySize;
    // The || chain stops at the first failure and keeps the order: the derivation must be
    // initialised before its parameters are set.
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_salt(context.get(), bytes(salt), int(salt.size())) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_key(context.get(), bytes(material), int(material.size())) != 1 ||
        EVP_PKEY_CTX_add1_hkdf_info(context.get(), reinterpret_cast<const unsigned char*>(kKdfInfo),
                                    int(sizeof(kKdfInfo) - 1)) != 1 ||
        EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(_key.data()), &length) != 1 ||
        length != kKeySize)
        throw StorageError("the store key cannot be derived");
}

QByteArray ValueCipher::seal(const QByteArray& plain, const QByteArray& associated) const {
    const QByteArray nonce = secureRandomBytes(kNonceSize);
    // GCM adds no padding, so a value of 5 bytes takes 12 + 5 + 16 = 33 bytes.
    QByteArray out(kNonceSize + plain.size() + kTagSize, Qt::Uninitialized);
    auto* cursor = reinterpret_cast<unsigned char*>(out.data());
    std::copy(nonce.begin(), nonce.end(), out.begin());
    CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    int total = 0;
    bool ok = context &&
              EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes(_key), bytes(nonce)) == 1;
    // A null output marks the input as associated data: it counts towards the tag but is not
    // stored in the result, so open must be given the same bytes. It has to come before the plain
    // text.
    ok = ok &&
         EVP_EncryptUpdate(context.get(), nullptr, &written, bytes(associated), int(associated.size())) == 1;
    ok = ok && EVP_EncryptUpdate(context.get(), cursor + kNonceSize, &written, bytes(plain),
                                 int(plain.size())) == 1;
    total = written;
    ok = ok && EVP_EncryptFinal_ex(context.get(), cursor + kNonceSize + total, &written) == 1;
    total += written;
    // The tag exists only once the final step has run.
    ok = ok && total == plain.size() &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cursor + kNonceSize + total) == 1;
    if (!ok)
        throw StorageError("a value cannot be sealed");
    return out;
}

std::optional<QByteArray> ValueCipher::open(const QByteArray& sealed, const QByteArray& associated) const {
    // Below 28 bytes the length computed next would be negative; exactly 28 bytes is a sealed
    // empty value.
    if (sealed.size() < kNonceSize + kTagSize)
        return std::nullopt;
    const int length = int(sealed.size()) - kNonceSize - kTagSize;
    QByteArray plain(length, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    const unsigned char* in = bytes(sealed);
    // The tag is an input here; OpenSSL takes it through a non-const pointer.
    QByteArray tag = sealed.right(kTagSize);
    CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    bool ok = context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes(_key), in) == 1;
    ok = ok &&
         EVP_DecryptUpdate(context.get(), nullptr, &written, bytes(associated), int(associated.size())) == 1;
    // This writes plain text that is not yet verified; it must not leave this method before the
    // final step has accepted the tag.
    ok = ok && EVP_DecryptUpdate(context.get(), out, &written, in + kNonceSize, length) == 1;
    const int total = written;
    // The expected tag must be set before the final step, which compares it.
    ok = ok && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
    ok = ok && EVP_DecryptFinal_ex(context.get(), out + total, &written) == 1;
    if (!ok)
        return std::nullopt;
    return plain;
}

} // namespace nuvora
