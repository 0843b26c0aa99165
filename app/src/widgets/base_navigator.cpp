/*
 * Sends a page to a router with a route style picked by view mode. The context overload looks up
 * the nearest router and the current view mode, then forwards to the explicit one, which also
 * handles a null router.
 */
#include "widgets/base_navigator.h"

#include "models/app_state.h"
#include "state/global_state.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcNavigator, "nuvora.widgets.navigator")

namespace nuvora {

namespace {
// A separate coroutine lets push stay a plain function that hands back the router's task as it is.
QCoro::Task<QVariant> nothing() {
    co_return QVariant();
}
} // namespace

RouteStyle BaseNavigator::commonRoute() {
    RouteStyle style;
    style.transition = RouteStyle::Transition::page;
    style.reverse = std::chrono::milliseconds(500);
    return style;
}

RouteStyle BaseNavigator::commonDesktopRoute() {
    RouteStyle style;
    style.transition = RouteStyle::Transition::fade;
    style.reverse = std::chrono::milliseconds(200);
    return style;
}

RouteStyle BaseNavigator::routeFor(ViewMode mode) {
    return mode == ViewMode::mobile ? commonRoute() : commonDesktopRoute();
}

QCoro::Task<QVariant> BaseNavigator::push(const QWidget* context, QWidget* page) {
    return push(Router::of(context), page, globalState().appState().viewMode());
}

QCoro::Task<QVariant> BaseNavigator::push(Router* router, QWidget* page, ViewMode mode) {
    if (!router) {
        qCWarning(lcNavigator) << "push outside a router: the page is dropped";
        // No router took the page, so it is freed here; callers can still await the result.
        delete page;
        return nothing();
    }
    return router->pushPage(page, RouteSettings{}, routeFor(mode));
}

} // namespace nuvora
