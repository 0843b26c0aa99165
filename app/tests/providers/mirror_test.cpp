// The record mirrors over a real global state.
#include "fixture.h"
#include "providers/app_state_providers.h"
#include "providers/derived_providers.h"
#include "providers/settings_providers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nuvora {
namespace {

using test::ProvidersFixture;
using test::Told;

// Checks the mirrors, nodes that each hold one part of the app state or the config and write it
// back to that record when set. The tests change a mirror and then read the record, or write the
// record directly through StateMirrorAccess to make the two differ on purpose. A listener placed
// on a mirror is called during the assignment, so its count can be checked at once. Listeners of
// derived values need settle() first.
class MirrorTest : public testing::Test, protected ProvidersFixture {
protected:
    void SetUp() override {
        StateMirrorAccess::writeAppState(state, AppState::initial(10, Brightness::light));
    }
};

Profile profile(const QString& id, std::optional<QString> label = std::nullopt) {
    Profile p = Profile::normal({.id = id});
    p.label = std::move(label);
    return p;
}

TEST_F(MirrorTest, TheRecordHoldsTheValueBeforeAnyListenerHears) {
    auto tun = container.hold(realTunEnableProvider);
    auto state_ = &state;
    // Starts without a value, so a listener that was never called can be told apart from one that
    // saw false.
    std::optional<bool> seenInRecord;
    // Looks at the record and not at its own argument: it sees true only if the mirror wrote the
    // record before calling its listeners.
    Subscription s =
        tun->listen([&](const bool*, const bool&) { seenInRecord = state_->appState().realTunEnable; });
    auto sum = container.hold(autoSetSystemDnsStateProvider);
    // The derived value needs a run time as well as the tun. Setting it first leaves the tun as
    // the one condition still open.
    container.hold(runTimeProvider)->set(1);
    tun->set(true);
    EXPECT_EQ(seenInRecord, true);
    EXPECT_TRUE(sum->value().a); // a derived value read at once sees it
}

TEST_F(MirrorTest, AnEqualValueIsWrittenBackButNobodyIsTold) {
    auto network = container.hold(networkSettingProvider);
    Told<NetworkProps> told;
    Subscription s = network->listen(told.listener());
    // The record drifted behind the mirror's back: an equal assignment puts
    // the mirror's value back into it.
    Config drifted = state.config();
    drifted.networkProps.systemProxy = !network->value().systemProxy;
    StateMirrorAccess::writeConfig(state, drifted);
    // The value equals what the mirror already holds, so no listener is called. The write to the
    // record must happen all the same, or the flipped flag would stay there.
    network->set(network->value());
    EXPECT_EQ(state.config().networkProps, network->value());
    EXPECT_TRUE(told.values.empty());
}

TEST_F(MirrorTest, TwoMirrorsOfOneRecordBothKeepTheirField) {
    auto network = container.hold(networkSettingProvider);
    auto patch = container.hold(patchClashConfigProvider);
    network->updateState([](NetworkProps n) {
        n.systemProxy = false;
        return n;
    });
    // Changes another field of the same config. If this mirror wrote back a whole config taken
    // before the first change, systemProxy would return to its old value.
    patch->updateState([](ClashConfig c) {
        c.mode = Mode::global;
        return c;
    });
    EXPECT_FALSE(state.config().networkProps.systemProxy);
    EXPECT_EQ(state.config().patchClashConfig.mode, Mode::global);
    EXPECT_EQ(state.config().networkProps.bypassDomain, defaultBypassDomain()); // the rest untouched
}

TEST_F(MirrorTest, AReleasedMirrorComesBackWithTheLastValue) {
    // The node is held just for this statement. Its release follows at the end of it, and the
    // record is then the one place that keeps the page.
    container.hold(currentPageLabelProvider)->set(PageLabel::profiles);
    EXPECT_FALSE(container.contains(currentPageLabelProvider));
    // Builds the mirror again, and it takes its starting value from the record.
    EXPECT_EQ(container.read(currentPageLabelProvider), PageLabel::profiles);
}

TEST_F(MirrorTest, GroupsOutliveTheirWatchers) {
    Group group;
    group.name = QStringLiteral("Proxy");
    {
        Told<GroupsState> told;
        // The subscription ends with this block and the derived value goes with it, while the
        // groups mirror has to stay in the container.
        Subscription s = container.listen(currentGroupsStateProvider, told.listener());
        container.hold(groupsProvider)->set({group});
    }
    EXPECT_FALSE(container.contains(currentGroupsStateProvider));
    EXPECT_TRUE(container.contains(groupsProvider));
    // Behind its back the record changes; the kept mirror still holds its list.
    AppState other = state.appState();
    other.groups.clear();
    // Separates the two possible sources: a mirror built anew would read the emptied record, so
    // getting the group back shows that the same node is still there.
    StateMirrorAccess::writeAppState(state, other);
    EXPECT_EQ(container.read(groupsProvider), QList<Group>({group}));
}

TEST_F(MirrorTest, BoundedAppendSharesOneStoreWithTheRecord) {
    auto logs = container.hold(logsProvider);
    int told = 0;
    Subscription s = logs->listen([&](const auto*, const auto&) { ++told; });
    // Copied before the first append. It shares the store with the mirror's list, so its size
    // follows the lines added later.
    const FixedList<Log> first = logs->value();
    for (int i = 0; i < 1001; ++i)
        logs->addLog(Log::app(QString::number(i)));
    EXPECT_EQ(told, 1001);
    EXPECT_EQ(logs->value().size(), 1000u);
    EXPECT_EQ(logs->value()[0].payload, u"1"); // the oldest dropped
    EXPECT_EQ(state.appState().logs, logs->value());
    EXPECT_EQ(first.size(), 1000u); // one store under every list object: nothing copied

    // A line appended in place is in the record at once and tells nobody.
    logs->value().copyWith().add(Log::app(QStringLiteral("in place")));
    EXPECT_EQ(state.appState().logs[999].payload, u"in place");
    EXPECT_EQ(told, 1001);

    // A new empty list (after a change of profile) starts a new store of its own size.
    logs->set(FixedList<Log>(500));
    EXPECT_EQ(first.size(), 1000u);
    for (int i = 0; i < 501; ++i)
        logs->addLog(Log::app(QString::number(i)));
    EXPECT_EQ(state.appState().logs.size(), 500u);
}

TEST_F(MirrorTest, ClearingTrafficsEmptiesTheSharedStore) {
    auto traffics = container.hold(trafficsProvider);
    traffics->addTraffic(Traffic(1, 2));
    // Shares the store with the mirror's list, so it shows whether clear() empties that store or
    // only swaps in another.
    const FixedList<Traffic> before = traffics->value();
    int told = 0;
    Subscription s = traffics->listen([&](const auto*, const auto&) { ++told; });
    traffics->clear();
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(state.appState().traffics.empty());
    EXPECT_TRUE(before.empty());
    // Fixed lists compare by which list object they are and not by content. Both are empty here,
    // yet clear() left the mirror with a new object, which is also why the listener was told.
    EXPECT_FALSE(before == traffics->value());
}

TEST_F(MirrorTest, SetProviderReplacesOnlyAListedName) {
    ExternalProvider listed;
    listed.name = QStringLiteral("geo");
    auto providers = container.hold(providersProvider);
    providers->set({listed});
    int told = 0;
    Subscription s = providers->listen([&](const auto*, const auto&) { ++told; });

    ExternalProvider unknown;
    unknown.name = QStringLiteral("other");
    // A name that is not in the list is not added, and a missing provider is ignored. Neither
    // assigns a list, so nobody is told.
    providers->setProvider(unknown);
    providers->setProvider(std::nullopt);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(state.appState().providers.size(), 1);

    // Keeps the name, by which the entry is found, and differs in the count.
    ExternalProvider updated = listed;
    updated.count = 7;
    providers->setProvider(updated);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(state.appState().providers, QList<ExternalProvider>({updated}));
}

TEST_F(MirrorTest, SetDelayRecordsOnlyNewValues) {
    auto delays = container.hold(delayDataSourceProvider);
    int told = 0;
    Subscription s = delays->listen([&](const auto*, const auto&) { ++told; });
    const QString url = QStringLiteral("https://t.test/204");
    delays->setDelay(Delay{QStringLiteral("a"), url, 120});
    // The same delay for the same url and name is already recorded, so this call tells nobody.
    delays->setDelay(Delay{QStringLiteral("a"), url, 120});
    // No delay for a pair that has none yet changes nothing: the map does not even gain an entry
    // for this url.
    delays->setDelay(Delay{QStringLiteral("b"), QStringLiteral("https://never.test"), std::nullopt});
    EXPECT_EQ(told, 1);
    EXPECT_EQ(state.appState().delayMap, (DelayMap{{url, {{QStringLiteral("a"), 120}}}}));
}

TEST_F(MirrorTest, CheckIpCountsOnlyWhileLookUpsAreAllowed) {
    auto num = container.hold(checkIpNumProvider);
    // The gate refuses at first, so this call is dropped and not made up for later: the count is 1
    // after the second call, not 2.
    num->add();
    EXPECT_EQ(state.appState().checkIpNum, 0);
    canFetchIp = true;
    num->add();
    EXPECT_EQ(state.appState().checkIpNum, 1);
}

TEST_F(MirrorTest, WidthClasses) {
    // The upper bounds belong to the narrower class: 600 is still mobile and 840 still laptop. NaN
    // compares false with every bound and ends up as desktop.
    const struct {
        double width;
        ViewMode mode;
    } cases[] = {{0, ViewMode::mobile},      {600, ViewMode::mobile},
                 {600.5, ViewMode::laptop},  {840, ViewMode::laptop},
                 {840.5, ViewMode::desktop}, {std::numeric_limits<double>::quiet_NaN(), ViewMode::desktop}};
    auto size = container.hold(viewSizeProvider);
    auto mode = container.hold(viewModeProvider);
    auto mobile = container.hold(isMobileViewProvider);
    for (const auto& c : cases) {
        size->set(QSizeF(c.width, 500));
        EXPECT_EQ(mode->value(), c.mode) << c.width;
        EXPECT_EQ(mobile->value(), c.mode == ViewMode::mobile) << c.width;
        // The record works out the class from its own size, and its answer must match that of the
        // derived value.
        EXPECT_EQ(state.appState().viewMode(), c.mode) << c.width;
    }
}

TEST_F(MirrorTest, ProfileLabelRule) {
    // A label used by another profile gets the first free counter: with A and A(1) taken, a new A
    // becomes A(2). A profile's own older version does not count as taken. Without a label the id
    // is checked instead: it stays unset while no other profile has that id as its label, and
    // otherwise becomes 2(1).
    const struct {
        const char* name;
        QList<Profile> before;
        Profile added;
        std::optional<QString> stored;
    } cases[] = {
        {"free label kept", {profile("1", "Home")}, profile("2", "Work"), "Work"},
        {"taken label counts up", {profile("1", "Work")}, profile("2", "Work"), "Work(1)"},
        {"counter skips taken ones", {profile("1", "A"), profile("2", "A(1)")}, profile("3", "A"), "A(2)"},
        {"own older version keeps it",
         {profile("1", "Work"), profile("2", "Other")},
         profile("1", "Work"),
         "Work"},
        {"no label, free id stays none", {profile("1", "Home")}, profile("2"), std::nullopt},
        {"no label, id used as a label", {profile("1", "2")}, profile("2"), "2(1)"},
    };
    auto profiles = container.hold(profilesProvider);
    for (const auto& c : cases) {
        // Replaces the whole list, so no row sees the profiles of the row before it.
        profiles->set(c.before);
        profiles->setProfile(c.added);
        const std::optional<Profile> stored = getProfile(state.config().profiles, c.added.id);
        ASSERT_TRUE(stored) << c.name;
        EXPECT_EQ(stored->label, c.stored) << c.name;
    }
    // Replacing keeps the order; adding appends.
    profiles->set({profile("1", "A"), profile("2", "B")});
    profiles->setProfile(profile("1", "C"));
    profiles->setProfile(profile("3", "D"));
    QStringList labels;
    for (const Profile& p : state.config().profiles)
        labels << p.label.value_or(QString());
    EXPECT_EQ(labels, QStringList({"C", "B", "D"}));
}

TEST_F(MirrorTest, DeletingAnUnknownIdIsANewListButTheCurrentProfileStays) {
    auto profiles = container.hold(profilesProvider);
    profiles->set({profile("1", "A")});
    container.hold(currentProfileIdProvider)->set(QStringLiteral("1"));
    int listTold = 0;
    Subscription a = profiles->listen([&](const auto*, const auto&) { ++listTold; });
    Told<std::optional<Profile>> current;
    Subscription b = container.listen(currentProfileProvider, current.listener());
    // No profile has this id, but the mirror still assigns a list, and a list counts as changed on
    // every assignment. The current profile comes out equal, so its listener stays silent.
    profiles->deleteProfileById(QStringLiteral("9"));
    settle();
    EXPECT_EQ(listTold, 1);
    EXPECT_TRUE(current.values.empty());
    // The current id now matches no profile, so the listener is told exactly one value: none.
    profiles->deleteProfileById(QStringLiteral("1"));
    settle();
    EXPECT_TRUE(state.config().profiles.isEmpty());
    EXPECT_EQ(current.values, std::vector<std::optional<Profile>>({std::nullopt}));
}

} // namespace
} // namespace nuvora
