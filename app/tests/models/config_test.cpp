/*
 * Guards how the stored settings are read and written, including forms left by older data.
 * Config::compatibleFromJson is the entry point under test: it moves an older top-level access
 * control into vpnProps, then the parts are read. Damage is handled unevenly on purpose of the
 * table below: a bad theme name or dashboard card resets just that piece, while other malformed
 * parts raise DecodeError. The tests also hold the first-start defaults, the key order, the round
 * trip through text, and the rule that the DAV password stays out of written and displayed text.
 */
#include "models/config.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <functional>

using namespace nuvora;
using nuvora::test::parse;

namespace {

// Settings that differ from the defaults in every part.
Config changedConfig() {
    // Starts from the defaults and changes something in each part, so a part dropped in the round
    // trip would come back as its default and break the equality.
    Config c;
    c.appSetting.locale = "zh_CN";
    c.appSetting.dashboardWidgets = {DashboardWidget::memoryInfo, DashboardWidget::networkSpeed};
    c.appSetting.autoRun = true;
    c.appSetting.recoveryStrategy = RecoveryStrategy::override;
    Profile profile = Profile::normal({.id = QStringLiteral("p1"),
                                       .label = QStringLiteral("Home"),
                                       .url = QStringLiteral("https://example.com/sub")});
    profile.selectedMap = {{"Proxy", "Tokyo"}};
    c.profiles = {profile};
    // The modifiers are given as shift, alt although they are written as alt, shift; the record
    // must still compare equal after that reordering.
    c.hotKeyActions = {HotKeyAction{HotAction::mode, 65, {KeyboardModifier::shift, KeyboardModifier::alt}}};
    // This must match the profile's id, since currentProfile() is expected to find that profile
    // later.
    c.currentProfileId = "p1";
    c.overrideDns = true;
    // The password is left unset because it is not written; with one set, the record read back
    // could not equal this one.
    c.dav = DAV{"https://dav.example.com", "ann", std::nullopt, "b.zip"};
    c.networkProps.bypassDomain = {"*.corp"};
    c.networkProps.routeMode = RouteMode::bypassPrivate;
    c.vpnProps.accessControl.mode = AccessControlMode::acceptSelected;
    c.vpnProps.accessControl.acceptList = {"app.one"};
    // Having no colour is a setting of its own, distinct from the default colour, and it has to
    // survive the round trip.
    c.themeProps.primaryColor = std::nullopt;
    c.themeProps.themeMode = ThemeMode::light;
    c.themeProps.schemeVariant = SchemeVariant::fruitSalad;
    c.themeProps.textScale = {true, 1.25};
    c.proxiesStyle.iconMap = {{"Proxy", "globe"}};
    c.proxiesStyle.cardType = ProxyCardType::min;
    // The fractional width and the negative position check that window geometry is neither rounded
    // nor limited to positive values.
    c.windowProps = {1024.5, 700, 10, -20};
    c.patchClashConfig.mixedPort = 7891;
    // The first value selects the current script by id, and it matches the only script in the
    // list.
    c.scriptProps = {"s1", {Script{"s1", "Main", "function main(c) { return c; }"}}};
    return c;
}

} // namespace

TEST(ConfigTest, FirstStartDefaults) {
    const Config defaults;
    // A first start, an empty stored object and the tolerant reader agree.
    EXPECT_EQ(fromJson<Config>(parse("{}")), defaults);
    EXPECT_EQ(Config::compatibleFromJson(parse("{}")), defaults);
    // The default theme has a colour, which matters below: a theme object that leaves the key out
    // ends up with none instead of this one.
    EXPECT_EQ(defaults.themeProps.primaryColor, 0xFFD8C0C3);
    EXPECT_EQ(defaults.themeProps, defaultThemeProps());

    const Json json = toJson(defaults);
    EXPECT_TRUE(json.at("currentProfileId").is_null());
    EXPECT_TRUE(json.at("dav").is_null());
    EXPECT_EQ(json.at("appSetting").at("dashboardWidgets"),
              parse(R"(["networkSpeed","systemProxyButton","tunButton","outboundMode","networkDetection",)"
                    R"("trafficUsage","intranetIp"])"));
    EXPECT_EQ(json.at("themeProps").at("themeMode"), "dark");
    EXPECT_EQ(json.at("themeProps").at("schemeVariant"), "content");
    // The length and a few entries from different places are checked, so a lost or shifted entry
    // shows up without repeating the whole list.
    const Json bypass = json.at("networkProps").at("bypassDomain");
    ASSERT_EQ(bypass.size(), 17u);
    EXPECT_EQ(bypass[5], "localhost");
    EXPECT_EQ(bypass[13], "172.2*");
    EXPECT_EQ(bypass[16], "192.168.*");
    EXPECT_EQ(json.at("patchClashConfig"), toJson(ClashConfig{}));
    // Collects the keys in the order they are written, since comparing JSON objects by value might
    // not reveal a changed order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"appSetting",
                                        "profiles",
                                        "hotKeyActions",
                                        "currentProfileId",
                                        "overrideDns",
                                        "dav",
                                        "networkProps",
                                        "vpnProps",
                                        "themeProps",
                                        "proxiesStyle",
                                        "windowProps",
                                        "patchClashConfig",
                                        "scriptProps"}));
}

