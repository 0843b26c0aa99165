/*
 * Sends account requests through the chain of hooks, and fetches images outside it with a second
 * client. The request methods only fill in RequestOptions; fetch then lets the hooks change the
 * request, sends it, and passes the answer through the same hooks in the same order. initClient or
 * initWithFallback has to run first, since the base address and the hooks come from there. Account
 * failures arrive as exceptions, while a failed image is logged and comes back as no value.
 */
#include "network/network_instance.h"

#include "common/http_overrides.h"
#include "log/logger.h"
#include "network/answer_body.h"

#include <QCoro/QCoroNetworkReply>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QUrlQuery>

namespace nuvora {

namespace {

// Qt forbids deleting a reply directly inside a slot of its own signals, and the awaiting
// coroutine may resume from one; deleteLater waits for the event loop.
struct DeleteLater {
    void operator()(QObject* object) const {
        if (object)
            object->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, DeleteLater>;

// dump() would put quotes around a text, so texts are taken as they are: abc stays abc, while 5
// and true become "5" and "true".
QString queryValue(const Json& value) {
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

// Refuses other schemes, such as file, and addresses without a host.
bool isWebScheme(const QUrl& url) {
    return (url.scheme() == u"https" || url.scheme() == u"http") && !url.host().isEmpty();
}

// The HTTP client's own wording for what went wrong with `reply`.
QString transportFailure(const QNetworkReply& reply) {
    // Qt reports an expired transfer timeout as a cancelled operation. The other cancel in this
    // code, for an oversized image, is recognised before this is called.
    if (reply.error() == QNetworkReply::OperationCanceledError)
        return QStringLiteral("the request timed out");
    return reply.errorString();
}

} // namespace

Network::Network(Settings settings, InterceptorContext context)
    : _settings(std::move(settings))
    , _context(std::move(context))
    , _tls(QSslConfiguration::defaultConfiguration()) {
    // The extra certificates are added to the default ones and do not replace them. A file without
    // any is only logged, and the client goes on with the defaults.
    if (!_settings.account.extraCaFile.isEmpty()) {
        const auto extra = QSslCertificate::fromPath(_settings.account.extraCaFile, QSsl::Pem);
        if (extra.isEmpty())
            logger().warning(QStringLiteral("account client: no certificate in ") +
                             _settings.account.extraCaFile);
        _tls.addCaCertificates(extra);
    }
    // Through the running engine like the user's traffic, chosen per request.
    BrambletHttpOverrides::install(_apiClient);
    BrambletHttpOverrides::install(_imageClient);
}

Network::~Network() = default;

// The order matters: the envelope must be unwrapped before the header hook looks for encrypted
// text in the data. The call appends, so repeating it without the resize in initWithFallback would
// run each hook twice. The hooks refer to _context and to this object, which must outlive them.
void Network::initClient(const QUrl& baseUrl) {
    _baseUrl = baseUrl;
    _hooks.push_back(std::make_shared<ResponseInterceptor>(_context, *this));
    _hooks.push_back(std::make_shared<CommonHeaderInterceptor>(_context));
    _hooks.push_back(std::make_shared<PrintLogInterceptor>());
}

// Tries the addresses in order and stops at the first that answers. Each failed try takes back its
// hooks: from 0 the chain grows to 3 and is cut to 0 again before the next address.
QCoro::Task<bool> Network::initWithFallback(QList<QUrl> baseUrls) {
    for (const QUrl& url : baseUrls) {
        const std::size_t before = _hooks.size();
        initClient(url);
        const bool reachable = co_await checkConnectivity();
        if (reachable) {
            logger().info(QStringLiteral("使用 baseUrl: ") + url.toString());
            co_return true;
        }
        _hooks.resize(before);
    }
    co_return false;
}

// Goes through the full chain, so reachable means more than an open connection: an envelope that a
// hook rejects counts as unreachable too.
QCoro::Task<bool> Network::checkConnectivity() {
    try {
        const Response answer = co_await get(QStringLiteral("v1/ts"));
        co_return answer.status == 200;
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("检查连通性失败"), QString::fromUtf8(e.what()), captureStackTrace());
        co_return false;
    }
}

// Arguments are taken by value here and in the methods below, because the coroutine can outlive
// the caller's own variables.
QCoro::Task<Response> Network::get(QString path, std::optional<Json> query) {
    RequestOptions options;
    options.path = std::move(path);
    options.query = std::move(query);
    co_return co_await fetch(std::move(options));
}

QCoro::Task<Response> Network::post(QString path, std::optional<Json> body) {
    RequestOptions options;
    options.method = "POST";
    options.path = std::move(path);
    options.body = std::move(body);
    co_return co_await fetch(std::move(options));
}

QCoro::Task<Response> Network::postMultipart(QString path, MultipartBody body) {
    RequestOptions options;
    options.method = "POST";
    options.path = std::move(path);
    options.upload = std::move(body);
    co_return co_await fetch(std::move(options));
}

QCoro::Task<Response> Network::put(QString path, Json body) {
    RequestOptions options;
    options.method = "PUT";
    options.path = std::move(path);
    options.body = std::move(body);
    co_return co_await fetch(std::move(options));
}

// May be entered again from within a hook: reLoginAndRetry calls it for the second sending, which
// runs the whole chain anew. An exception from send or from a hook ends the run, and later hooks
// do not see that answer.
QCoro::Task<Response> Network::fetch(RequestOptions options) {
    // The chain as it is now: a host change while this request runs does not
    // take hooks away from under it.
    const auto hooks = _hooks;
    for (const auto& hook : hooks)
        co_await hook->onRequest(options);
    Response response = co_await send(options);
    for (const auto& hook : hooks)
        response = co_await hook->onResponse(std::move(response));
    co_return response;
}

QCoro::Task<Response> Network::send(const RequestOptions& options) {
    // Follows the rules for relative URLs: "v1/ts" on a base path "/api/" gives "/api/v1/ts", but
    // on "/api" it gives "/v1/ts", so the closing slash matters.
    QUrl url = _baseUrl.resolved(QUrl(options.path));
    if (options.query && options.query->is_object()) {
        QUrlQuery query;
        for (const auto& [key, value] : options.query->items())
            query.addQueryItem(QString::fromStdString(key), queryValue(value));
        url.setQuery(query);
    }
    QNetworkRequest message(url);
    message.setSslConfiguration(_tls);
    // Redirects are not followed: a 302 comes back as a status and is rejected below, so the token
    // and signature headers are not carried to another address.
    message.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Qt counts this in milliseconds without any transfer, not over the whole request.
    message.setTransferTimeout(int(_settings.timeout.count()));
    for (const auto& [name, value] : options.headers) {
        // A multipart body brings its own type with the boundary.
        if (options.upload && name.compare("Content-Type", Qt::CaseInsensitive) == 0)
            continue;
        // Qt drops a header whose value is a null array; an empty value (the
        // "token" of a client without one) must still go out.
        message.setRawHeader(name, value.isNull() ? QByteArray("") : value);
    }

    ReplyPtr reply;
    if (options.upload) {
        // Has no parent until the reply exists, so the failure branch below must delete it by
        // hand. The file is its child and goes with it.
        auto* parts = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        for (const auto& [name, value] : options.upload->fields) {
            QHttpPart field;
            field.setHeader(QNetworkRequest::ContentDispositionHeader,
                            QStringLiteral("form-data; name=\"%1\"").arg(name));
            field.setBody(value.toUtf8());
            parts->append(field);
        }
        auto* file = new QFile(options.upload->filePath, parts);
        if (!file->open(QIODevice::ReadOnly)) {
            delete parts;
            throw NetworkError(QStringLiteral("cannot read the file to upload: ") +
                               QFileInfo(options.upload->filePath).fileName());
        }
        QHttpPart filePart;
        filePart.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
        filePart.setHeader(
            QNetworkRequest::ContentDispositionHeader,
            QStringLiteral("form-data; name=\"%1\"; filename=\"%2\"")
                .arg(options.upload->fileField, QFileInfo(options.upload->filePath).fileName()));
        // The part reads from the file while sending and does not own it, so the file must stay
        // open until the reply is done; its parent sees to that.
        filePart.setBodyDevice(file);
        parts->append(filePart);
        reply.reset(_apiClient.sendCustomRequest(message, options.method, parts));
        // From here the reply owns the body, and both go when the reply is deleted.
        parts->setParent(reply.get());
    } else {
        reply.reset(_apiClient.sendCustomRequest(message, options.method, options.bodyText()));
    }
    co_await reply.get();

    // Without any HTTP answer the attribute is empty and toInt() gives 0. The status is judged
    // before error(), because Qt also sets an error for statuses such as 404.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0)
        throw NetworkError(transportFailure(*reply));
    if (status < 200 || status > 299)
        throw NetworkError(QStringLiteral("the service answered HTTP status %1").arg(status));
    // Catches an answer that began with a good status but broke off before its end.
    if (reply->error() != QNetworkReply::NoError)
        throw NetworkError(transportFailure(*reply));
    Response response;
    response.status = status;
    response.body = reply->readAll();
    response.data = parseAnswerBody(response.body);
    // Kept with the headers the hooks set, so that the envelope hook can send the same request
    // again.
    response.options = options;
    co_return response;
}

// Runs no hooks, so no token or signature goes to the image's host. The result is either non-empty
// bytes or no value; an empty download counts as a failure.
QCoro::Task<std::optional<QByteArray>> Network::getImageBytes(QString address) {
    if (address.isEmpty()) {
        logger().warning(QStringLiteral("getImageBytes: empty url"));
        co_return std::nullopt;
    }
    const QUrl url(address);
    QString failure;
    if (!isWebScheme(url)) {
        failure = QStringLiteral("only http and https addresses are fetched");
    } else {
        QNetworkRequest message(url);
        message.setSslConfiguration(_tls);
        message.setTransferTimeout(int(_settings.imageTimeout.count()));
        ReplyPtr reply(_imageClient.get(message));
        bool tooLarge = false;
        // Watches the size while the data comes in instead of after the download. The lambda
        // refers to tooLarge in the coroutine's frame, which outlives the wait below.
        QObject::connect(
            reply.get(), &QNetworkReply::downloadProgress, reply.get(),
            [reply = reply.get(), limit = _settings.imageSizeLimit, &tooLarge](qint64 received, qint64) {
                // Exactly the limit is allowed: with a limit of 1000, 1000 bytes pass and 1001
                // stop the download.
                if (received > limit) {
                    // Must be set before abort(), which can finish the reply and resume the
                    // coroutine within the call.
                    tooLarge = true;
                    reply->abort();
                }
            });
        co_await reply.get();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Tested first, because the abort also leaves a cancelled error that would otherwise be
        // reported as a timeout. A status of 0 is skipped in the next test so that the transport
        // error is named.
        if (tooLarge)
            failure = QStringLiteral("the image is larger than %1 bytes").arg(_settings.imageSizeLimit);
        else if (status != 0 && (status < 200 || status > 299))
            failure = QStringLiteral("HTTP status %1").arg(status);
        else if (reply->error() != QNetworkReply::NoError)
            failure = transportFailure(*reply);
        else if (QByteArray bytes = reply->readAll(); !bytes.isEmpty())
            co_return bytes;
        else
            failure = QStringLiteral("no data");
    }
    logger().error(QStringLiteral("getImageBytes failed: ") + address, failure);
    co_return std::nullopt;
}

} // namespace nuvora
