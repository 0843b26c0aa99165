/*
 * Supports tests that run a real sandbox on the loopback address and talk to it over HTTP.
 * Requests are signed with the same salt the sandbox was started with, and encrypted answers are
 * decrypted here with the same key. A request runs from signing through a fresh TLS client to a
 * parsed envelope, whose data part is then decrypted and parsed again. Failures along that path
 * come back as null, a discarded JSON value or an empty string, while setup failures throw.
 */
#include "support.h"

#include "core/crypto.h"
#include "core/signature.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace nuvora::sandbox::test {

Watchdog::Watchdog(std::chrono::seconds limit) {
    // The thread starts in the body, once both members are initialised, because the lambda reads
    // _done through this.
    _thread = std::thread([this, limit] {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!_done) {
            if (std::chrono::steady_clock::now() > end) {
                std::cerr << "watchdog: a test step did not finish within " << limit.count() << " s\n";
                // An exception thrown here could not unblock the stuck test thread, so the whole
                // process ends.
                std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

Watchdog::~Watchdog() {
    // The flag must be set before the join, or the join would wait until the limit aborts the
    // process. The thread sees it after at most one 20 ms sleep or so.
    _done = true;
    _thread.join();
}

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and afterwards holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "sandbox-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    _path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would terminate the program.
    std::filesystem::remove_all(_path, ignored);
}

// The decoded bytes are a 16-byte IV followed by the ciphertext. The key must hold at least 16
// bytes, because the cipher reads that many from its pointer without knowing the string's length.
std::optional<std::string> referenceDecrypt(const std::string& key, const std::string& base64) {
    if (base64.empty() || base64.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string raw(base64.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                        reinterpret_cast<const unsigned char*>(base64.data()),
                                        static_cast<int>(base64.size()));
    if (decoded < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts padding as zero bytes, so each trailing '=' takes one off. For
    // example, 44 characters ending in one '=' decode to 33 bytes, trimmed to 32: the IV and one
    // cipher block.
    std::size_t size = static_cast<std::size_t>(decoded);
    if (base64.back() == '=') {
        --size;
    }
    if (base64[base64.size() - 2] == '=') {
        --size;
    }
    raw.resize(size);
    // Even an empty plaintext is padded to a full block, so an IV with nothing after it cannot be
    // valid.
    if (raw.size() <= 16) {
        return std::nullopt;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string plain(raw.size(), '\0');
    int written = 0;
    int final = 0;
    // The steps stop at the first failure, and the context is freed either way. The final step
    // checks and strips the padding, appending what remains after the bytes already written.
    const bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(raw.data())) == 1 &&
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &written,
                          reinterpret_cast<const unsigned char*>(raw.data()) + 16,
                          static_cast<int>(raw.size() - 16)) == 1 &&
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + written, &final) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        return std::nullopt;
    }
    plain.resize(static_cast<std::size_t>(written + final));
    return plain;
}

httplib::Headers signedHeaders(const std::string& body, const std::string& deviceId, const std::string& token,
                               long long timestamp, const std::string& salt) {
    // Zero stands for the current time; other values let a test choose the timestamp.
    if (timestamp == 0) {
        timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    }
    // One string serves both the header and the signature, so the two cannot differ.
    const std::string stamp = std::to_string(timestamp);
    httplib::Headers headers{{"Deviceid", deviceId},
                             {"Platform", "linux"},
                             {"Timestamp", stamp},
                             {"Accept-Language", "zh-CN"},
                             {"Sign", expectedSign(stamp, salt, deviceId, body)}};
    if (!token.empty()) {
        headers.emplace("token", token);
    }
    return headers;
}

// If the start fails, the exception still destroys the members already built, which removes the
// folder. In normal teardown the sandbox goes first, as it is declared after the folder its state
// lives in.
RunningSandbox::RunningSandbox() {
    SandboxOptions options;
    options.salt = testSalt;
    options.responseKey = testKey;
    options.stateDir = dir.path() + "/state";
    sandbox = std::make_unique<Sandbox>(options);
    std::string error;
    if (!sandbox->start(error)) {
        throw std::runtime_error("sandbox did not start: " + error);
    }
}

std::unique_ptr<httplib::SSLClient> RunningSandbox::client(int host, int readTimeoutSeconds) const {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", sandbox->apiPort(host));
    client->set_ca_cert_path(sandbox->caFile().c_str());
    client->enable_server_certificate_verification(true);
    client->set_connection_timeout(2, 0);
    client->set_read_timeout(readTimeoutSeconds, 0);
    client->set_write_timeout(5, 0);
    return client;
}

httplib::Client RunningSandbox::control() const {
    httplib::Client client("127.0.0.1", sandbox->controlPort());
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(10, 0);
    client.set_default_headers({{"Authorization", "Bearer " + sandbox->controlToken()}});
    return client;
}

nlohmann::ordered_json RunningSandbox::call(const std::string& method, const std::string& path,
                                            const std::string& body, const std::string& token,
                                            int host) const {
    auto http = client(host);
    const std::string full = "/api/" + path;
    const auto headers = signedHeaders(body, "TEST-DEVICE", token);
    // Methods other than GET and PUT are sent as POST. The HTTP status is not examined, so an
    // error answer is returned like a success.
    httplib::Result result = method == "GET"   ? http->Get(full.c_str(), headers)
                             : method == "PUT" ? http->Put(full.c_str(), headers, body, "application/json")
                                               : http->Post(full.c_str(), headers, body, "application/json");
    if (!result) {
        return nullptr;
    }
    // With exceptions off, a malformed body gives a discarded value, which fails the is_object()
    // test in data().
    return nlohmann::ordered_json::parse(result->body, nullptr, false);
}

nlohmann::ordered_json RunningSandbox::data(const nlohmann::ordered_json& envelope) const {
    // The order matters: indexing a const object is only valid once the key is known to exist.
    if (!envelope.is_object() || !envelope.contains("data") || !envelope["data"].is_string()) {
        return nullptr;
    }
    auto plain = referenceDecrypt(testKey, envelope["data"].get<std::string>());
    return plain ? nlohmann::ordered_json::parse(*plain, nullptr, false) : nlohmann::ordered_json(nullptr);
}

std::string RunningSandbox::deviceToken(const std::string& deviceId) const {
    auto http = client();
    // The request is posted directly because call() always signs as TEST-DEVICE.
    const std::string body = R"({"os":"linux","osVersion":"6","screenWidth":1280,"screenHeight":800})";
    auto result =
        http->Post("/api/v1/auth/devlogin", signedHeaders(body, deviceId), body, "application/json");
    if (!result) {
        return {};
    }
    auto token = data(nlohmann::ordered_json::parse(result->body, nullptr, false));
    return token.is_object() ? token.value("token", std::string{}) : std::string{};
}

std::string RunningSandbox::loginToken(const std::string& email, const std::string& password) const {
    // A failed request passes through data() as null and ends as an empty token.
    const auto answer = data(call("POST", "v1/auth/login",
                                  nlohmann::ordered_json{{"email", email}, {"password", password}}.dump()));
    return answer.is_object() ? answer.value("token", std::string{}) : std::string{};
}

} // namespace nuvora::sandbox::test
