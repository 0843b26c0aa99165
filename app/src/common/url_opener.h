#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace nuvora {

// How a link is opened. On the desktop both reach the system's handler of the
// scheme (the browser for web links).
enum class UrlOpenMode { platformDefault, externalApplication };

// Opens links outside the client.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Whether open() would try the link (does not open anything).
    virtual bool canOpen(const QUrl& url) const = 0;
    // Hands the link to the system; false when refused or when the system failed.
    virtual bool open(const QUrl& url, UrlOpenMode mode = UrlOpenMode::platformDefault) = 0;
};

// An http or https address with a host: the only kind the client opens or
// fetches when a service or a link hands it over (a file or a custom scheme
// could start a local program).
bool isWebUrl(const QUrl& url);

// The opener for links that the account service gives: only http, https and
// mailto pass to the backend. A clash: link would fire our own deep link and a
// file: link could start a program. A refusal is logged with the scheme alone
// (never the link, which may carry a token).
class SchemeCheckedUrlOpener final : public UrlOpener {
public:
    using LogSink = std::function<void(const QString&)>;

    // `log` receives each refusal line; empty: the file logger's warning.
    explicit SchemeCheckedUrlOpener(UrlOpener& backend, LogSink log = {});

    static bool isAllowed(const QUrl& url);

    bool canOpen(const QUrl& url) const override;
    bool open(const QUrl& url, UrlOpenMode mode = UrlOpenMode::platformDefault) override;

private:
    UrlOpener& _backend;
    LogSink _log;
};

} // namespace nuvora
