/*
 * Pins the value rules of the AppState record: its starting text, the limits of its bounded lists,
 * the view mode derived from its width, and what counts as a change. Equality has two halves. The
 * bounded lists (logs, requests, traffics) compare by object identity, while the other fields
 * exercised here compare by content. The helpers therefore build records with fresh collections
 * over shared bounded lists, so that a single changed field decides each comparison.
 */
#include "models/app_state.h"

#include <gtest/gtest.h>

#include <functional>

using namespace nuvora;

namespace {

// Both groups get the same two members, a and b, so they differ by name and choice alone. The
// change table later relies on b sitting at index 1.
Group group(QString name, QString now) {
    Group g;
    g.name = std::move(name);
    g.now = std::move(now);
    g.all = {Proxy{"a", "Shadowsocks", std::nullopt}, Proxy{"b", "Trojan", std::nullopt}};
    return g;
}

ExternalProvider provider(QString name) {
    ExternalProvider p;
    p.name = std::move(name);
    p.type = "Proxy";
    p.vehicleType = "HTTP";
    // A fixed time keeps two calls equal; the current time would make separately built records
    // differ.
    p.updateAt = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    return p;
}

// A record with every collection filled, built afresh on each call (new list
// and map objects of equal content) but over the given bounded lists.
AppState filled(const AppState& lists) {
    // Copying the record keeps the same bounded list objects. Starting from a new initial()
    // instead would make two filled records unequal whatever else they hold.
    AppState s = lists;
    s.packages = {Package{}};
    // The empty delay of b stands for a failed test, which must stay distinct from both 0 and a
    // missing entry.
    s.delayMap = {{"https://probe", {{"a", 120}, {"b", std::nullopt}}}};
    s.groups = {group("Proxy", "a"), group("Auto", "b")};
    s.providers = {provider("sub")};
    return s;
}

} // namespace

TEST(AppStateTest, StartsEmptyWithTheGivenVersionAndBrightness) {
    const AppState s = AppState::initial(19045, Brightness::dark);
    EXPECT_EQ(toText(s),
              "AppState(isInit: false, backBlock: false, pageLabel: PageLabel.dashboard, packages: [], "
              "sortNum: 0, viewSize: Size(0.0, 0.0), delayMap: {}, groups: [], checkIpNum: 0, "
              "brightness: Brightness.dark, runTime: null, providers: [], localIp: null, requests: [], "
              "version: 19045, logs: [], traffics: [], totalTraffic: 0B↑ 0B↓, realTunEnable: false, "
              "loading: false, systemUiOverlayStyle: SystemUiOverlayStyle(statusBarColor: null, "
              "statusBarIconBrightness: null, systemNavigationBarColor: null, "
              "systemNavigationBarIconBrightness: null))");
    // A width of 0 falls in the lowest range, so a record without a measured size is already
    // usable as mobile.
    EXPECT_EQ(s.viewMode(), ViewMode::mobile);
}

TEST(AppStateTest, BoundedListsKeepTheirNewestItems) {
    AppState s = AppState::initial(1, Brightness::light);
    // One item more than the limit of 1000: item 0 drops out, leaving 1 at the front and 1000 at
    // index 999.
    for (int i = 0; i < 1001; ++i) {
        s.logs.add(Log::app(QString::number(i)));
        TrackerInfo connection;
        connection.id = QString::number(i);
        s.requests.add(connection);
    }
    // Here 31 samples meet a limit of 30, so the sample with up 0 is dropped and the one with up 1
    // becomes the first.
    for (int i = 0; i < 31; ++i)
        s.traffics.add(Traffic(i, 0));
    ASSERT_EQ(s.logs.size(), 1000u);
    EXPECT_EQ(s.logs[0].payload, "1");
    ASSERT_EQ(s.requests.size(), 1000u);
    EXPECT_EQ(s.requests[999].id, "1000");
    ASSERT_EQ(s.traffics.size(), 30u);
    EXPECT_EQ(s.traffics[0].up.value, 1);
}

TEST(AppStateTest, ViewModeByWidth) {
    // Both limits belong to the lower mode: 600 is still mobile and 840 still laptop, while 600.5
    // and 841 already fall in the next one.
    const struct {
        double width;
        ViewMode mode;
    } cases[] = {{0, ViewMode::mobile},
                 {600, ViewMode::mobile},
                 {600.5, ViewMode::laptop},
                 {840, ViewMode::laptop},
                 {841, ViewMode::desktop},
                 {1920, ViewMode::desktop}};
    for (const auto& c : cases) {
        AppState s;
        s.viewSize = QSizeF(c.width, 400);
        EXPECT_EQ(s.viewMode(), c.mode) << "width " << c.width;
    }
}

