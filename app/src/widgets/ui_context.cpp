/*
 * Holds the single UiContext, created empty on the first call.
 */
#include "widgets/ui_context.h"

namespace nuvora {

UiContext& uiContext() {
    static UiContext context;
    return context;
}

} // namespace nuvora
