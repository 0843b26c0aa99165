#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Digests, the answer cipher and random values of the local account service (OpenSSL EVP).
namespace nuvora::sandbox {

// SHA-1 of the bytes as 40 lower-case hexadecimal digits.
std::string sha1Hex(std::string_view bytes);

std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding; false on any other character or a wrong length.
bool base64Decode(std::string_view text, std::string& out);

// AES-128-CBC with PKCS7 over `plain`, the 16-byte IV first: what an encrypted data part decodes to.
// `key` must be 16 bytes; `iv` 16 bytes or empty for a random one.
std::string aes128CbcEncrypt(std::string_view key, std::string_view plain, std::string_view iv = {});

// Cryptographically random bytes.
std::string randomBytes(std::size_t count);
// Random text of `count` characters from [A-Za-z0-9].
std::string randomAlnum(std::size_t count);
// Random lower-case hexadecimal text of `count` digits.
std::string randomHex(std::size_t count);
// Random decimal digits.
std::string randomDigits(std::size_t count);
// An upper-case version-4 UUID in its 8-4-4-4-12 form.
std::string randomUuidV4Upper();

// Equality that takes the same time for every mismatch position (tokens, passwords).
bool constantTimeEquals(std::string_view a, std::string_view b);

} // namespace nuvora::sandbox
