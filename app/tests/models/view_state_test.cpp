/*
 * Checks how the view state records behave as values: equality and hashing, text form, freshly
 * made notices, and collections shared between copies. The equality checks form a table of named
 * closures, built by same and differ and run by a single loop, so records of unrelated types can
 * sit in one vector. Small builders supply groups, nodes and a tray state, and build new objects
 * on each call, so two sides can be equal by content without being the same object. The text
 * checks compare against exact strings, and the copy checks ask the collections themselves whether
 * they still share storage.
 */
#include "models/clash_config.h"
#include "models/view_state.h"

#include <gtest/gtest.h>

#include <QUuid>

#include <functional>

using namespace nuvora;

namespace {

// The compared records have different types, so a row keeps just a name for the failure trace and
// a closure with the typed pair inside it.
struct EqualityCase {
    std::string name;
    std::function<void()> check;
};

// `a` and `b` must be equal (and hash alike) or differ, as `equal` says.
template <typename T>
EqualityCase same(std::string name, T a, T b, bool equal = true) {
    // Captures by copy, because a and b are parameters that are gone by the time the loop in the
    // test calls check.
    return {name, [=] {
                // Comparing the result of == with the flag lets one line serve both outcomes. Both
                // text forms are printed on a mismatch; for records that hide secrets the two
                // lines can look the same although the values differ.
                EXPECT_EQ(a == b, equal) << toText(a).toStdString() << "\n" << toText(b).toStdString();
                if (equal) {
                    // Hashes are compared for equal pairs alone, since unequal values may legally
                    // collide.
                    EXPECT_EQ(hashOf(a), hashOf(b));
                }
            }};
}
template <typename T>
EqualityCase differ(std::string name, T a, T b) {
    return same(std::move(name), std::move(a), std::move(b), false);
}

// Current profile id, current script, DNS override: the tuple of the setup check.
using NeedSetup = VM3<std::optional<QString>, std::optional<QString>, std::optional<Dns>>;

// The single proxy is fixed, so two groups made here differ by name and hidden flag and nothing
// else.
Group group(QString name, bool hidden = false) {
    Group g;
    g.name = std::move(name);
    g.hidden = hidden;
    g.all = {Proxy{"a", "Shadowsocks", std::nullopt}};
    return g;
}

// The name follows from the id, node(1) being "Tokyo 1", so two nodes with the same id differ at
// most in isCollect.
Node node(int id, bool collected = false) {
    Node n;
    n.id = id;
    n.name = "Tokyo " + QString::number(id);
    n.isCollect = collected;
    return n;
}

// Builds new containers on each call, so comparing tray() with tray() has to look at the contents.
TrayState tray() {
    TrayState t;
    t.port = 7890;
    t.isStart = true;
    t.locale = "en";
    t.groups = {group("Proxy"), group("Auto")};
    t.selectedMap = {{"Proxy", "a"}, {"Auto", "b"}};
    return t;
}

} // namespace

