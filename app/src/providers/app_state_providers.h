#pragma once

// The eighteen mirrors of the application-state record and the view-width
// classes. All but `groupsProvider` are released when unwatched.

#include "models/app_state.h"
#include "providers/mirror.h"

#include <QSizeF>

namespace nuvora {

namespace detail {
// The shared bounded append: a new list object over the same item store, so
// no item is copied, then the new object is assigned.
template <typename T>
FixedList<T> appended(const FixedList<T>& list, T item) {
    FixedList<T> next = list.copyWith();
    next.add(std::move(item));
    return next;
}
} // namespace detail

class RealTunEnable final : public AppStateMirror<bool, &AppState::realTunEnable> {
public:
    using AppStateMirror::AppStateMirror;
};

class Logs final : public AppStateMirror<FixedList<Log>, &AppState::logs> {
public:
    using AppStateMirror::AppStateMirror;
    void addLog(Log log) { set(detail::appended(value(), std::move(log))); }
};

class Requests final : public AppStateMirror<FixedList<TrackerInfo>, &AppState::requests> {
public:
    using AppStateMirror::AppStateMirror;
    void addRequest(TrackerInfo request) { set(detail::appended(value(), std::move(request))); }
};

class Providers final : public AppStateMirror<QList<ExternalProvider>, &AppState::providers> {
public:
    using AppStateMirror::AppStateMirror;
    // Replaces the first entry of the same name; an unknown name (or none) changes nothing.
    void setProvider(const std::optional<ExternalProvider>& provider);
};

class SystemBrightness final : public AppStateMirror<Brightness, &AppState::brightness> {
public:
    using AppStateMirror::AppStateMirror;
};

class Traffics final : public AppStateMirror<FixedList<Traffic>, &AppState::traffics> {
public:
    using AppStateMirror::AppStateMirror;
    void addTraffic(Traffic traffic) { set(detail::appended(value(), std::move(traffic))); }
    // Empties the shared store: earlier list objects over it read empty too.
    void clear() {
        FixedList<Traffic> next = value().copyWith();
        next.clear();
        set(next);
    }
};

class TotalTraffic final : public AppStateMirror<Traffic, &AppState::totalTraffic> {
public:
    using AppStateMirror::AppStateMirror;
};

class LocalIp final : public AppStateMirror<std::optional<QString>, &AppState::localIp> {
public:
    using AppStateMirror::AppStateMirror;
};

class RunTime final : public AppStateMirror<std::optional<qint64>, &AppState::runTime> {
public:
    using AppStateMirror::AppStateMirror;
    bool isStart() const { return value().has_value(); }
};

class ViewSize final : public AppStateMirror<QSizeF, &AppState::viewSize> {
public:
    using AppStateMirror::AppStateMirror;
};

class Init final : public AppStateMirror<bool, &AppState::isInit> {
public:
    using AppStateMirror::AppStateMirror;
};

class CurrentPageLabel final : public AppStateMirror<PageLabel, &AppState::pageLabel> {
public:
    using AppStateMirror::AppStateMirror;
};

class CheckIpNum final : public AppStateMirror<int, &AppState::checkIpNum> {
public:
    using AppStateMirror::AppStateMirror;
    // Counts only while public-IP look-ups are allowed.
    void add() {
        if (container().canFetchIp())
            set(value() + 1);
    }
};

class BackBlock final : public AppStateMirror<bool, &AppState::backBlock> {
public:
    using AppStateMirror::AppStateMirror;
};

class Loading final : public AppStateMirror<bool, &AppState::loading> {
public:
    using AppStateMirror::AppStateMirror;
};

class Version final : public AppStateMirror<int, &AppState::version> {
public:
    using AppStateMirror::AppStateMirror;
};

class Groups final : public AppStateMirror<QList<Group>, &AppState::groups> {
public:
    using AppStateMirror::AppStateMirror;
};

class DelayDataSource final : public AppStateMirror<DelayMap, &AppState::delayMap> {
public:
    using AppStateMirror::AppStateMirror;
    // Records one result; the same value again changes nothing.
    void setDelay(const Delay& delay);
};

extern const Provider<RealTunEnable> realTunEnableProvider;
extern const Provider<Logs> logsProvider;
extern const Provider<Requests> requestsProvider;
extern const Provider<Providers> providersProvider;
extern const Provider<SystemBrightness> systemBrightnessProvider;
extern const Provider<Traffics> trafficsProvider;
extern const Provider<TotalTraffic> totalTrafficProvider;
extern const Provider<LocalIp> localIpProvider;
extern const Provider<RunTime> runTimeProvider;
extern const Provider<ViewSize> viewSizeProvider;
extern const Provider<Init> initProvider;
extern const Provider<CurrentPageLabel> currentPageLabelProvider;
extern const Provider<CheckIpNum> checkIpNumProvider;
extern const Provider<BackBlock> backBlockProvider;
extern const Provider<Loading> loadingProvider;
extern const Provider<Version> versionProvider;
extern const Provider<Groups> groupsProvider; // kept alive
extern const Provider<DelayDataSource> delayDataSourceProvider;

// The width of the view; its class (at most 600 mobile, at most 840 laptop,
// anything else, NaN included, desktop); whether that class is mobile.
extern const Provider<Computed<double>> viewWidthProvider;
extern const Provider<Computed<ViewMode>> viewModeProvider;
extern const Provider<Computed<bool>> isMobileViewProvider;

} // namespace nuvora
