#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace nuvora {

// Streaming SHA-256 (OpenSSL EVP).
class Sha256 final {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // 64 lower-case hexadecimal characters; call once.
    std::string hexDigest();

private:
    struct Context;
    std::unique_ptr<Context> _context;
};

} // namespace nuvora
