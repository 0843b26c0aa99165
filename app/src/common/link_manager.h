#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace nuvora {

class CommonPrint;

// Whether `argument` is a URI of one of the client's URL schemes.
bool isLinkUri(const QString& argument);
// The arguments that are such URIs, in order.
QStringList linkUris(const QStringList& arguments);
// The URI as it may be logged: its query (a subscription URL carries a token)
// and fragment replaced by "<redacted>", its user information dropped.
QString redactedLink(const QString& uri);
// The profile URL a deep link hands over: the "url" query parameter, decoded
// once, of a URI whose host is "install-config"; nothing for any other URI.
std::optional<QString> installConfigUrl(const QString& uri);

// Deep links: those of the process's own command line and those a later start
// handed over. Links that arrive while nobody listens are kept, in order, for
// the next subscription.
class LinkManager final {
    Q_DISABLE_COPY_MOVE(LinkManager)

public:
    using Callback = std::function<void(const QString& url)>;

    // `arguments`: the process's command line; its link URIs are the first links.
    LinkManager(const QStringList& arguments, CommonPrint& print);

    // Replaces the subscription: every link, kept ones first, is logged and,
    // when it carries a profile URL, passes that URL to `callback`.
    void initAppLinksListen(Callback callback);
    // Cancels the subscription; later links are kept again.
    void destroy();
    bool isListening() const { return bool(_callback); }

    // Links from elsewhere (a later start); anything that is no link URI is dropped.
    void receive(const QStringList& uris);

private:
    void deliverPending();

    CommonPrint& _print;
    Callback _callback;
    QStringList _pending;
};

// The process-wide instance over `QCoreApplication::arguments()`, created on first use.
LinkManager& linkManager();

} // namespace nuvora