TEST(ViewStateTest, ValueEquality) {
    // Made once, up here, because a row that expects equality needs copies of one object. Wrapping
    // the same lambda again inside a row would give a value that compares different.
    const SearchCallback onSearch([](const QString&) {});
    const ExitCallback onExit([] {});
    const Identified<IpInfo> ip(IpInfo{"203.0.113.7", "JP"});
    // Two distinct objects whose addresses stand for actions in the app bar rows; they must
    // outlive the table that points to them.
    QObject button, other;

    TrayState otherChoice = tray();
    // This and the variants below change one field of a base value, so a differ row fails if the
    // comparison leaves that field out or does not reach into nested records.
    otherChoice.selectedMap["Auto"] = "a";
    TrayState hiddenGroup = tray();
    hiddenGroup.groups[1].hidden = true;
    VpnState allowed;
    allowed.vpnProps.accessControl.acceptList = {"org.example.browser"};
    SearchState collected{"tok", {node(1)}, {}};
    SearchState collectedLater{"tok", {node(1, true)}, {}};
    Dns dns;
    Dns otherDns = dns;
    // Flipping the default, rather than assigning a constant, keeps the two settings different
    // whatever the default of enable is.
    otherDns.enable = !dns.enable;

    // Order counts in the domain and card lists, so swapping two elements is a difference. 0.0 and
    // -0.0 compare equal although their bits differ, so that row also requires the hash to bring
    // them together. An optional holding an empty string is not the same as one holding nothing.
    const std::vector<EqualityCase> cases = {
        same("bypass domains in other list objects",
             ProxyState{true, true, {"localhost", "*.lan"}, 7890},
             ProxyState{true, true, {"localhost", "*.lan"}, 7890}),
        differ("bypass domains in another order",
               ProxyState{true, true, {"localhost", "*.lan"}, 7890},
               ProxyState{true, true, {"*.lan", "localhost"}, 7890}),
        same("tray states built apart", tray(), tray()),
        differ("another selection", tray(), otherChoice),
        differ("a group hidden", tray(), hiddenGroup),
        same("groups states built apart", GroupsState{{group("Proxy")}}, GroupsState{{group("Proxy")}}),
        differ("a group more", GroupsState{{group("Proxy")}}, GroupsState{{group("Proxy"), group("Auto")}}),
        differ("dashboard cards in another order",
               DashboardState{{DashboardWidget::networkSpeed, DashboardWidget::tunButton}, 800},
               DashboardState{{DashboardWidget::tunButton, DashboardWidget::networkSpeed}, 800}),
        same("dashboard width zero either sign", DashboardState{{}, 0.0}, DashboardState{{}, -0.0}),
        differ("an application allowed through the VPN", VpnState{}, allowed),
        differ("a node collected", collected, collectedLater),
        same("pairs", VM2<double, double>{800, 1}, VM2<double, double>{800, 1}),
        differ("pairs", VM2<int, bool>{3, true}, VM2<int, bool>{3, false}),
        same("triples with nested records",
             NeedSetup{"1", std::nullopt, dns},
             NeedSetup{"1", std::nullopt, dns}),
        differ("triples: DNS none or set",
               NeedSetup{"1", std::nullopt, dns},
               NeedSetup{"1", std::nullopt, std::nullopt}),
        differ("triples: DNS settings",
               NeedSetup{"1", std::nullopt, dns},
               NeedSetup{"1", std::nullopt, otherDns}),
        // Identity tokens: copies are the same value; a new token is a change.
        same("the same search callback", AppBarSearchState{onSearch, ""}, AppBarSearchState{onSearch, ""}),
        differ("another callback object, same query",
               AppBarSearchState{onSearch, "x"},
               AppBarSearchState{SearchCallback([](const QString&) {}), "x"}),
        differ("search closed or just opened",
               AppBarSearchState{onSearch, std::nullopt},
               AppBarSearchState{onSearch, ""}),
        same("the same detection result", NetworkDetectionState{false, ip}, NetworkDetectionState{false, ip}),
        differ("a new detection of the same address",
               NetworkDetectionState{false, ip},
               NetworkDetectionState{false, Identified<IpInfo>(*ip)}),
        differ(
            "a result or none", NetworkDetectionState{false, ip}, NetworkDetectionState{false, std::nullopt}),
        same("the same action objects",
             AppBarState{{&button}, AppBarSearchState{onSearch, ""}, std::nullopt},
             AppBarState{{&button}, AppBarSearchState{onSearch, ""}, std::nullopt}),
        differ("other action objects",
               AppBarState{{&button}, std::nullopt, std::nullopt},
               AppBarState{{&other}, std::nullopt, std::nullopt}),
        differ("edit mode",
               AppBarState{{}, std::nullopt, std::nullopt},
               AppBarState{{}, std::nullopt, AppBarEditState{0, onExit}}),
        // Secrets are hidden in the text form only, never in equality.
        differ("a password",
               SignInputState{"a@example.com", "", "one", "", "", ""},
               SignInputState{"a@example.com", "", "two", "", "", ""}),
        differ("a code",
               ResetCancelState{"a@example.com", "", "pw", "123456"},
               ResetCancelState{"a@example.com", "", "pw", "654321"}),
    };
    for (const auto& c : cases) {
        // The expectations sit on the same lines for all rows, so without this trace a failure
        // would not tell which row it came from.
        SCOPED_TRACE(c.name);
        c.check();
    }
}

