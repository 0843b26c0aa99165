/*
 * Answers each route query from the live global state; the proxy counts as running while a run
 * time is set.
 */
#include "state/http_route_source.h"

#include "state/global_state.h"

namespace nuvora {

int GlobalStateRouteSource::mixedPort() const {
    return _state.config().patchClashConfig.mixedPort;
}

bool GlobalStateRouteSource::isRunning() const {
    return _state.appState().runTime.has_value();
}

QString GlobalStateRouteSource::userAgent() const {
    return _state.ua();
}

} // namespace nuvora
