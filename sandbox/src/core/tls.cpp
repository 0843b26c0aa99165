/*
 * Generates a certificate authority and a server certificate signed by it, with fresh P-256 keys
 * on each call. The authority comes first because the server certificate needs its name, key
 * identifier and private key. Failures to generate a key, add an extension, sign or export are
 * thrown as std::runtime_error.
 */
#include "core/tls.h"

#include "core/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace nuvora::sandbox {

namespace {

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        throw std::runtime_error("could not generate a key");
    }
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extension code reads both certificates through this context: "hash" uses the subject's
    // public key, "keyid" the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) {
        throw std::runtime_error(std::string("bad certificate extension ") + value);
    }
    // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeds.
    const int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (added != 1) {
        throw std::runtime_error("could not add a certificate extension");
    }
}

// A null issuer makes the certificate self-signed; issuerKey must then be the certificate's own
// key.
CertPtr newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
    CertPtr cert(X509_new());
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    if (!cert || X509_set_version(cert.get(), 2) != 1) {
        throw std::runtime_error("could not create a certificate");
    }
    const std::string serialBytes = randomBytes(16);
    BIGNUM* serial = BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes.data()), 16, nullptr);
    BN_clear_bit(serial, 127); // positive
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    // Starting an hour back tolerates a client clock that runs slightly slow; the end is 30 days
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Nuvora sandbox"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    // Has to follow the subject entries, because a self-signed certificate copies its own subject
    // here.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (ca) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The server certificate's "keyid:always" needs this identifier on its issuer and fails
        // without it.
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers all the fields set above.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) {
        throw std::runtime_error("could not sign a certificate");
    }
    return cert;
}

std::string toPem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        throw std::runtime_error("could not write a certificate");
    }
    char* data = nullptr;
    // data points into the BIO's own buffer, so the bytes are copied out before bio is released.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

std::string RunCertificates::caPem() const {
    return toPem(caCert.get());
}

std::string RunCertificates::serverCertPem() const {
    return toPem(serverCert.get());
}

RunCertificates generateRunCertificates() {
    RunCertificates out;
    out.caKey = newKey();
    out.caCert = newCert(out.caKey.get(), "Nuvora sandbox run CA", nullptr, out.caKey.get(), true);
    out.serverKey = newKey();
    out.serverCert = newCert(out.serverKey.get(), "127.0.0.1", out.caCert.get(), out.caKey.get(), false);
    return out;
}

} // namespace nuvora::sandbox
