#pragma once

#include "core/sandbox.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace nuvora::sandbox::test {

constexpr const char* testSalt = "tEstSalt-01";
constexpr const char* testKey = "0123456789abcdef";

// Aborts the test binary when a step blocks longer than its limit, so a hang fails fast.
class Watchdog final {
public:
    explicit Watchdog(std::chrono::seconds limit);
    ~Watchdog();

private:
    std::atomic<bool> _done{false};
    std::thread _thread;
};

// A private temporary folder, removed with its content.
class TempDir final {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// AES-128-CBC/PKCS7 decryption of a Base64 data part, written against OpenSSL directly so that it checks
// the service's cipher instead of restating it. Empty when Base64, length or padding is wrong.
std::optional<std::string> referenceDecrypt(const std::string& key, const std::string& base64);

// Headers a correct client sends for `body` (empty for GET).
httplib::Headers signedHeaders(const std::string& body, const std::string& deviceId = "TEST-DEVICE",
                               const std::string& token = {}, long long timestamp = 0,
                               const std::string& salt = testSalt);

// A started sandbox with test secrets, ephemeral ports and its state in a temporary folder.
struct RunningSandbox {
    TempDir dir;
    std::unique_ptr<Sandbox> sandbox;

    RunningSandbox();
    // A TLS client of one host that trusts only the run's CA, with short time limits.
    std::unique_ptr<httplib::SSLClient> client(int host = 0, int readTimeoutSeconds = 5) const;
    httplib::Client control() const;

    // Signed request; returns the envelope (null when the request failed).
    nlohmann::ordered_json call(const std::string& method, const std::string& path,
                                const std::string& body = {}, const std::string& token = {},
                                int host = 0) const;
    // The decrypted data of an envelope.
    nlohmann::ordered_json data(const nlohmann::ordered_json& envelope) const;
    // A token from a device login.
    std::string deviceToken(const std::string& deviceId = "TEST-DEVICE") const;
    std::string loginToken(const std::string& email, const std::string& password) const;
};

} // namespace nuvora::sandbox::test
