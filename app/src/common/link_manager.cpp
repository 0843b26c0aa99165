/*
 * Collects deep links into one queue and hands the profile URLs they carry to a single callback.
 * The constructor fills the queue from the command line and receive() appends to it; both pass
 * through the linkUris filter. Subscribing and receiving end in deliverPending, which drains the
 * queue while a callback is set. The queue and callback have no lock, so calls must not overlap
 * across threads.
 */
#include "common/link_manager.h"

#include "common/url_scheme.h"
#include "log/common_print.h"

#include <QCoreApplication>
#include <QUrl>
#include <QUrlQuery>

namespace nuvora {

namespace {

// Kept links beyond this are dropped: nobody will confirm that many.
constexpr qsizetype maxPending = 64;

} // namespace

bool isLinkUri(const QString& argument) {
    const QUrl url(argument);
    if (!url.isValid())
        return false;
    // QUrl gives the scheme in lower case, so the entries of urlSchemes must be lower case to
    // match.
    const QString scheme = url.scheme();
    for (const std::string_view ours : urlSchemes)
        if (scheme == QLatin1String(ours.data(), qsizetype(ours.size())))
            return true;
    return false;
}

QStringList linkUris(const QStringList& arguments) {
    QStringList uris;
    for (const QString& argument : arguments)
        if (isLinkUri(argument))
            uris.append(argument);
    return uris;
}

QString redactedLink(const QString& uri) {
    const QUrl url(uri);
    QString shown = url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (url.hasQuery())
        shown += QStringLiteral("?<redacted>");
    if (url.hasFragment())
        shown += QStringLiteral("#<redacted>");
    return shown;
}

std::optional<QString> installConfigUrl(const QString& uri) {
    const QUrl url(uri);
    if (url.host() != QLatin1String("install-config"))
        return std::nullopt;
    const QUrlQuery query(url);
    if (!query.hasQueryItem(QStringLiteral("url")))
        return std::nullopt;
    return query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded);
}

LinkManager::LinkManager(const QStringList& arguments, CommonPrint& print)
    : _print(print)
    , _pending(linkUris(arguments)) {}

// Kept links are delivered before this returns, so the callback must be ready to run at once.
void LinkManager::initAppLinksListen(Callback callback) {
    _print.log(QStringLiteral("initAppLinksListen"));
    destroy();
    _callback = std::move(callback);
    deliverPending();
}

void LinkManager::destroy() {
    _callback = nullptr;
}

void LinkManager::receive(const QStringList& uris) {
    // When 64 links are waiting, the newcomers are dropped and the older ones stay.
    for (const QString& uri : linkUris(uris))
        if (_pending.size() < maxPending)
            _pending.append(uri);
    deliverPending();
}

void LinkManager::deliverPending() {
    // The callback may cancel or replace the subscription: what is left stays kept.
    while (_callback && !_pending.isEmpty()) {
        // Taken out before the callback runs, so a nested call from the callback cannot deliver
        // the same link twice.
        const QString uri = _pending.takeFirst();
        _print.log(QStringLiteral("onAppLink: ") + redactedLink(uri));
        if (const auto url = installConfigUrl(uri)) {
            // Runs a copy: the callback may call destroy(), which would otherwise clear the
            // function while it is executing.
            const Callback callback = _callback;
            callback(*url);
        }
    }
}

LinkManager& linkManager() {
    // The first call reads the command line, so the application object must exist by then.
    static auto* instance = new LinkManager(QCoreApplication::arguments(), commonPrint());
    return *instance;
}

} // namespace nuvora
