#pragma once

#include "providers/reactive.h"
#include "state/global_state.h"

#include <QCoreApplication>

#include <memory>
#include <vector>

namespace nuvora::test {

// A global state and a container of their own per test; `canFetchIp` is what
// the privacy gate answers.
struct ProvidersFixture {
    GlobalState state{GlobalState::Dependencies{}};
    bool canFetchIp = false;
    ProviderContainer container{ProviderContainer::Dependencies{&state, [this] { return canFetchIp; }}};

    // Runs the queued flush of the computed values.
    static void settle() { QCoreApplication::processEvents(); }
};

// Records what a listener was told.
template <typename T>
struct Told {
    std::vector<T> values;
    Listener<T> listener() {
        return [this](const T*, const T& next) { values.push_back(next); };
    }
};

} // namespace nuvora::test
