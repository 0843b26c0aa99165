#pragma once

// A mirror is the observable face of one field of a global record: it starts
// from the field and writes every value it takes (an equal one too) back into
// a copy of the current record before anyone else hears of it. Copying the
// record copies only the handles of its collections (they are implicitly
// shared), so a write-back costs one record copy whatever the lists hold.

#include "providers/reactive.h"
#include "state/global_state.h"

#include <utility>

namespace nuvora {

template <typename T>
class Mirror : public Observable<T> {
protected:
    explicit Mirror(ProviderContainer& container)
        : Observable<T>(container) {}

    // The self-listener that writes back, removed again when the node goes,
    // so a released mirror never writes.
    void setupOnUpdateListener() {
        const std::uint64_t id = this->addSelfListener([this](const T*, const T& next) { onUpdate(next); });
        this->onDispose([this, id] { this->removeSelfListener(id); });
    }
    virtual void onUpdate(const T& value) = 0;

    GlobalState& state() const { return this->container().state(); }
};

// Mirrors `AppState::*Field`.
template <typename T, T AppState::*Field>
class AppStateMirror : public Mirror<T> {
public:
    explicit AppStateMirror(ProviderContainer& container)
        : Mirror<T>(container) {}

protected:
    T build() override {
        this->setupOnUpdateListener();
        return this->state().appState().*Field;
    }
    void onUpdate(const T& value) override {
        AppState next = this->state().appState();
        next.*Field = value;
        StateMirrorAccess::writeAppState(this->state(), std::move(next));
    }
};

// Mirrors `Config::*Field`.
template <typename T, T Config::*Field>
class ConfigMirror : public Mirror<T> {
public:
    explicit ConfigMirror(ProviderContainer& container)
        : Mirror<T>(container) {}

protected:
    T build() override {
        this->setupOnUpdateListener();
        return this->state().config().*Field;
    }
    void onUpdate(const T& value) override {
        Config next = this->state().config();
        next.*Field = value;
        StateMirrorAccess::writeConfig(this->state(), std::move(next));
    }
};

} // namespace nuvora
