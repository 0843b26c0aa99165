/*
 * Puts a scheme check in front of another opener: canOpen and open both start with isAllowed, so
 * they agree on which links pass, and what passes goes to the backend unchanged.
 */
#include "common/url_opener.h"

#include "log/logger.h"

namespace nuvora {

SchemeCheckedUrlOpener::SchemeCheckedUrlOpener(UrlOpener& backend, LogSink log)
    : _backend(backend)
    , _log(std::move(log)) {
    // Calling an empty std::function throws, so the default sink is set here and open() can log
    // without a test.
    if (!_log) {
        _log = [](const QString& line) { logger().warning(line); };
    }
}

bool isWebUrl(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

bool SchemeCheckedUrlOpener::isAllowed(const QUrl& url) {
    if (!url.isValid()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("mailto")) {
        // QUrl keeps a mail address in the path, so a bare "mailto:" is refused.
        return !url.path().isEmpty();
    }
    return isWebUrl(url);
}

bool SchemeCheckedUrlOpener::canOpen(const QUrl& url) const {
    return isAllowed(url) && _backend.canOpen(url);
}

bool SchemeCheckedUrlOpener::open(const QUrl& url, UrlOpenMode mode) {
    if (!isAllowed(url)) {
        const QString scheme = url.scheme().isEmpty() ? QStringLiteral("(none)") : url.scheme().toLower();
        _log(QStringLiteral("[UrlOpener] link refused, scheme: ") + scheme);
        return false;
    }
    return _backend.open(url, mode);
}

} // namespace nuvora
