#pragma once

#include <QList>
#include <QString>

#include <utility>

namespace nuvora {

// An event's parameters, in the order the catalogue lists them; every value is text.
using AnalyticsParams = QList<std::pair<QString, QString>>;

struct AnalyticsEvent {
    QString id;
    AnalyticsParams params;
    bool operator==(const AnalyticsEvent&) const = default;
};

// The analytics SDK's one operation the client uses. Fire-and-forget: it returns at
// once, and whatever goes wrong stays inside the sink.
class AnalyticsSink {
public:
    virtual ~AnalyticsSink() = default;
    // Hands one event on; never throws.
    virtual void onEvent(const QString& id, const AnalyticsParams& params) = 0;
};

// No analytics SDK exists on the desktop platforms: events are dropped.
class DroppingAnalyticsSink final : public AnalyticsSink {
public:
    void onEvent(const QString& id, const AnalyticsParams& params) override;
};

// Keeps every event in order, for tests and diagnostics.
class RecordingAnalyticsSink final : public AnalyticsSink {
public:
    void onEvent(const QString& id, const AnalyticsParams& params) override { _events.append({id, params}); }
    const QList<AnalyticsEvent>& events() const { return _events; }
    void clear() { _events.clear(); }

private:
    QList<AnalyticsEvent> _events;
};

// The process-wide sink: the dropping one.
AnalyticsSink& analyticsSink();

} // namespace nuvora
