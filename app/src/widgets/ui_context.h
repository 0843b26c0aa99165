#pragma once

namespace nuvora {

class AppController;
class ProviderContainer;

// What the UI kit's widgets reach the client through. The composition root
// fills it in once the container and the controller exist; until then (and in
// tests that leave it empty) the widgets simply do without. Both must outlive
// every widget that was made while they were set (a scaffold keeps listening).
struct UiContext {
    ProviderContainer* ref = nullptr;
    AppController* controller = nullptr;
};

// The process-wide context (UI thread only).
UiContext& uiContext();

} // namespace nuvora
