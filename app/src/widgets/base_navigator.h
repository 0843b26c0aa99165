#pragma once

#include "enum/enums.h"
#include "widgets/router.h"

#include <QCoro/QCoroTask>
#include <QVariant>

#include <functional>

namespace nuvora {

// Pushes a view as a page of the nearest router, chosen by the view's layout
// class: a full page on a mobile-width view (today always), a fading layer
// that a click beside it does not close otherwise.
class BaseNavigator final {
public:
    // A full page whose reverse transition lasts 500 ms.
    static RouteStyle commonRoute();
    // A fading layer whose reverse transition lasts 200 ms.
    static RouteStyle commonDesktopRoute();
    static RouteStyle routeFor(ViewMode mode);

    // Pushes `page` on the router that holds `context`, for the view width the
    // application state holds; answers the value the page is popped with (empty
    // when left by a back attempt). Without a router the page is deleted and
    // the answer is empty.
    static QCoro::Task<QVariant> push(const QWidget* context, QWidget* page);
    static QCoro::Task<QVariant> push(Router* router, QWidget* page, ViewMode mode);
};

} // namespace nuvora
