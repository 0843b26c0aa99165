/*
 * Logs, as a warning, the failure of a task that nobody is waiting for.
 */
#include "async/future.h"

#include <QLoggingCategory>

namespace nuvora {

namespace {

Q_LOGGING_CATEGORY(asyncLog, "nuvora.async")

} // namespace

void detail::reportDetachedFailure(const char* what) {
    qCWarning(asyncLog, "a task started without waiting failed: %s", what);
}

} // namespace nuvora
