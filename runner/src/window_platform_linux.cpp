/*
 * Leaves the window and its native messages entirely to Qt.
 */
#include "window_platform.h"

namespace nuvora::runner {

void prepareNativeWindow(void*) {}

bool filterNativeMessage(void*) {
    return false;
}

} // namespace nuvora::runner
