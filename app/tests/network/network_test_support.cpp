/*
 * Builds the environment the network tests share: two stores in a temporary folder, a Network
 * pointed at the loopback server, and an API on top of it. The envelope helpers produce the bodies
 * that tests can as answers, with encryptedEnvelope sealing its data under the same key the
 * Network is given.
 */
#include "network_test_support.h"

#include <openssl/evp.h>

namespace nuvora::test {

// Key and IV must be 16 bytes each, since OpenSSL reads them through bare pointers without a
// length. For 20 plain bytes the update writes 16 and the final step 16 more; with the IV in front
// that is 48 bytes, or 64 Base64 characters.
QByteArray encryptForTest(const QByteArray& plain, const QByteArray& key, const QByteArray& iv) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds 1 to 16 bytes, so 32 spare bytes are enough.
    QByteArray out(plain.size() + 32, '\0');
    int written = 0;
    int last = 0;
    EVP_EncryptInit_ex(ctx,
                       EVP_aes_128_cbc(),
                       nullptr,
                       reinterpret_cast<const unsigned char*>(key.constData()),
                       reinterpret_cast<const unsigned char*>(iv.constData()));
    EVP_EncryptUpdate(ctx,
                      reinterpret_cast<unsigned char*>(out.data()),
                      &written,
                      reinterpret_cast<const unsigned char*>(plain.constData()),
                      int(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + written, &last);
    EVP_CIPHER_CTX_free(ctx);
    // Cuts the unused tail, which would otherwise be encoded as extra ciphertext.
    out.truncate(written + last);
    return (iv + out).toBase64();
}

NetworkFixture::NetworkFixture() {
    plain = std::make_unique<KvStore>(dir.path() + QStringLiteral("/mmkv"), QStringLiteral("mmkv.default"));
    encrypted = std::make_unique<KvStore>(dir.path() + QStringLiteral("/mmkv"),
                                          QStringLiteral("encrypted_kv"),
                                          QStringLiteral("a test secret of some length"));
    // The context holds plain pointers to the hooks and stores. These members are declared before
    // network and api, and so are destroyed after them.
    InterceptorContext context;
    context.hooks = &hooks;
    context.defaultStore = plain.get();
    context.encryptedStore = encrypted.get();
    context.documentsDirectory = dir.path();
    context.signingSalt = kTestSalt;
    context.responseKey = kTestKey;
    context.fallbackDeviceId = kTestFallbackId;
    context.device.deviceId = [] { return QStringLiteral("real-device"); };
    context.device.osVersion = [] { return QStringLiteral("6.1.0"); };
    context.device.architecture = [] { return QString(); };
    context.device.appVersion = QStringLiteral("1.2.3+4");
    context.device.platform = QStringLiteral("linux");
    Network::Settings settings;
    // Has to stay above the delays that tests put on their answers, such as 150 ms.
    settings.timeout = std::chrono::milliseconds(2000);
    network = std::make_unique<Network>(settings, context);
    network->initClient(server.url(QStringLiteral("/api/")));
    // The clock lambda reads the member at each call, so a test can change now after construction.
    api = std::make_unique<API>(API::Dependencies{network.get(), &hooks, [this] { return now; }});
}

// The message is left out when empty but data is always written: envelope(61) gives code 61 with
// data null.
QByteArray NetworkFixture::envelope(int code, const Json& data, const QString& message) {
    Json out = Json::object();
    out["code"] = code;
    if (!message.isEmpty())
        out["message"] = message.toStdString();
    out["data"] = data;
    return QByteArray::fromStdString(out.dump());
}

QByteArray NetworkFixture::encryptedEnvelope(const Json& data) {
    const QByteArray sealed =
        encryptForTest(QByteArray::fromStdString(data.dump()), kTestKey, "fedcba9876543210");
    return envelope(0, sealed.toStdString());
}

// Only NetworkError is turned into text; another exception passes through to the test.
QString NetworkFixture::failureOf(const QString& path) {
    try {
        runTask(network->get(path));
        return QStringLiteral("no failure");
    } catch (const NetworkError& e) {
        return e.message().value_or(QStringLiteral("(no message)"));
    }
}

} // namespace nuvora::test
