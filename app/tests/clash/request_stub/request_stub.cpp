/*
 * Carries the three helper calls over HTTP. Each Request method names its verb and path and awaits
 * exchange, which turns network failures and timeouts into status 0, so the callers need just one
 * comparison with 200. Start and stop also demand an empty body, while ping demands the exact
 * expected text. All calls share one base address and one network manager.
 */
#include "common/request.h"

#include "common/app_path.h"
#include "nuvora/expected_helper_reply.h"

#include <QCoro/QCoroNetworkReply>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace nuvora {

namespace {

// Returned by reference so that the test setter can replace it. exchange copies it at the start of
// a call, so a change applies from the next request on.
QUrl& baseUrl() {
    static QUrl url(QStringLiteral("http://127.0.0.1:47890"));
    return url;
}

// Never deleted, so no destructor runs at exit after the application object is gone.
QNetworkAccessManager& manager() {
    static auto* instance = new QNetworkAccessManager();
    return *instance;
}

struct Answer {
    int status = 0;
    QString body;
};

// One exchange limited to 2 s; status 0 for any failure.
QCoro::Task<Answer> exchange(QByteArray verb, QString path, QByteArray body) {
    QUrl url = baseUrl();
    url.setPath(path);
    QNetworkRequest request(url);
    request.setTransferTimeout(2000);
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    std::unique_ptr<QNetworkReply> reply(manager().sendCustomRequest(request, verb, body));
    // The transfer timeout above restarts with activity, so a slowly trickling reply could outlast
    // it; this wait bounds the whole exchange.
    co_await qCoro(reply.get()).waitForFinished(std::chrono::milliseconds(2000));
    // A wait that ran out leaves the reply unfinished with no error set, so both conditions are
    // needed. Qt also reports HTTP statuses from 400 up as errors, so those end as status 0 too.
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError) {
        reply->abort();
        co_return Answer{};
    }
    co_return Answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                     QString::fromUtf8(reply->readAll())};
}

} // namespace

QCoro::Task<bool> Request::startCoreByHelper(QString arg) {
    const QJsonObject json{{QStringLiteral("path"), appPath().corePath()}, {QStringLiteral("arg"), arg}};
    QByteArray body = QJsonDocument(json).toJson(QJsonDocument::Compact);
    const Answer answer =
        co_await exchange(QByteArrayLiteral("POST"), QStringLiteral("/start"), std::move(body));
    co_return answer.status == 200 && answer.body.isEmpty();
}

QCoro::Task<bool> Request::stopCoreByHelper() {
    const Answer answer = co_await exchange(QByteArrayLiteral("POST"), QStringLiteral("/stop"), QByteArray());
    co_return answer.status == 200 && answer.body.isEmpty();
}

QCoro::Task<bool> Request::pingHelper() {
    const QString expected = expectedHelperReply();
    // Without this check an empty expected text would match any 200 answer with an empty body.
    if (expected.isEmpty())
        co_return false;
    const Answer answer = co_await exchange(QByteArrayLiteral("GET"), QStringLiteral("/ping"), QByteArray());
    co_return answer.status == 200 && answer.body == expected;
}

Request& request() {
    static Request instance;
    return instance;
}

QString expectedHelperReply() {
    return QString::fromLatin1(kExpectedHelperReply);
}

void setHelperBaseUrlForTesting(const QUrl& url) {
    baseUrl() = url;
}

} // namespace nuvora
