#pragma once

#include "common/http_overrides.h"

namespace nuvora {

class GlobalState;

// The HTTP route choice's view of the global records, read anew for every request.
class GlobalStateRouteSource final : public HttpRouteSource {
public:
    explicit GlobalStateRouteSource(const GlobalState& state)
        : _state(state) {}

    int mixedPort() const override;
    bool isRunning() const override;
    QString userAgent() const override;

private:
    const GlobalState& _state;
};

} // namespace nuvora
