#pragma once

// The hooks every account request and answer passes, in this order: the
// envelope, then the headers / decryption, then the log line.

#include "network/http_types.h"

#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace nuvora {

class AccountHooks;
class KvStore;
class Network;

class Interceptor {
public:
    virtual ~Interceptor() = default;
    // Changes the request before it is sent; never rejects it.
    virtual QCoro::Task<void> onRequest(RequestOptions& options);
    // Passes the answer on (changed or not) or throws NetworkError.
    virtual QCoro::Task<Response> onResponse(Response response);
};

// Where the header hook finds the device and the user.
struct DeviceSources {
    std::function<QString()> deviceId;     // empty when unknown
    std::function<QString()> osVersion;    // "major.minor.patch"; empty when unknown
    std::function<QString()> architecture; // empty: none is sent
    QString appVersion;                    // version name, "+", build number
    QString platform = QStringLiteral("windows");
};

// What the hooks read and write besides the request.
struct InterceptorContext {
    AccountHooks* hooks = nullptr;
    KvStore* defaultStore = nullptr;   // the privacy agreement
    KvStore* encryptedStore = nullptr; // token and profile
    QString documentsDirectory;        // holds "agreeFlag/agreeFlag.txt"
    QString signingSalt;
    QByteArray responseKey;
    QString fallbackDeviceId;
    DeviceSources device;
};

// The envelope: codes 0 and 50 pass the data on, 61 logs in again and re-sends,
// 62 and -1001 fail with the user's text, anything else fails with the message.
class ResponseInterceptor final : public Interceptor {
public:
    ResponseInterceptor(const InterceptorContext& context, Network& network);
    QCoro::Task<Response> onResponse(Response response) override;

private:
    QCoro::Task<Response> reLoginAndRetry(Response response);
    void startReLogin();

    const InterceptorContext& _context;
    Network& _network;
};

// Device, build, user and language headers with the timestamp, signature and
// token; on the way back, decryption of the data and the login token.
class CommonHeaderInterceptor final : public Interceptor {
public:
    explicit CommonHeaderInterceptor(const InterceptorContext& context);
    QCoro::Task<void> onRequest(RequestOptions& options) override;
    QCoro::Task<Response> onResponse(Response response) override;

    // 40 lower-case hex digits of SHA-1 over the UTF-8 bytes.
    static QString generateSha1(const QString& text);
    // The user id header: the stored profile's id unless it is anonymous, else "0".
    QString userId() const;
    // "en-US", "zh-Hant" or "zh-CN".
    QString acceptLanguage() const;
    bool shouldUseRealDeviceInfo(bool signedIn);

private:
    struct Device {
        QString id;
        QString osVersion;
        QString architecture;
    };
    const Device& device();

    const InterceptorContext& _context;
    std::optional<Device> _device; // looked up once
    bool _realDeviceInfo = false;  // only ever set
};

// Passes everything on; one debug line per request, without any secret.
class PrintLogInterceptor final : public Interceptor {
public:
    QCoro::Task<Response> onResponse(Response response) override;
};

// The bytes of a Base64 text, or none when Qt's strict decoding
// (AbortOnBase64DecodingErrors) rejects it. Padded standard Base64, the form an
// encrypted answer has, is decoded here in one table pass; Qt's decoder (several
// times slower on megabytes) takes every other text.
std::optional<QByteArray> decodeBase64(QByteArrayView text);

// AES-128-CBC with PKCS7 over `cipher`, the first 16 bytes being the IV.
// Throws NetworkError ("Error 解密失败: ...") on a bad key, padding, UTF-8 or JSON.
Json decryptData(const QByteArray& ivAndCipher, const QByteArray& key);

} // namespace nuvora
