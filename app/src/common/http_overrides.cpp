/*
 * Chooses, request by request, between a direct connection and a proxy on localhost. A network
 * manager asks its factory, which has handleFindProxy turn the URL into a directive and proxiesFor
 * turn that into Qt proxy objects. The choice reads the installed source, shared under a mutex, so
 * a new source also reaches managers that were set up earlier.
 */
#include "common/http_overrides.h"

#include "common/request.h"
#include "log/common_print.h"

#include <QNetworkAccessManager>

#include <mutex>

namespace nuvora {

namespace {

std::mutex sourceMutex;
std::shared_ptr<const HttpRouteSource> installedSource;

// "scheme://host:port": what the log may say of a request. Path, query and user info stay out.
QString routeTarget(const QUrl& uri) {
    const QString scheme = uri.scheme();
    int defaultPort = -1;
    if (scheme.compare(u"http", Qt::CaseInsensitive) == 0)
        defaultPort = 80;
    else if (scheme.compare(u"https", Qt::CaseInsensitive) == 0)
        defaultPort = 443;
    const QString host = uri.host(QUrl::FullyEncoded);
    QString text = scheme + QStringLiteral("://") + (host.contains(u':') ? u'[' + host + u']' : host);
    // Another scheme without an explicit port yields -1 here, and the port is left out.
    if (const int port = uri.port(defaultPort); port >= 0)
        text += u':' + QString::number(port);
    return text;
}

} // namespace

void setHttpRouteSource(std::shared_ptr<const HttpRouteSource> source) {
    // A null source does not turn the system configuration back on.
    if (source)
        QNetworkProxyFactory::setUseSystemConfiguration(false);
    std::lock_guard lock(sourceMutex);
    installedSource = std::move(source);
}

// The returned copy keeps the source alive for the caller even if another one is installed
// meanwhile.
std::shared_ptr<const HttpRouteSource> httpRouteSource() {
    std::lock_guard lock(sourceMutex);
    return installedSource;
}

QString BrambletHttpOverrides::handleFindProxy(const QUrl& uri, CommonPrint& print) {
    // The engine's control connection, the helper and other local services never go through the engine.
    if (uri.host() == u"127.0.0.1")
        return QStringLiteral("DIRECT");
    const auto source = httpRouteSource();
    const bool running = source && source->isRunning();
    const int port = source ? source->mixedPort() : 0;
    print.log(QStringLiteral("find %1 proxy:%2").arg(routeTarget(uri), running ? u"true" : u"false"));
    // A port of 0 still gives a PROXY directive here; proxiesFor then refuses the port and answers
    // direct.
    if (running)
        return QStringLiteral("PROXY localhost:") + QString::number(port);
    return QStringLiteral("DIRECT");
}

QString BrambletHttpOverrides::handleFindProxy(const QUrl& uri) {
    return handleFindProxy(uri, commonPrint());
}

QList<QNetworkProxy> BrambletHttpOverrides::proxiesFor(const QString& directive) {
    static const QString prefix = QStringLiteral("PROXY ");
    if (directive.startsWith(prefix)) {
        const QString address = directive.mid(prefix.size());
        // Splits at the last colon, so "localhost:7890" gives host "localhost" and port 7890. An
        // empty host or a port outside 1 to 65535 falls through to no proxy.
        const qsizetype colon = address.lastIndexOf(u':');
        bool numeric = false;
        const int port = colon > 0 ? address.mid(colon + 1).toInt(&numeric) : 0;
        if (numeric && port > 0 && port <= 65535)
            return {QNetworkProxy(QNetworkProxy::HttpProxy, address.left(colon), quint16(port))};
    }
    return {QNetworkProxy(QNetworkProxy::NoProxy)};
}

void BrambletHttpOverrides::install(QNetworkAccessManager& manager) {
    manager.setProxyFactory(new HttpRouteProxyFactory(commonPrint())); // the manager owns it
}

QString BrambletHttpOverrides::userAgent() {
    const auto source = httpRouteSource();
    return source ? source->userAgent() : defaultUserAgent();
}

HttpRouteProxyFactory::HttpRouteProxyFactory(CommonPrint& print)
    : _print(print) {}

QList<QNetworkProxy> HttpRouteProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
    // A manager asks with the request's URL; a query without one (a raw socket) has no route to choose.
    if (query.queryType() != QNetworkProxyQuery::UrlRequest)
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    return BrambletHttpOverrides::proxiesFor(BrambletHttpOverrides::handleFindProxy(query.url(), _print));
}

} // namespace nuvora
