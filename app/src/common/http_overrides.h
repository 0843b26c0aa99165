#pragma once

#include <QList>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;

namespace nuvora {

class CommonPrint;

// What the HTTP route choice reads from the global records, anew for every request.
// Implemented above this module (by the global state); read on the UI thread.
class HttpRouteSource {
public:
    virtual ~HttpRouteSource() = default;
    // The engine's mixed port from the configuration patch.
    virtual int mixedPort() const = 0;
    // Whether the application state's run time is set, which it is exactly while the engine runs.
    virtual bool isRunning() const = 0;
    // The user agent of the client's downloads.
    virtual QString userAgent() const = 0;
};

// Installs the records the route choice reads (once the global state exists, at start-up); a null
// source uninstalls it. Until one is installed every request goes direct and downloads carry
// `defaultUserAgent()`. Installing one also turns Qt's use of the system's proxy settings off, so that
// what asks the application-wide lookup (raw TCP sockets) goes direct: the system proxy may point at
// the engine itself.
void setHttpRouteSource(std::shared_ptr<const HttpRouteSource> source);
// The source installed now; null when none is.
std::shared_ptr<const HttpRouteSource> httpRouteSource();

// The route of the client's own HTTP requests: through the engine's mixed port while the engine
// runs, except requests to 127.0.0.1 (the engine's control port, the helper and other local
// services). Given to each HTTP client as its own proxy factory, never process-wide: raw TCP
// sockets (latency probe, engine, helper) stay direct, and Qt's application-wide lookup would
// answer "no proxy" for "localhost" before any factory is asked.
class BrambletHttpOverrides final {
public:
    // "DIRECT" or "PROXY localhost:<mixed port>" for a request to `uri`. Every request to another
    // host than exactly "127.0.0.1" writes "find <scheme>://<host>:<port> proxy:<running>" to
    // `print` (never the whole URL: URLs carry tokens).
    static QString handleFindProxy(const QUrl& uri, CommonPrint& print);
    static QString handleFindProxy(const QUrl& uri);
    // The proxies a directive stands for ("PROXY host:port" or "DIRECT"; anything else is direct).
    static QList<QNetworkProxy> proxiesFor(const QString& directive);
    // Makes `manager` choose the route of each of its requests with `handleFindProxy`. Certificate
    // checks are left as they are (the platform's).
    static void install(QNetworkAccessManager& manager);
    // The user agent a download carries now: the source's, else `defaultUserAgent()`.
    static QString userAgent();
};

// The factory `install` gives a manager; asked once for each connection the manager opens.
class HttpRouteProxyFactory final : public QNetworkProxyFactory {
public:
    explicit HttpRouteProxyFactory(CommonPrint& print);
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

private:
    CommonPrint& _print;
};

} // namespace nuvora
