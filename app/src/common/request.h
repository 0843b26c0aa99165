#pragma once

#include "async/cancel_token.h"
#include "async/error.h"
#include "models/engine_view.h"
#include "models/result.h"

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace nuvora {

class Clock;

// A downloaded file: the final answer's status, headers and raw bytes.
struct FileResponse {
    int statusCode = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    QUrl url; // where the body came from, after redirects

    // The value of the header `name`, matched without regard to case; nothing when absent.
    std::optional<QString> header(QByteArrayView name) const;
};

// Why a download failed. `statusCode` is the server's HTTP status when it answered, else 0.
// The message never holds the URL: profile URLs often carry an access token.
class RequestError : public Error {
public:
    explicit RequestError(const QString& message, int statusCode = 0);
    QString message() const { return QString::fromUtf8(what()); }
    int statusCode() const { return _statusCode; }

private:
    int _statusCode;
};

// The client's small HTTP client for what is not the account service: the helper
// service's local routes, file (profile) downloads and the public-IP lookup. Lives on
// the UI thread.
class Request final {
    Q_DISABLE_COPY_MOVE(Request)

public:
    // The header every helper request carries.
    static constexpr auto helperUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                                            "(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
    // The limit on a whole helper exchange, connecting included.
    static constexpr std::chrono::milliseconds helperTimeout{2000};
    // A download that receives nothing for this long is given up; a slow but moving one is not.
    static constexpr std::chrono::milliseconds downloadStallTimeout{60000};
    // A public-IP lookup that has not answered by then counts as failed.
    static constexpr std::chrono::milliseconds ipLookupTimeout{10000};

    struct Settings {
        // Where the helper service listens (its fixed port on 127.0.0.1).
        QUrl helperBaseUrl{QStringLiteral("http://127.0.0.1:47890")};
        // What the helper's ping must answer (see `expectedHelperReply`); empty: no
        // helper counts as running.
        QString expectedHelperReply;
        // The engine the helper is asked to start.
        QString corePath;
        // The four public-IP lookup services' base URLs, in their order (see `ipSourcePaths`).
        QList<QUrl> ipSources = defaultIpSources();
        // Whether public-IP lookups are allowed now; none: never.
        std::function<bool()> canFetchIp;
        // The clock of the lookups' time limit; none: the system clock.
        Clock* clock = nullptr;
    };

    // The path each lookup service answers at, after its base URL; the answer of the
    // source at index i is read by the i-th IpInfo reader.
    static const QList<QString>& ipSourcePaths();
    // This build's lookup services (the NUVORA_IP_SOURCES build setting).
    static QList<QUrl> defaultIpSources();

    explicit Request(Settings settings);
    ~Request();

    // Asks the helper to start the engine (`Settings::corePath`) with `arg` as its one
    // argument. True only for status 200 with an empty answer; never throws.
    QCoro::Task<bool> startCoreByHelper(QString arg);
    // Asks the helper to stop the engine it started. True only for status 200 with an empty
    // answer; never throws.
    QCoro::Task<bool> stopCoreByHelper();
    // True only when the helper answers status 200 with exactly `Settings::expectedHelperReply`,
    // which must not be empty; never throws.
    QCoro::Task<bool> pingHelper();
    // GETs an http or https URL. Throws RequestError for any other scheme (before anything
    // is sent), for a network failure and for a status outside 200-299.
    QCoro::Task<FileResponse> getFileResponseForUrl(QUrl url);

    // The public IP and country from the four lookup services, asked at once: the first
    // service that answers wins and the others are stopped. All four failing (an error,
    // another status than 200, an answer its reader refuses, no answer within
    // `ipLookupTimeout`) is success without data, as is a call while lookups are not
    // allowed. Cancelling `token` is the error "cancelled". The token is cancelled once
    // the answer is known; the lookups have ended when this completes. Never throws.
    QCoro::Task<Result<IpInfo>> checkIp(std::optional<CancelToken> token = std::nullopt);
    bool canFetchIp() const { return _settings.canFetchIp && _settings.canFetchIp(); }
    // Installs the lookup gate (start-up, once the privacy gate exists).
    void setCanFetchIp(std::function<bool()> canFetchIp) { _settings.canFetchIp = std::move(canFetchIp); }
    // Points the lookups elsewhere (four base URLs, in order).
    void setIpSources(QList<QUrl> sources) { _settings.ipSources = std::move(sources); }

private:
    struct IpCheckRound;
    // One service's lookup; sets the round's answer when it decides it.
    QCoro::Task<> lookupIp(int source, QUrl url, CancelToken token, std::shared_ptr<IpCheckRound> round);

    struct HelperAnswer {
        int statusCode = 0;
        QString body;
    };
    // One helper exchange; nothing on any error, time-out or non-success status.
    QCoro::Task<std::optional<HelperAnswer>> helperExchange(QByteArray verb, QString path,
                                                            std::optional<QByteArray> jsonBody);

    Settings _settings;
    QNetworkAccessManager _dio;      // helper routes
    QNetworkAccessManager _clashDio; // downloads
};

// The process-wide instance, created on first use (on the UI thread): the helper on its
// fixed port, this build's `expectedHelperReply()` and `appPath().corePath()`.
Request& request();

// What the helper's ping must answer for the helper to count as running: the build's
// digest of the engine it starts. Empty when the build sets none, and then no ping matches.
QString expectedHelperReply();

// The default user agent of file downloads: "Nuvora/v<version> clash-verge Platform/<os>".
QString defaultUserAgent();

} // namespace nuvora