// The bounded lists compare by the list object, not by what it holds.
TEST(AppStateTest, BoundedListsCompareByIdentity) {
    const AppState a = AppState::initial(1, Brightness::light);
    AppState b = a;
    // The copy holds the same list object, so the entry added through b is also seen through a.
    b.logs.add(Log::app("appended in place"));
    EXPECT_EQ(a, b) << "the same list object, whatever it holds";
    EXPECT_EQ(hashOf(a), hashOf(b));
    EXPECT_EQ(a.logs.size(), 1u) << "copies share the items";

    AppState c = a;
    c.logs = a.logs.copyWith();
    EXPECT_NE(a, c) << "a new list object over the same items is a change";
    EXPECT_EQ(c.logs.size(), 1u);

    // Equally filled but different lists.
    AppState d = AppState::initial(1, Brightness::light);
    AppState e = AppState::initial(1, Brightness::light);
    d.traffics.add(Traffic(1, 2));
    e.traffics.add(Traffic(1, 2));
    // Sharing requests and logs first leaves traffics as the only list that can make d and e
    // unequal in the next check.
    e.requests = d.requests;
    e.logs = d.logs;
    EXPECT_NE(d, e);
    e.traffics = d.traffics;
    EXPECT_EQ(d, e);
}

TEST(AppStateTest, OtherFieldsCompareByValue) {
    const AppState lists = AppState::initial(7, Brightness::light);
    const AppState base = filled(lists);
    EXPECT_EQ(filled(lists), base) << "collections of equal content in other objects";
    EXPECT_EQ(hashOf(filled(lists)), hashOf(base));

    // Each row makes one edit, and its name is printed when the edit goes unnoticed by the
    // comparison.
    const struct {
        const char* name;
        std::function<void(AppState&)> change;
    } changes[] = {
        {"isInit", [](AppState& s) { s.isInit = true; }},
        {"pageLabel", [](AppState& s) { s.pageLabel = PageLabel::profiles; }},
        {"a package more", [](AppState& s) { s.packages.append(Package{}); }},
        {"viewSize", [](AppState& s) { s.viewSize = QSizeF(0, 0.5); }},
        {"a delay value", [](AppState& s) { s.delayMap["https://probe"]["a"] = 121; }},
        {"a failed delay becomes a value", [](AppState& s) { s.delayMap["https://probe"]["b"] = 0; }},
        {"a failed delay removed", [](AppState& s) { s.delayMap["https://probe"].remove("b"); }},
        {"another test URL", [](AppState& s) { s.delayMap["https://other"] = {}; }},
        {"groups in another order", [](AppState& s) { s.groups.swapItemsAt(0, 1); }},
        {"a group's choice", [](AppState& s) { s.groups[1].now = "a"; }},
        {"a group member's name", [](AppState& s) { s.groups[0].all[1].name = "c"; }},
        {"a provider updating", [](AppState& s) { s.providers[0].isUpdating = true; }},
        {"checkIpNum", [](AppState& s) { s.checkIpNum = 1; }},
        {"brightness", [](AppState& s) { s.brightness = Brightness::dark; }},
        {"runTime zero is not absent", [](AppState& s) { s.runTime = 0; }},
        {"localIp", [](AppState& s) { s.localIp = "192.168.1.2"; }},
        {"version", [](AppState& s) { s.version = 8; }},
        {"totalTraffic", [](AppState& s) { s.totalTraffic = Traffic(0, 1); }},
        {"realTunEnable", [](AppState& s) { s.realTunEnable = true; }},
        {"loading", [](AppState& s) { s.loading = true; }},
        {"overlay style", [](AppState& s) { s.systemUiOverlayStyle.statusBarColor = 0; }},
    };
    for (const auto& c : changes) {
        // A fresh record per row keeps edits from piling up, and its bounded lists are those of
        // base, so the inequality can come only from the edit.
        AppState changed = filled(lists);
        c.change(changed);
        EXPECT_NE(changed, base) << c.name;
    }
}

// Changing one field copies the record, never the collections it holds, and a
// change to a copy's collection never reaches the record it came from.
TEST(AppStateTest, CopiesShareTheirCollections) {
    const AppState original = filled(AppState::initial(1, Brightness::light));
    AppState copy = original;
    copy.loading = true;
    EXPECT_TRUE(copy.groups.isSharedWith(original.groups));
    EXPECT_TRUE(copy.providers.isSharedWith(original.providers));
    EXPECT_TRUE(copy.packages.isSharedWith(original.packages));
    EXPECT_TRUE(copy.delayMap.isSharedWith(original.delayMap));
    // constData() does not detach, so equal pointers show that both records read the same storage.
    EXPECT_EQ(copy.groups.constData(), original.groups.constData());

    // Writing through the non-const operator detaches the copy's list first, which is what keeps
    // the original's choice at "a".
    copy.groups[0].now = "b";
    // The outer and the inner map both have to detach here; sharing the inner one would turn the
    // original's 120 into 1.
    copy.delayMap["https://probe"]["a"] = 1;
    EXPECT_EQ(original.groups[0].now, "a");
    EXPECT_EQ(original.delayMap["https://probe"]["a"], 120);
    EXPECT_TRUE(copy.providers.isSharedWith(original.providers)) << "untouched fields stay shared";
}
