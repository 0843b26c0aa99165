/*
 * Provides the hashing, encoding, encryption and random values used by the sandbox, on top of
 * OpenSSL. The functions keep no state of their own. Random text and UUIDs both draw on
 * randomBytes(); the text functions go through randomFrom() and randomBelow(), which turn single
 * bytes into evenly spread characters. Failing OpenSSL calls and wrong key or IV sizes are thrown,
 * whereas malformed base64 is reported by a false return.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace nuvora::sandbox {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";
constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the high half of each byte first, so 0x4f becomes "4f".
std::string toHex(const unsigned char* data, std::size_t size) {
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(hexDigits[data[i] >> 4]);
        out.push_back(hexDigits[data[i] & 0x0f]);
    }
    return out;
}

// A random value below `bound` without modulo bias.
unsigned randomBelow(unsigned bound) {
    // For 62 characters, 256 % 62 is 8 and the limit is 248: bytes 248 to 255 are drawn again,
    // since keeping them would favour the first eight characters. The bound must lie between 1 and
    // 256; zero would divide by zero, and a larger one makes the limit 0, so the loop would not
    // end.
    const unsigned limit = 256 - (256 % bound);
    for (;;) {
        const auto byte = static_cast<unsigned char>(randomBytes(1)[0]);
        if (byte < limit) {
            return byte % bound;
        }
    }
}

std::string randomFrom(std::string_view alphabet, std::size_t count) {
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(alphabet[randomBelow(static_cast<unsigned>(alphabet.size()))]);
    }
    return out;
}

} // namespace

std::string sha1Hex(std::string_view bytes) {
    // Large enough for any EVP digest; SHA-1 sets the size to 20, which gives 40 digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("SHA-1 failed");
    }
    return toHex(digest, size);
}

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte from 0x80 up would otherwise extend its
        // sign over the bits of its neighbours.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(base64Alphabet[(v >> 18) & 63]);
        out.push_back(base64Alphabet[(v >> 12) & 63]);
        out.push_back(base64Alphabet[(v >> 6) & 63]);
        out.push_back(base64Alphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, padded with zero bits. For "M" (0x4d) the first two indexes
        // are 19 and 16, which gives "TQ==".
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out.push_back(base64Alphabet[(v >> 18) & 63]);
        out.push_back(base64Alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? base64Alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

bool base64Decode(std::string_view text, std::string& out) {
    out.clear();
    // Empty text passes this test, skips the loop and decodes to an empty result with true.
    if (text.size() % 4 != 0) {
        return false;
    }
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') {
            return c - 'A';
        }
        if (c >= 'a' && c <= 'z') {
            return c - 'a' + 26;
        }
        if (c >= '0' && c <= '9') {
            return c - '0' + 52;
        }
        if (c == '+') {
            return 62;
        }
        if (c == '/') {
            return 63;
        }
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the last two places of the final group; anywhere else '='
            // ends in a false return. On such a failure `out` may already hold the groups decoded
            // before it.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) {
                return false; // data after padding
            }
            v[k] = value(c);
            if (v[k] < 0) {
                return false;
            }
        }
        // Four 6-bit values make 24 bits; each '=' drops one output byte, so "TQ==" yields just
        // 0x4d.
        const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>((n >> 16) & 0xff));
        if (pad < 2) {
            out.push_back(static_cast<char>((n >> 8) & 0xff));
        }
        if (pad < 1) {
            out.push_back(static_cast<char>(n & 0xff));
        }
    }
    return true;
}

std::string aes128CbcEncrypt(std::string_view key, std::string_view plain, std::string_view iv) {
    if (key.size() != 16) {
        throw std::invalid_argument("the answer key must be 16 bytes");
    }
    std::string vector = iv.empty() ? randomBytes(16) : std::string(iv);
    if (vector.size() != 16) {
        throw std::invalid_argument("the IV must be 16 bytes");
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key.data()),
                                   reinterpret_cast<const unsigned char*>(vector.data())) != 1) {
        throw std::runtime_error("AES init failed");
    }
    // The output starts with the IV, then leaves room for the text plus one block, as PKCS7 adds 1
    // to 16 bytes. A 5-byte text reserves 37 bytes and is cut to 32 below.
    std::string out = vector;
    out.resize(16 + plain.size() + 16);
    int written = 0;
    int final = 0;
    auto* target = reinterpret_cast<unsigned char*>(out.data()) + 16;
    // The update step holds back the last incomplete block, so the final step must write directly
    // behind what was already written.
    if (EVP_EncryptUpdate(ctx.get(), target, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), target + written, &final) != 1) {
        throw std::runtime_error("AES encryption failed");
    }
    out.resize(16 + static_cast<std::size_t>(written + final));
    return out;
}

std::string randomBytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("no random bytes");
    }
    return out;
}

std::string randomAlnum(std::size_t count) {
    return randomFrom("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", count);
}

std::string randomHex(std::size_t count) {
    // The view made from the array stops before its terminating zero, so 16 characters take part;
    // as 16 divides 256, no byte is drawn twice here.
    return randomFrom(hexDigits, count);
}

std::string randomDigits(std::size_t count) {
    return randomFrom("0123456789", count);
}

std::string randomUuidV4Upper() {
    std::string bytes = randomBytes(16);
    // The upper half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
    // variant, 10. The fourth group therefore starts with 8, 9, A or B.
    bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
    const std::string hex = toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string out = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                      hex.substr(16, 4) + "-" + hex.substr(20, 12);
    for (char& c : out) {
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // The sizes must match before the memory comparison, which reads the same number of bytes from
    // both sides. Texts of different length are told apart at once.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace nuvora::sandbox
