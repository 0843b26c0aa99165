/*
 * Talks HTTP to three kinds of peer: the local helper, download servers and public-IP services.
 * Helper calls share one exchange routine that turns every failure into an empty optional, while
 * downloads report failure by throwing. An IP check starts several lookups that share one round
 * object; the first to complete its answer decides the result, then the others are cancelled and
 * awaited. Helper calls and downloads each have a long-lived network manager, and every IP lookup
 * makes its own.
 */
#include "common/request.h"

#include "async/future.h"
#include "common/app_path.h"
#include "common/clock.h"
#include "common/http_overrides.h"
#include "enum/enums.h"
#include "log/logger.h"
#include "models/json.h"
#include "nuvora/expected_helper_reply.h"
#include "nuvora/ip_sources.h"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroNetworkReply>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#ifndef NUVORA_VERSION
// Stands in when the build defines no version; defaultUserAgent uses it if the application has
// none either.
#define NUVORA_VERSION "0.0.0"
#endif

namespace nuvora {

namespace {

// Deletion goes through the event loop because a coroutine is resumed from the reply's own
// finished signal, and deleting the sender there would pull it away in the middle of its emission.
struct DeleteLater {
    void operator()(QObject* object) const {
        if (object)
            object->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, DeleteLater>;

using ManagerPtr = std::unique_ptr<QNetworkAccessManager, DeleteLater>;

using IpReader = IpInfo (*)(const Json&);
// Indexed by source number, so the order must match ipSourcePaths and the configured base URLs.
constexpr IpReader ipReaders[] = {&IpInfo::fromFirstSourceJson, &IpInfo::fromSecondSourceJson,
                                  &IpInfo::fromThirdSourceJson, &IpInfo::fromFourthSourceJson};

// `base` with `path` after its own path.
QUrl withPath(QUrl base, const QString& path) {
    // Trailing slashes go first, so that the joint has exactly one: "/api/" with "/json/" gives
    // "/api/json/", and a bare "/" gives "/json/".
    QString joined = base.path();
    while (joined.endsWith(u'/'))
        joined.chop(1);
    base.setPath(joined + path);
    return base;
}

bool isDownloadScheme(const QString& scheme) {
    return scheme.compare(u"http", Qt::CaseInsensitive) == 0 ||
           scheme.compare(u"https", Qt::CaseInsensitive) == 0;
}

} // namespace

std::optional<QString> FileResponse::header(QByteArrayView name) const {
    // With a repeated header the first one in the list is returned.
    for (const auto& [key, value] : headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0)
            return QString::fromUtf8(value);
    }
    return std::nullopt;
}

RequestError::RequestError(const QString& message, int statusCode)
    : Error(message.toStdString())
    , _statusCode(statusCode) {}

Request::Request(Settings settings)
    : _settings(std::move(settings)) {
    // The helper lives on 127.0.0.1: never through a proxy, and a redirect is no answer.
    _dio.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    _dio.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // Downloads go through the running engine like the user's traffic.
    BrambletHttpOverrides::install(_clashDio);
}

Request::~Request() = default;

QCoro::Task<std::optional<Request::HelperAnswer>>
Request::helperExchange(QByteArray verb, QString path, std::optional<QByteArray> jsonBody) {
    QUrl url = _settings.helperBaseUrl;
    url.setPath(path);
    QNetworkRequest message(url);
    message.setRawHeader("User-Agent", helperUserAgent);
    if (jsonBody)
        message.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Any verb but GET is sent as a POST, and a missing body becomes an empty one.
    ReplyPtr reply(verb == "GET" ? _dio.get(message) : _dio.post(message, jsonBody.value_or(QByteArray())));
    // One limit on the whole exchange (connecting, sending, answering), not per read.
    QTimer::singleShot(helperTimeout, reply.get(), &QNetworkReply::abort);
    // The timer is bound to the reply and cannot fire after it is gone. When it does fire, the
    // abort ends this wait with an error, which yields nothing below.
    co_await reply.get();
    if (reply->error() != QNetworkReply::NoError)
        co_return std::nullopt;
    // Redirects are left manual, so a 302 arrives without a network error and this range check is
    // what turns it away.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299)
        co_return std::nullopt;
    co_return HelperAnswer{status, QString::fromUtf8(reply->readAll())};
}

QCoro::Task<bool> Request::startCoreByHelper(QString arg) {
    logger().debug(QStringLiteral("Request startCoreByHelper"));
    const Json body = {{"path", _settings.corePath.toStdString()}, {"arg", arg.toStdString()}};
    const auto answer =
        co_await helperExchange("POST", QStringLiteral("/start"), QByteArray::fromStdString(body.dump()));
    // The exchange lets the whole 200-299 range through, so the exact status is checked again: a
    // 204 is not a success here.
    co_return answer && answer->statusCode == 200 && answer->body.isEmpty();
}

QCoro::Task<bool> Request::stopCoreByHelper() {
    logger().debug(QStringLiteral("Request stopCoreByHelper"));
    const auto answer = co_await helperExchange("POST", QStringLiteral("/stop"), std::nullopt);
    co_return answer && answer->statusCode == 200 && answer->body.isEmpty();
}

QCoro::Task<bool> Request::pingHelper() {
    logger().debug(QStringLiteral("Request pingHelper"));
    const QString expected = _settings.expectedHelperReply;
    // The answer is compared exactly, so even a trailing line break in it makes the ping fail.
    const auto answer = co_await helperExchange("GET", QStringLiteral("/ping"), std::nullopt);
    // An empty setting means this build uses no helper: nothing may match it.
    co_return answer && answer->statusCode == 200 && !expected.isEmpty() && answer->body == expected;
}

QCoro::Task<FileResponse> Request::getFileResponseForUrl(QUrl url) {
    logger().debug(QStringLiteral("Request getFileResponseForUrl"));
    // Text such as "example.com/a" parses as a relative URL without a scheme, so it is refused
    // here and reported as scheme "none".
    if (!url.isValid() || !isDownloadScheme(url.scheme()) || url.host().isEmpty()) {
        const QString scheme = url.scheme().isEmpty() ? QStringLiteral("none") : url.scheme();
        throw RequestError(
            QStringLiteral("cannot download from this address (scheme \"%1\"): only http and https "
                           "addresses with a host are supported")
                .arg(scheme));
    }
    QNetworkRequest message(url);
    // Read for every download: the settings may name another user agent at any time.
    message.setHeader(QNetworkRequest::UserAgentHeader, BrambletHttpOverrides::userAgent());
    // Qt restarts this timeout whenever bytes move, which is why it limits a stall and not the
    // whole download.
    message.setTransferTimeout(int(downloadStallTimeout.count()));
    message.setMaximumRedirectsAllowed(5);
    ReplyPtr reply(_clashDio.get(message));
    co_await reply.get();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Checked before the network error because Qt also reports an error for answers like 404, and
    // the status would then be lost. A status of 0 means no HTTP answer came, which is left to the
    // next check.
    if (status != 0 && (status < 200 || status > 299)) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        throw RequestError(QStringLiteral("the server answered HTTP status %1%2")
                               .arg(status)
                               .arg(reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(reason)),
                           status);
    }
    if (reply->error() != QNetworkReply::NoError) {
        // Qt's transfer timeout ends the reply with OperationCanceledError. Nothing else in this
        // function aborts it, so that error is worded as a stall: 60000 ms reads as 60 seconds.
        const QString why =
            reply->error() == QNetworkReply::OperationCanceledError
                ? QStringLiteral("no data arrived for %1 seconds").arg(downloadStallTimeout.count() / 1000)
                : reply->errorString();
        throw RequestError(QStringLiteral("the download failed: %1").arg(why));
    }
    FileResponse response;
    response.statusCode = status;
    response.body = reply->readAll();
    response.headers = reply->rawHeaderPairs();
    response.url = reply->url();
    co_return response;
}

// The lookups of one `checkIp`: the first decided answer wins.
struct Request::IpCheckRound {
    Completer<Result<IpInfo>> answer;
    // Set before the first lookup starts; otherwise an early failure could equal it and end the
    // round too soon.
    int sources = 0;
    int failures = 0;
};

const QList<QString>& Request::ipSourcePaths() {
    static const QList<QString> paths = {QStringLiteral("/"), QStringLiteral("/geoip/"),
                                         QStringLiteral("/json/"), QStringLiteral("/json/")};
    return paths;
}

QList<QUrl> Request::defaultIpSources() {
    QList<QUrl> sources;
    for (const char* source : kIpSources)
        sources.append(QUrl(QString::fromUtf8(source)));
    return sources;
}

QCoro::Task<Result<IpInfo>> Request::checkIp(std::optional<CancelToken> token) {
    if (!canFetchIp())
        co_return Result<IpInfo>{};
    CancelToken cancel = token.value_or(CancelToken());
    // Sources beyond the known paths are ignored: six configured URLs give 4 lookups, two give 2.
    const qsizetype count = std::min(_settings.ipSources.size(), ipSourcePaths().size());
    if (count == 0)
        co_return Result<IpInfo>{};
    auto round = std::make_shared<IpCheckRound>();
    round->sources = int(count);
    std::vector<QCoro::Task<>> lookups;
    // A QCoro task runs up to its first wait as soon as it is called, so all requests are under
    // way before the answer is awaited. The tasks are kept so that they can be awaited below.
    for (int source = 0; source < count; ++source)
        lookups.push_back(
            lookupIp(source, withPath(_settings.ipSources[source], ipSourcePaths()[source]), cancel, round));
    Result<IpInfo> answer = co_await round->answer.future();
    // The rest are no longer wanted; aborted replies end at once, so waiting for them is short.
    cancel.cancel();
    for (auto& lookup : lookups)
        co_await std::move(lookup);
    co_return answer;
}

QCoro::Task<> Request::lookupIp(int source, QUrl url, CancelToken token,
                                std::shared_ptr<IpCheckRound> round) {
    // A client of its own with default settings: the process-wide route decides proxy or direct.
    ManagerPtr client(new QNetworkAccessManager);
    BrambletHttpOverrides::install(*client);
    QNetworkRequest message(url);
    message.setRawHeader("Accept", "application/json");
    ReplyPtr reply(client->get(message));
    // An abort can be asked for after the reply is gone; the guarded pointer is null by then and
    // the request is dropped.
    const QPointer<QNetworkReply> watched(reply.get());
    // A time-out and a cancel both end the reply with the same error, and this flag tells them
    // apart. It is shared because the timer's callback holds it too.
    auto timedOut = std::make_shared<bool>(false);
    Clock& clock = _settings.clock ? *_settings.clock : systemClock();
    // Aborted from the event loop, never on the stack of the timer or of `cancel()`:
    // the abort resumes this frame, which then drops the timer.
    const auto abortLater = [watched] {
        if (watched)
            QMetaObject::invokeMethod(watched.data(), &QNetworkReply::abort, Qt::QueuedConnection);
    };
    std::unique_ptr<ClockTimer> limit = clock.startTimer(ipLookupTimeout, false, [abortLater, timedOut] {
        *timedOut = true;
        abortLater();
    });
    const std::uint64_t stop = token.onCancel(abortLater);
    co_await reply.get();
    // Both ways to stop the reply are taken down as soon as it has ended, so neither acts on a
    // finished lookup.
    token.removeAction(stop);
    limit.reset();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() == QNetworkReply::NoError && status == 200) {
        try {
            const Json body = Json::parse(reply->readAll().toStdString());
            // The reader may throw on JSON of the wrong shape; the handler below then lets the
            // lookup count as failed like any other.
            IpInfo info = ipReaders[source](body);
            round->answer.complete(Result<IpInfo>::success(std::move(info)));
            co_return;
        } catch (const std::exception&) {
            // Not JSON, or not what this service's reader takes: a failed lookup.
        }
    }
    // Counted before the comparison below, so that the last failing lookup sees the full number.
    // Lookups stopped because another one won also pass through here, but the round has its answer
    // by then.
    ++round->failures;
    // Only a real cancel ends the round early. A lookup that ran into its own time limit is just
    // one more failure, and the others may still answer.
    if (reply->error() == QNetworkReply::OperationCanceledError && token.isCancelled() && !*timedOut)
        round->answer.complete(Result<IpInfo>::error(QStringLiteral("cancelled")));
    // With four sources, the fourth failure makes 4 == 4 and ends the round as success without
    // data.
    if (round->failures == round->sources)
        round->answer.complete(Result<IpInfo>{});
}

Request& request() {
    // Never destroyed: its network managers must not outlive the application object
    // in static destruction.
    static Request* instance = [] {
        // The IP gate stays unset here, so checkIp returns without data until setCanFetchIp
        // installs one.
        Request::Settings settings;
        settings.expectedHelperReply = expectedHelperReply();
        settings.corePath = appPath().corePath();
        return new Request(std::move(settings));
    }();
    return *instance;
}

QString expectedHelperReply() {
    return QString::fromLatin1(kExpectedHelperReply);
}

QString defaultUserAgent() {
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty())
        version = QStringLiteral(NUVORA_VERSION);
#ifdef Q_OS_WIN
    const auto platform = QStringLiteral("windows");
#else
    // Every system other than Windows is named this way.
    const auto platform = QStringLiteral("linux");
#endif
    // Without any version set, a Linux build sends "Nuvora/v0.0.0 clash-verge Platform/linux".
    return QStringLiteral("Nuvora/v%1 clash-verge Platform/%2").arg(version, platform);
}

} // namespace nuvora
