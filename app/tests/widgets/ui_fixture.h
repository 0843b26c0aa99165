#pragma once

// The canvas with the UI context filled in: a real provider container over the
// process-wide state and a real controller on it, released after the canvas.

#include "canvas_fixture.h"

#include "controller/app_controller.h"
#include "providers/app_state_providers.h"
#include "widgets/ui_context.h"

#include <memory>

namespace nuvora::test {

class UiFixture : public CanvasFixture {
public:
    void SetUp() override {
        canvas.reset(); // a case run again: the old pages go before their container
        uiContext() = UiContext{};
        controller.reset();
        container = std::make_unique<ProviderContainer>();
        controller = std::make_unique<AppController>(*container);
        uiContext() = UiContext{container.get(), controller.get()};
        // The flags live in the process-wide state: start each case from off.
        container->hold(backBlockProvider)->set(false);
        container->hold(loadingProvider)->set(false);
        CanvasFixture::SetUp();
    }
    void TearDown() override {
        CanvasFixture::TearDown();
        uiContext() = UiContext{};
        controller.reset();
        container.reset();
    }

    bool backBlocked() const { return container->read(backBlockProvider); }
    void setLoading(bool on) const { container->hold(loadingProvider)->set(on); }
    void waitForRouter() const {
        ASSERT_TRUE(spinUntil([this] { return !router->isAnimating(); }));
    }

    std::unique_ptr<ProviderContainer> container;
    std::unique_ptr<AppController> controller;
};

} // namespace nuvora::test
