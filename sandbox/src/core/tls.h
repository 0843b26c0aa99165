#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace nuvora::sandbox {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// A certificate authority made for one run and the server certificate it signs for 127.0.0.1 and
// "localhost". Nothing of it is stored beyond the run; clients trust the CA's PEM for that run only.
struct RunCertificates {
    CertPtr caCert;
    KeyPtr caKey;
    CertPtr serverCert;
    KeyPtr serverKey;

    std::string caPem() const;
    std::string serverCertPem() const;
};

// Generates both with P-256 keys, valid from an hour ago for 30 days; throws on an OpenSSL failure.
RunCertificates generateRunCertificates();

} // namespace nuvora::sandbox
