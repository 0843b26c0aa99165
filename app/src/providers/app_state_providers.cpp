/*
 * Carries out the two mirror updates that need a search first, and defines the provider objects
 * the rest of the program reads. Both updates take one path: look at value(), return early if
 * nothing would change, otherwise edit a copy and hand it to set(), from where the mirror's
 * self-listener writes the field back into the application-state record. The last three providers
 * form a chain computed from the view size: the width, its class, and whether that class is
 * mobile.
 */
#include "providers/app_state_providers.h"

namespace nuvora {

void Providers::setProvider(const std::optional<ExternalProvider>& provider) {
    // Comes first because the search below dereferences the optional.
    if (!provider)
        return;
    const QList<ExternalProvider>& current = value();
    // Matches by name alone and stops at the first hit: with entries A, B, B an update for B
    // replaces index 1 and leaves index 2 as it was.
    const auto found = std::find_if(current.begin(), current.end(),
                                    [&](const ExternalProvider& p) { return p.name == provider->name; });
    if (found == current.end())
        return;
    QList<ExternalProvider> next(current.begin(), current.end()); // a new collection, not a shared copy
    // The iterator belongs to the old list, so it serves only as a distance; the copy has the same
    // order, so the same index names the same entry.
    next[found - current.begin()] = *provider;
    set(std::move(next));
}

void DelayDataSource::setDelay(const Delay& delay) {
    const DelayMap& current = value();
    // Stays empty when either the URL or the name has no entry yet, and an empty optional equals
    // no number, so a first result is stored even if it is 0.
    std::optional<int> known;
    if (const auto url = current.find(delay.url); url != current.end())
        if (const auto name = url->find(delay.name); name != url->end())
            known = *name;
    if (known == delay.value)
        return;
    // Only the copy is edited. The two subscripts create the inner map and the entry when they are
    // missing, and results under other URLs or names are carried over.
    DelayMap next = current;
    next[delay.url][delay.name] = delay.value;
    set(std::move(next));
}

// A released mirror loses nothing: its value was written back to the record, and the next build
// starts from that field.
const Provider<RealTunEnable> realTunEnableProvider(QStringLiteral("realTunEnableProvider"),
                                                    Lifetime::autoDispose, &makeNotifier<RealTunEnable>);
const Provider<Logs> logsProvider(QStringLiteral("logsProvider"), Lifetime::autoDispose, &makeNotifier<Logs>);
const Provider<Requests> requestsProvider(QStringLiteral("requestsProvider"), Lifetime::autoDispose,
                                          &makeNotifier<Requests>);
const Provider<Providers> providersProvider(QStringLiteral("providersProvider"), Lifetime::autoDispose,
                                            &makeNotifier<Providers>);
const Provider<SystemBrightness> systemBrightnessProvider(QStringLiteral("systemBrightnessProvider"),
                                                          Lifetime::autoDispose,
                                                          &makeNotifier<SystemBrightness>);
const Provider<Traffics> trafficsProvider(QStringLiteral("trafficsProvider"), Lifetime::autoDispose,
                                          &makeNotifier<Traffics>);
const Provider<TotalTraffic> totalTrafficProvider(QStringLiteral("totalTrafficProvider"),
                                                  Lifetime::autoDispose, &makeNotifier<TotalTraffic>);
const Provider<LocalIp> localIpProvider(QStringLiteral("localIpProvider"), Lifetime::autoDispose,
                                        &makeNotifier<LocalIp>);
const Provider<RunTime> runTimeProvider(QStringLiteral("runTimeProvider"), Lifetime::autoDispose,
                                        &makeNotifier<RunTime>);
const Provider<ViewSize> viewSizeProvider(QStringLiteral("viewSizeProvider"), Lifetime::autoDispose,
                                          &makeNotifier<ViewSize>);
const Provider<Init> initProvider(QStringLiteral("initProvider"), Lifetime::autoDispose, &makeNotifier<Init>);
const Provider<CurrentPageLabel> currentPageLabelProvider(QStringLiteral("currentPageLabelProvider"),
                                                          Lifetime::autoDispose,
                                                          &makeNotifier<CurrentPageLabel>);
const Provider<CheckIpNum> checkIpNumProvider(QStringLiteral("checkIpNumProvider"), Lifetime::autoDispose,
                                              &makeNotifier<CheckIpNum>);
const Provider<BackBlock> backBlockProvider(QStringLiteral("backBlockProvider"), Lifetime::autoDispose,
                                            &makeNotifier<BackBlock>);
const Provider<Loading> loadingProvider(QStringLiteral("loadingProvider"), Lifetime::autoDispose,
                                        &makeNotifier<Loading>);
const Provider<Version> versionProvider(QStringLiteral("versionProvider"), Lifetime::autoDispose,
                                        &makeNotifier<Version>);
const Provider<Groups> groupsProvider(QStringLiteral("groupsProvider"), Lifetime::keepAlive,
                                      &makeNotifier<Groups>);
const Provider<DelayDataSource> delayDataSourceProvider(QStringLiteral("delayDataSourceProvider"),
                                                        Lifetime::autoDispose,
                                                        &makeNotifier<DelayDataSource>);

// A change of height alone, say 800x600 to 800x700, computes 800 again, so the view class is not
// worked out anew.
const Provider<Computed<double>> viewWidthProvider = computedProvider<double>(
    QStringLiteral("viewWidthProvider"), [](Ref& ref) { return ref.watch(viewSizeProvider).width(); });
// Going from 610 to 800 stays within laptop, so nodes reading the class see no new version.
const Provider<Computed<ViewMode>> viewModeProvider = computedProvider<ViewMode>(
    QStringLiteral("viewModeProvider"), [](Ref& ref) { return viewModeOf(ref.watch(viewWidthProvider)); });
const Provider<Computed<bool>> isMobileViewProvider =
    computedProvider<bool>(QStringLiteral("isMobileViewProvider"),
                           [](Ref& ref) { return ref.watch(viewModeProvider) == ViewMode::mobile; });

} // namespace nuvora