TEST(ViewStateTest, TextForms) {
    // Built from the constant itself, by pointer and length, so the expected strings follow if the
    // marker changes.
    const QString hidden = QString::fromLatin1(kRedactedText.data(), qsizetype(kRedactedText.size()));
    // Doubles keep a decimal, 800 giving "800.0"; an empty optional prints null, while an empty
    // string prints nothing after its colon. The empty sign-in form shows the marker for blank
    // secrets too, so the text does not tell whether one was entered.
    const struct {
        const char* name;
        QString text;
        QString expected;
    } cases[] = {
        {"pair", toText(VM2<double, double>{800, 1.5}), "VM2<double, double>(a: 800.0, b: 1.5)"},
        {"triple",
         toText(NeedSetup{"1", std::nullopt, std::nullopt}),
         "VM3<std::optional<QString>, std::optional<QString>, std::optional<Dns>>(a: 1, b: null, c: null)"},
        {"empty search",
         toText(SearchState{}),
         "SearchState(query: , searchAllNodes: [], searchCollectedNodes: [])"},
        {"proxy state",
         toText(ProxyState{true, false, {"localhost"}, 7890}),
         "ProxyState(isStart: true, systemProxy: false, bassDomain: [localhost], port: 7890)"},
        {"detection",
         toText(NetworkDetectionState{false, Identified<IpInfo>(IpInfo{"203.0.113.7", "JP"})}),
         "NetworkDetectionState(isLoading: false, ipInfo: " + toText(IpInfo{"203.0.113.7", "JP"}) + ")"},
        {"sign-in form",
         toText(SignInputState{"a@example.com", "+81 90", "hunter2", "hunter3", "123456", "654321"}),
         "SignInputState(email: a@example.com, phone: +81 90, emailPassword: " + hidden +
             ", phonePassword: " + hidden + ", emailCode: " + hidden + ", phoneCode: " + hidden + ")"},
        {"reset form",
         toText(ResetCancelState{"a@example.com", "", "hunter2", "123456"}),
         "ResetCancelState(email: a@example.com, phone: , password: " + hidden + ", code: " + hidden + ")"},
        {"empty sign-in form",
         toText(SignInputState{}),
         "SignInputState(email: , phone: , emailPassword: " + hidden + ", phonePassword: " + hidden +
             ", emailCode: " + hidden + ", phoneCode: " + hidden + ")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text.toStdString(), c.expected.toStdString()) << c.name;
}

// Both notices get the same text, so the inequality has to come from something made per call.
TEST(ViewStateTest, NoticesAreFreshAndLastThreeSeconds) {
    const CommonMessage first = CommonMessage::create("Saved");
    const CommonMessage second = CommonMessage::create("Saved");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.text, "Saved");
    EXPECT_EQ(first.duration, std::chrono::seconds(3));
    // QUuid turns malformed text into the null id, which makes the isNull check below a check of
    // the format as well.
    const QUuid id(first.id);
    EXPECT_FALSE(id.isNull()) << first.id.toStdString();
    EXPECT_EQ(id.version(), QUuid::Random);
    // QUuid parses ids with or without braces, so the unbraced form needs its own check.
    EXPECT_FALSE(first.id.startsWith(u'{'));
}

TEST(ViewStateTest, CopiesShareTheirCollections) {
    const SearchState original{"tok", {node(1), node(2)}, {node(2, true)}};
    SearchState copy = original;
    copy.query = "toky";
    // Only query was assigned, so both lists must still share storage with the original; a deep
    // copy would fail here.
    EXPECT_TRUE(copy.searchAllNodes.isSharedWith(original.searchAllNodes));
    EXPECT_TRUE(copy.searchCollectedNodes.isSharedWith(original.searchCollectedNodes));
    // Writing through the copy's index must detach its list first, or the node in the original
    // would change too.
    copy.searchAllNodes[0].isCollect = true;
    EXPECT_FALSE(original.searchAllNodes[0].isCollect);

    // Both are const, so looking at their collections cannot detach them and spoil the check.
    const TrayState t = tray();
    const TrayState u = t;
    EXPECT_TRUE(u.groups.isSharedWith(t.groups));
    EXPECT_TRUE(u.selectedMap.isSharedWith(t.selectedMap));
}
