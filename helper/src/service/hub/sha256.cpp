/*
 * Computes a SHA-256 digest piece by piece through OpenSSL: the constructor readies one digest
 * context, update feeds it chunks in order, and hexDigest finalizes it and spells the bytes as
 * hex.
 */
#include "service/hub/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace nuvora {

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
};

namespace {

// A digest that cannot be computed is a fault the helper does not survive.
void check(int ok) {
    if (ok != 1) {
        std::fputs("SHA-256 computation failed\n", stderr);
        std::abort();
    }
}

} // namespace

Sha256::Sha256()
    : _context(std::make_unique<Context>()) {
    _context->md = EVP_MD_CTX_new();
    check(_context->md != nullptr);
    check(EVP_DigestInit_ex(_context->md, EVP_sha256(), nullptr));
}

// Defined here because unique_ptr can delete Context only where it is complete; md is a raw
// pointer, so it is freed by hand first.
Sha256::~Sha256() {
    EVP_MD_CTX_free(_context->md);
}

void Sha256::update(const void* data, std::size_t size) {
    check(EVP_DigestUpdate(_context->md, data, size));
}

std::string Sha256::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(_context->md, digest, &length));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: 0x3a gives '3', then 'a'.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xf]);
    }
    return out;
}

} // namespace nuvora
