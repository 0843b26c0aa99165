/*
 * Passes navigation calls to a router held by a guarded pointer, so once the router is gone they
 * do nothing and canPop() answers false.
 */
#include "widgets/router_navigator.h"

#include "async/future.h"
#include "widgets/router.h"

namespace nuvora {

RouterNavigator::RouterNavigator(Router* router)
    : _router(router) {}

bool RouterNavigator::canPop() const {
    return _router && _router->canPop();
}

void RouterNavigator::popUntilFirst() {
    if (_router)
        _router->popUntilFirst();
}

void RouterNavigator::push(const QString& route) {
    if (_router)
        detached(_router->push(route));
}

} // namespace nuvora
