#pragma once

// The client's route table: a route name and argument become a page of the
// canvas router. Screens still to come are placeholder pages naming their route.
#include "enum/enum_traits.h"
#include "widgets/router.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include <functional>

class QWidget;

namespace nuvora {

class UrlOpener;

// Where the purchase screen was opened from.
NUVORA_ENUM(BuyPackageEntryRef, mainHomeBottomBar, memberHeader, memberOpenGold, memberRenewGold, unknown);

// The argument of "/buyPackage".
struct BuyPackageRouteArgs {
    BuyPackageEntryRef entryRef = BuyPackageEntryRef::unknown;
};

namespace route {
inline constexpr char launcher[] = "/launcher";
inline constexpr char home[] = "/home";
inline constexpr char nodeList[] = "/nodeList";
inline constexpr char devTest[] = "/devTest";
inline constexpr char login[] = "/login";
inline constexpr char registration[] = "/register";
inline constexpr char resetPassword[] = "/resetPassword";
inline constexpr char cancelAccount[] = "/cancelAccount";
inline constexpr char member[] = "/member";
inline constexpr char order[] = "/order";
inline constexpr char noticeList[] = "/noticeList";
inline constexpr char moneyLog[] = "/moneyLog";
inline constexpr char buyPackage[] = "/buyPackage";
inline constexpr char promotion[] = "/promotion";
inline constexpr char setting[] = "/setting";
inline constexpr char vpnSetting[] = "/vpnSetting";
inline constexpr char personalInfo[] = "/personalInfo";
inline constexpr char privacyPolicy[] = "/privacyPolicy";
inline constexpr char termsOfService[] = "/termsOfService";
inline constexpr char webview[] = "/webview";
} // namespace route

class Routes final {
public:
    using LogSink = std::function<void(const QString&)>;

    static constexpr const char* initialRoute = route::launcher;

    // "/webview" links go to `opener` (which must outlive the routes); `log`
    // gets the refusal of a link that is not a web address (empty: the file
    // logger's warning).
    explicit Routes(UrlOpener& opener, LogSink log = {});

    // The page of a route; a name outside the table gives the launcher's.
    QWidget* generateRoute(const RouteSettings& settings) const;
    QList<QWidget*> generateInitialRoutes(const QString& name) const;
    // generateRoute as the router's factory (the routes must outlive it).
    Router::RouteFactory factory() const;

    // The entry reference a "/buyPackage" argument carries; unknown otherwise.
    static BuyPackageEntryRef entryRefOf(const QVariant& argument);

private:
    QWidget* webview(const RouteSettings& settings) const;

    UrlOpener& _opener;
    LogSink _log;
};

// A page with nothing on it that leaves its router right after its first
// paint, so the page beneath stays as it was.
QWidget* makeEmptyPage();

} // namespace nuvora

Q_DECLARE_METATYPE(nuvora::BuyPackageRouteArgs)