TEST(ConfigTest, RoundTripThroughJsonText) {
    const Config c = changedConfig();
    const QString text = toJsonText(c);
    // The stored text goes through the tolerant reader, which must leave current data untouched
    // while it looks for older forms.
    const Config back = Config::compatibleFromJson(Json::parse(text.toStdString()));
    EXPECT_EQ(back, c);
    EXPECT_EQ(back.currentProfile()->label, "Home");
    EXPECT_EQ(back.scriptProps.currentScript()->label, "Main");
    // The modifiers come out in a fixed order, so the same key combination gives the same text
    // whatever order it was entered in.
    EXPECT_EQ(toJson(back.hotKeyActions[0]).at("modifiers"), parse(R"(["alt","shift"])"));
}

TEST(ConfigTest, ReaderRules) {
    struct Case {
        const char* name;
        const char* json;
        std::function<void(const Config&)> check; // empty: a decoding error is expected
    };
    // Each row is one rule of the reader. Rows with a check describe what is repaired or filled
    // in; rows with empty braces describe input that must be refused.
    const std::vector<Case> cases = {
        {"a theme mode outside the table resets only the theme",
         R"({"themeProps":{"themeMode":"sepia","pureBlack":true},"overrideDns":true})",
         [](const Config& c) {
             // The whole theme falls back, so the valid pureBlack beside the bad mode is lost too,
             // but overrideDns outside the theme is kept.
             EXPECT_EQ(c.themeProps, defaultThemeProps());
             EXPECT_TRUE(c.overrideDns);
         }},
        {"a theme without a primary colour has none",
         R"({"themeProps":{"themeMode":"light"}})",
         [](const Config& c) {
             // Only a missing or unreadable theme brings the default colour. Once the theme object
             // reads, an absent colour means none, while the absent colour list still gets its
             // default.
             EXPECT_FALSE(c.themeProps.primaryColor.has_value());
             EXPECT_EQ(c.themeProps.themeMode, ThemeMode::light);
             EXPECT_EQ(c.themeProps.primaryColors, defaultPrimaryColors());
         }},
        {"a null theme is the default theme",
         R"({"themeProps":null})",
         [](const Config& c) { EXPECT_EQ(c.themeProps, defaultThemeProps()); }},
        {"a theme that is not an object", R"({"themeProps":[]})", {}},
        {"one unknown dashboard card resets the whole list",
         R"({"appSetting":{"dashboardWidgets":["networkSpeed","weather"],"autoRun":true}})",
         [](const Config& c) {
             // The list is all or nothing: the valid networkSpeed card is not kept on its own. The
             // fallback ends at the list, so autoRun beside it is still read.
             EXPECT_EQ(c.appSetting.dashboardWidgets, defaultDashboardWidgets());
             EXPECT_TRUE(c.appSetting.autoRun);
         }},
        {"a dashboard entry that is not a name resets the list",
         R"({"appSetting":{"dashboardWidgets":["memoryInfo",3]}})",
         [](const Config& c) { EXPECT_EQ(c.appSetting.dashboardWidgets, defaultDashboardWidgets()); }},
        {"valid dashboard cards are kept in their order",
         R"({"appSetting":{"dashboardWidgets":["memoryInfo","tunButton"]}})",
         [](const Config& c) {
             EXPECT_EQ(c.appSetting.dashboardWidgets,
                       (QList<DashboardWidget>{DashboardWidget::memoryInfo, DashboardWidget::tunButton}));
         }},
        {"a dashboard value that is not a list", R"({"appSetting":{"dashboardWidgets":"networkSpeed"}})", {}},
        {"window width alone keeps the default height",
         R"({"windowProps":{"width":400}})",
         [](const Config& c) {
             // Each missing dimension is filled separately: 400 is kept, the height becomes 806,
             // and an absent position stays unset.
             EXPECT_EQ(c.windowProps.width, 400.0);
             EXPECT_EQ(c.windowProps.height, 806.0);
             EXPECT_FALSE(c.windowProps.top.has_value());
         }},
        {"an older password inside dav is read",
         R"({"dav":{"uri":"u","user":"ann","password":"secret"}})",
         [](const Config& c) {
             // Reading still accepts a password even though writing leaves it out, and a missing
             // file name becomes backup.zip.
             EXPECT_EQ(c.dav->password, "secret");
             EXPECT_EQ(c.dav->fileName, "backup.zip");
         }},
        {"dav without its user", R"({"dav":{"uri":"u"}})", {}},
        {"an enumeration name outside its table", R"({"proxiesStyle":{"layout":"roomy"}})", {}},
        {"a value of the wrong kind in a part", R"({"networkProps":{"systemProxy":"yes"}})", {}},
        {"a profile that does not read", R"({"profiles":[{"label":"no id"}]})", {}},
        {"the older access control moves into vpnProps",
         R"({"accessControl":{"mode":"acceptSelected","enable":false},"isAccessControl":true,)"
         R"("vpnProps":{"ipv6":true}})",
         [](const Config& c) {
             // The separate isAccessControl flag decides: its true wins over the enable false
             // inside the older object. The other vpnProps keys are kept.
             EXPECT_TRUE(c.vpnProps.accessControl.enable);
             EXPECT_EQ(c.vpnProps.accessControl.mode, AccessControlMode::acceptSelected);
             EXPECT_TRUE(c.vpnProps.ipv6);
         }},
        {"it replaces what vpnProps held, enable absent without isAccessControl",
         R"({"accessControl":{"acceptList":["a"],"enable":true},)"
         R"("vpnProps":{"accessControl":{"rejectList":["r"],"enable":true}}})",
         [](const Config& c) {
             // Without the flag, enable ends up false although both the older object and vpnProps
             // said true.
             EXPECT_FALSE(c.vpnProps.accessControl.enable);
             EXPECT_EQ(c.vpnProps.accessControl.acceptList, QList<QString>{"a"});
             // The older object takes the place of the nested one as a whole. The two are not
             // merged, so the entry r does not survive.
             EXPECT_TRUE(c.vpnProps.accessControl.rejectList.empty());
         }},
        {"without vpnProps the older access control is dropped",
         R"({"accessControl":{"mode":"acceptSelected"},"isAccessControl":true})",
         [](const Config& c) { EXPECT_EQ(c.vpnProps, VpnProps{}); }},
        {"an older access control that is not an object is ignored",
         R"({"accessControl":"on","isAccessControl":true,"vpnProps":{"ipv6":true}})",
         [](const Config& c) {
             // Text in place of the object is skipped without an error, and the true flag alone
             // does not enable access control.
             EXPECT_TRUE(c.vpnProps.ipv6);
             EXPECT_EQ(c.vpnProps.accessControl, AccessControl{});
         }},
        {"a broken older access control moved into vpnProps still fails there",
         R"({"accessControl":{"mode":"everyone"},"vpnProps":{}})",
         {}},
        {"not an object", R"([])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty std::function converts to false, which separates the rows that expect an error
        // from those with a check.
        if (c.check) {
            c.check(Config::compatibleFromJson(parse(c.json)));
        } else {
            EXPECT_THROW(Config::compatibleFromJson(parse(c.json)), DecodeError);
        }
    }
}

TEST(ConfigTest, DavPasswordIsNeitherWrittenNorShown) {
    const DAV dav{"https://dav.example.com", "ann", QStringLiteral("hunter2"), "backup.zip"};
    const Json json = toJson(dav);
    // The key is left out altogether, not written as null, so stored settings carry no trace of
    // it.
    EXPECT_FALSE(json.contains("password"));
    EXPECT_EQ(json.dump(), R"({"uri":"https://dav.example.com","user":"ann","fileName":"backup.zip"})");
    // The text form does show the field, but with a fixed mask in place of the value.
    EXPECT_EQ(toText(dav),
              "DAV(uri: https://dav.example.com, user: ann, password: ***, fileName: backup.zip)");
    Config c;
    c.dav = dav;
    // The rule has to hold for the enclosing record as well, since Config is what gets printed and
    // stored.
    EXPECT_FALSE(toText(c).contains("hunter2"));
    EXPECT_FALSE(toJsonText(c).contains("hunter2"));
}
