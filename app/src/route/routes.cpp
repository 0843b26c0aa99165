/*
 * Builds the page widget for a route name and its argument. generateRoute tries the two routes
 * that read an argument first, then the table of plain names, and falls back to the launcher, so a
 * name always yields a page. Pages are created without a parent, so whoever asks for one takes it
 * over. A web link is handed to the opener while its page is being built, and the router gets an
 * empty page that removes itself after painting.
 */
#include "route/routes.h"

#include "common/url_opener.h"
#include "log/logger.h"
#include "widgets/after_next_paint.h"

#include <QLabel>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantMap>

#include <array>

namespace nuvora {

namespace {

// A page with one centred text.
QWidget* textPage(const QString& text, const QString& objectName = {}) {
    auto* page = new QWidget;
    page->setObjectName(objectName);
    page->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(page);
    auto* label = new QLabel(text, page);
    label->setObjectName(QStringLiteral("text"));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label);
    return page;
}

// A screen whose own code has not been written yet: it names its route.
QWidget* placeholder(const QString& name, const QString& detail = {}) {
    QWidget* page = textPage(detail.isEmpty() ? name : name + u'\n' + detail, QStringLiteral("placeholder"));
    page->setProperty("route", name);
    return page;
}

// The names that need no argument. "/buyPackage" and "/webview" are absent because generateRoute
// answers them before it searches here; a new plain route has to be added or it shows the
// launcher.
constexpr std::array tableNames{
    route::launcher,     route::home,          route::nodeList,       route::devTest, route::login,
    route::registration, route::resetPassword, route::cancelAccount,  route::member,  route::order,
    route::noticeList,   route::moneyLog,      route::promotion,      route::setting, route::vpnSetting,
    route::personalInfo, route::privacyPolicy, route::termsOfService,
};

} // namespace

Routes::Routes(UrlOpener& opener, LogSink log)
    : _opener(opener)
    , _log(std::move(log)) {
    if (!_log)
        _log = [](const QString& line) { logger().warning(line); };
}

BuyPackageEntryRef Routes::entryRefOf(const QVariant& argument) {
    // The type must match exactly, so an empty variant or a bare enum value also counts as
    // unknown.
    if (argument.metaType() == QMetaType::fromType<BuyPackageRouteArgs>())
        return argument.value<BuyPackageRouteArgs>().entryRef;
    return BuyPackageEntryRef::unknown;
}

QWidget* Routes::generateRoute(const RouteSettings& settings) const {
    const QString& name = settings.name;
    if (name == QLatin1String(route::webview))
        return webview(settings);
    if (name == QLatin1String(route::buyPackage)) {
        const BuyPackageEntryRef entryRef = entryRefOf(settings.argument);
        QWidget* page = placeholder(name, enumText(entryRef));
        page->setProperty("entryRef", enumText(entryRef));
        return page;
    }
    for (const char* known : tableNames) {
        if (name == QLatin1String(known))
            return placeholder(name);
    }
    // The page carries the launcher's name in its "route" property, not the unknown name that was
    // asked for.
    return placeholder(QString::fromLatin1(route::launcher));
}

QList<QWidget*> Routes::generateInitialRoutes(const QString& name) const {
    // Always a single page: the name is not split at its slashes into a stack of parents.
    return {generateRoute({name, {}})};
}

Router::RouteFactory Routes::factory() const {
    return [this](const RouteSettings& settings) { return generateRoute(settings); };
}

QWidget* Routes::webview(const RouteSettings& settings) const {
    if (settings.argument.metaType() != QMetaType::fromType<QVariantMap>())
        return textPage(QStringLiteral("非法参数"));
    const QVariant url = settings.argument.toMap().value(QStringLiteral("url"));
    // The value must be a QString itself: a QUrl stored under "url" is not converted and gives
    // this text page, as do a missing key and an empty text.
    if (url.metaType() != QMetaType::fromType<QString>() || url.toString().isEmpty())
        return textPage(QStringLiteral("请传入url"));
    // Only web addresses leave the client: another scheme could fire our own
    // deep link or start a local program.
    const QUrl link(url.toString());
    if (isWebUrl(link)) {
        _opener.open(link, UrlOpenMode::externalApplication);
    } else {
        // Only the scheme is logged, not the link. A link such as "example/page" has no scheme and
        // is logged as "(none)".
        const QString scheme = link.scheme().isEmpty() ? QStringLiteral("(none)") : link.scheme().toLower();
        _log(QStringLiteral("[Routes] webview link refused, scheme: ") + scheme);
    }
    return makeEmptyPage();
}

QWidget* makeEmptyPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("emptyPage"));
    QPointer<QWidget> guard(page);
    // Deleting the page takes it off the router, which answers its push empty.
    afterNextPaint(page, [guard] {
        // The page may be gone before its first paint is reported, and then the guard is null.
        // deleteLater leaves the deletion to the event loop, so the widget is not destroyed inside
        // the callback.
        if (guard)
            guard->deleteLater();
    });
    return page;
}

} // namespace nuvora
