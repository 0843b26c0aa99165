#pragma once

#include "network/account_settings.h"
#include "network/http_types.h"
#include "network/interceptors.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace nuvora {

// The account client's transport: one client for the account API, sent to the
// host chosen at start-up through the hook chain, and one plain client for
// images. Lives on the UI thread.
class Network final {
    Q_DISABLE_COPY_MOVE(Network)

public:
    struct Settings {
        AccountSettings account;
        std::chrono::milliseconds timeout{10000};      // connect, send, receive
        std::chrono::milliseconds imageTimeout{30000}; // receive
        qint64 imageSizeLimit = 16 * 1024 * 1024;
    };

    Network(Settings settings, InterceptorContext context);
    ~Network();

    // Points the account client at `baseUrl` and appends the three hooks (those
    // already present stay).
    void initClient(const QUrl& baseUrl);
    // The first host whose "v1/ts" answers status 200 stays for the run; the
    // hooks of a host that failed are removed again.
    QCoro::Task<bool> initWithFallback(QList<QUrl> baseUrls);

    QCoro::Task<Response> get(QString path, std::optional<Json> query = std::nullopt);
    QCoro::Task<Response> post(QString path, std::optional<Json> body = std::nullopt);
    QCoro::Task<Response> postMultipart(QString path, MultipartBody body);
    QCoro::Task<Response> put(QString path, Json body);
    // Sends a recorded request again through the whole chain.
    QCoro::Task<Response> fetch(RequestOptions options);

    // An http or https image; none (and a log line) on any failure.
    QCoro::Task<std::optional<QByteArray>> getImageBytes(QString url);

    // GET "v1/ts" answered with status 200.
    QCoro::Task<bool> checkConnectivity();

    QUrl baseUrl() const { return _baseUrl; }
    std::size_t hookCount() const { return _hooks.size(); }
    const InterceptorContext& context() const { return _context; }

private:
    // The transport alone: status outside 200-299 and transport failures throw.
    QCoro::Task<Response> send(const RequestOptions& options);

    Settings _settings;
    InterceptorContext _context;
    QSslConfiguration _tls;
    QUrl _baseUrl;
    std::vector<std::shared_ptr<Interceptor>> _hooks;
    QNetworkAccessManager _apiClient;
    QNetworkAccessManager _imageClient;
};

} // namespace nuvora
