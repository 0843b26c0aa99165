#include "common/analytics_sink.h"

namespace nuvora {

void DroppingAnalyticsSink::onEvent(const QString& id, const AnalyticsParams& params) {
    Q_UNUSED(id);
    Q_UNUSED(params);
}

AnalyticsSink& analyticsSink() {
    static DroppingAnalyticsSink* const sink =
        new DroppingAnalyticsSink; // never destroyed, like the other services
    return *sink;
}

} // namespace nuvora
