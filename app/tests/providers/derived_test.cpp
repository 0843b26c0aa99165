// The derived values over the real mirrors and global state.
#include "fixture.h"
#include "providers/derived_providers.h"

#include <gtest/gtest.h>

namespace nuvora {
namespace {

using test::ProvidersFixture;
using test::Told;

// Changes the inputs of derived values through the container and checks what those values become
// and whom they tell. The fixture gives each test its own global state and container, and SetUp
// writes the first app state before a provider is held. A test then either reads a held node right
// after a change, which recomputes it on the spot, or subscribes and calls settle() so that the
// queued flush reaches the listener. Nodes are held in local variables for as long as the test
// needs the same instance.
class DerivedTest : public testing::Test, protected ProvidersFixture {
protected:
    void SetUp() override {
        StateMirrorAccess::writeAppState(state, AppState::initial(10, Brightness::light));
    }

    template <typename P, typename F>
    void update(const P& provider, F change) {
        // The hold lasts for this call alone. If nobody else holds the mirror it may be released
        // on return, and the change then lives on in the record it wrote.
        auto node = container.hold(provider);
        // A copy, so the node keeps its old value until set() compares the two. Editing the node's
        // value in place would leave set() with nothing new to see.
        auto next = node->value();
        change(next);
        node->set(next);
    }
};

// hidden has three states, and no value is not the same as false: the rule mode case below depends
// on the difference.
Group group(const char* name, std::optional<bool> hidden) {
    Group g;
    g.name = QString::fromUtf8(name);
    g.hidden = hidden;
    return g;
}

QStringList names(const QList<Group>& groups) {
    QStringList out;
    for (const Group& g : groups)
        out << g.name;
    return out;
}

TEST_F(DerivedTest, CurrentGroupsByMode) {
    // Rule mode shows just the groups whose hidden is exactly false, so Auto, which has no value,
    // is dropped along with Hidden. GLOBAL is left out there although its hidden is false. Global
    // mode shows all four in their order, hidden or not, and direct mode shows none.
    const struct {
        Mode mode;
        QStringList shown;
    } cases[] = {
        {Mode::rule, {"Proxy"}}, {Mode::global, {"GLOBAL", "Proxy", "Auto", "Hidden"}}, {Mode::direct, {}}};
    auto groups = container.hold(groupsProvider);
    groups->set(
        {group("GLOBAL", false), group("Proxy", false), group("Auto", std::nullopt), group("Hidden", true)});
    auto current = container.hold(currentGroupsStateProvider);
    // The same held node serves all the rows without settle(), because reading a computed value
    // after a change brings it up to date.
    for (const auto& c : cases) {
        update(patchClashConfigProvider, [&](ClashConfig& p) { p.mode = c.mode; });
        EXPECT_EQ(names(current->value().value), c.shown) << int(c.mode);
    }
}

TEST_F(DerivedTest, TrayStateIsToldOnceWhenThePatchChangesItAlongTwoPaths) {
    container.hold(groupsProvider)->set({group("GLOBAL", false), group("Proxy", false)});
    // Declared before the subscription, so it is destroyed after it: the listener keeps a pointer
    // to this object.
    Told<TrayState> told;
    Subscription s = container.listen(trayStateProvider, told.listener());
    // The mode reaches the tray state twice, as its own field and through the groups it shows.
    // Both updates run before settle(), so one flush has to deliver mode, port and groups
    // together.
    update(patchClashConfigProvider, [](ClashConfig& p) { p.mode = Mode::global; });
    update(patchClashConfigProvider, [](ClashConfig& p) { p.mixedPort = 7999; });
    settle();
    // Stops the test here on a wrong count, since the next lines index the first element.
    ASSERT_EQ(told.values.size(), 1u);
    EXPECT_EQ(told.values[0].mode, Mode::global);
    EXPECT_EQ(told.values[0].port, 7999);
    EXPECT_EQ(names(told.values[0].groups), QStringList({"GLOBAL", "Proxy"}));
}

TEST_F(DerivedTest, CoreStateProfileNameAndSelectedMap) {
    Profile unlabelled = Profile::normal({.id = QStringLiteral("p1")});
    unlabelled.selectedMap = {{QStringLiteral("Proxy"), QStringLiteral("HK")}};
    Profile emptyLabel = Profile::normal({.id = QStringLiteral("p2")});
    // A label that is present but empty, unlike p1, which has no label. The name falls back to the
    // id when there is no label, so p1 reads "p1" while p2 reads "".
    emptyLabel.label = QString();
    Profile labelled = Profile::normal({.id = QStringLiteral("p3")});
    labelled.label = QStringLiteral("Work");
    container.hold(profilesProvider)->set({unlabelled, emptyLabel, labelled});
    // No current id and an id that matches no profile give the same result: an empty name and an
    // empty selected map.
    const struct {
        std::optional<QString> current;
        QString name;
        int selected;
    } cases[] = {
        {std::nullopt, "", 0}, {"missing", "", 0}, {"p1", "p1", 1}, {"p2", "", 0}, {"p3", "Work", 0}};
    auto core = container.hold(coreStateProvider);
    auto selected = container.hold(selectedMapProvider);
    auto proxyName = container.hold(getProxyNameProvider(QStringLiteral("Proxy")));
    EXPECT_EQ(proxyName->name(), u"getProxyNameProvider(Proxy)");
    for (const auto& c : cases) {
        container.hold(currentProfileIdProvider)->set(c.current);
        EXPECT_EQ(core->value().currentProfileName, c.name) << c.current.value_or("none").toStdString();
        EXPECT_TRUE(core->value().bypassDomain.empty());
        EXPECT_EQ(selected->value().size(), c.selected);
        // Just p1 has a selection for the group Proxy, so a row with one selected entry expects HK
        // and the other rows expect no value.
        EXPECT_EQ(proxyName->value(), c.selected ? std::optional<QString>("HK") : std::nullopt);
    }
    // Asking again with an equal key while proxyName is held must return that very node, not a
    // second one.
    EXPECT_EQ(container.hold(getProxyNameProvider(QStringLiteral("Proxy"))).get(), proxyName.get());
}

// Which changes reach a derived value's listeners: a row changes one input
// and says whether the value's listeners hear of it.
TEST_F(DerivedTest, SelectedPartsDecideWhoIsTold) {
    const auto withBypass = [](QList<QString> list) {
        return [list](NetworkProps& n) { n.bypassDomain = list; };
    };
    Told<ProxyState> proxy;
    Told<UpdateParams> params;
    Told<VM3<std::optional<QString>, std::optional<QString>, std::optional<Dns>>> setup;
    Subscription a = container.listen(proxyStateProvider, proxy.listener());
    Subscription b = container.listen(updateParamsProvider, params.listener());
    Subscription c = container.listen(needSetupProvider, setup.listener());
    // These are running totals since the subscriptions began, so each check below includes the
    // tellings of the steps before it.
    const auto counts = [&] {
        return std::tuple(proxy.values.size(), params.values.size(), setup.values.size());
    };

    // A new list object with the same bypass domains: nobody.
    update(networkSettingProvider, withBypass(QList<QString>(state.config().networkProps.bypassDomain)));
    settle();
    EXPECT_EQ(counts(), std::tuple(0u, 0u, 0u));
    // Only the route mode: updateParams recomputes to an equal value.
    update(networkSettingProvider, [](NetworkProps& n) { n.routeMode = RouteMode::bypassPrivate; });
    settle();
    EXPECT_EQ(counts(), std::tuple(0u, 0u, 0u));
    // DNS while the override is off: nobody; the override on, then DNS: needSetup twice.
    update(patchClashConfigProvider, [](ClashConfig& p) { p.dns.enable = !p.dns.enable; });
    settle();
    EXPECT_EQ(counts(), std::tuple(0u, 0u, 0u));
    container.hold(overrideDnsProvider)->set(true);
    // Flushes on its own. Without it the override and the DNS change would reach needSetup in one
    // telling, and the count below would be 1 instead of 2.
    settle();
    update(patchClashConfigProvider, [](ClashConfig& p) { p.dns.preferH3 = !p.dns.preferH3; });
    settle();
    EXPECT_EQ(counts(), std::tuple(0u, 0u, 2u));
    ASSERT_TRUE(setup.values.back().c);
    // The override off: its third member becomes none.
    container.hold(overrideDnsProvider)->set(false);
    settle();
    EXPECT_EQ(setup.values.back().c, std::nullopt);
    // The port reaches proxyState and updateParams; running changes proxyState.
    update(patchClashConfigProvider, [](ClashConfig& p) { p.mixedPort = 7001; });
    container.hold(runTimeProvider)->set(5);
    settle();
    // Port and run time change before one flush, so proxyState is told once with both. needSetup
    // stands at 3 from switching the override off; neither of these two changes adds to it.
    EXPECT_EQ(counts(), std::tuple(1u, 1u, 3u));
    EXPECT_EQ(proxy.values.back().port, 7001);
    EXPECT_TRUE(proxy.values.back().isStart);
}

TEST_F(DerivedTest, SmallTuples) {
    auto brightness = container.hold(currentBrightnessProvider);
    // The system brightness counts in system mode alone: dark stays dark on a light system, and
    // light stays light on a dark one.
    const struct {
        ThemeMode mode;
        Brightness system;
        Brightness shown;
    } themes[] = {{ThemeMode::dark, Brightness::light, Brightness::dark},
                  {ThemeMode::light, Brightness::dark, Brightness::light},
                  {ThemeMode::system, Brightness::dark, Brightness::dark},
                  {ThemeMode::system, Brightness::light, Brightness::light}};
    for (const auto& t : themes) {
        update(themeSettingProvider, [&](ThemeProps& p) { p.themeMode = t.mode; });
        container.hold(systemBrightnessProvider)->set(t.system);
        EXPECT_EQ(brightness->value(), t.shown);
    }

    auto dns = container.hold(autoSetSystemDnsStateProvider);
    // The first member needs both a run time and the real tun: either one missing gives false. The
    // second member is true in all three rows.
    const struct {
        std::optional<qint64> runTime;
        bool realTun;
        bool a;
    } runs[] = {{std::nullopt, true, false}, {1, false, false}, {1, true, true}};
    for (const auto& r : runs) {
        container.hold(runTimeProvider)->set(r.runTime);
        container.hold(realTunEnableProvider)->set(r.realTun);
        EXPECT_EQ(dns->value(), (VM2<bool, bool>{r.a, true}));
    }

    auto layout = container.hold(layoutChangeProvider);
    container.hold(viewSizeProvider)->set(QSizeF(700, 400));
    // The width is taken from the view size; the height of 400 does not show up in the layout
    // value.
    EXPECT_EQ(layout->value().a, 700);
    EXPECT_EQ(layout->value().b, state.config().themeProps.textScale);
}

TEST_F(DerivedTest, CheckIpAsksTheGateWhenComputed) {
    // With the widget on the dashboard, the false expected next can come from the gate alone.
    update(appSettingProvider,
           [](AppSettingProps& a) { a.dashboardWidgets = {DashboardWidget::networkDetection}; });
    auto check = container.hold(checkIpProvider);
    EXPECT_EQ(check->value(), (VM2<int, bool>{0, false}));
    // The gate is a plain callback and not a watched input, so flipping its answer does not mark
    // the computed value as out of date.
    canFetchIp = true;
    EXPECT_EQ(check->value(), (VM2<int, bool>{0, false})); // nothing changed, so not computed again
    // The counter asks the same gate and would stay at 0 if it still refused. Its step to 1 is the
    // change that makes checkIp compute again and see the new answer.
    container.hold(checkIpNumProvider)->add();
    EXPECT_EQ(check->value(), (VM2<int, bool>{1, true}));
    update(appSettingProvider,
           [](AppSettingProps& a) { a.dashboardWidgets = {DashboardWidget::networkSpeed}; });
    // The gate still allows the look-up, but without the widget the second member falls back to
    // false while the count stays.
    EXPECT_EQ(check->value(), (VM2<int, bool>{1, false}));
}

TEST_F(DerivedTest, ConfigStateAssemblesTheThirteenMirrors) {
    auto config = container.hold(configStateProvider);
    EXPECT_EQ(config->value(), state.config());
    update(windowSettingProvider, [](WindowProps& w) { w.top = 12; });
    container.hold(overrideDnsProvider)->set(true);
    EXPECT_EQ(config->value(), state.config());
    // The equality above would also hold if both sides had missed the change, so the new value is
    // checked by itself.
    EXPECT_EQ(config->value().windowProps.top, 12);
}

} // namespace
} // namespace nuvora
