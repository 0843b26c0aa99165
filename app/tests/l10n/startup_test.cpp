// The start-up loads: the stored setting (or the platform's locale), then the
// platform's preferred list resolved against the supported locales.
#include "l10n/locale_resolver.h"
#include "l10n/message_catalogue.h"

#include "l10n_test_support.h"

#include <gtest/gtest.h>

using namespace nuvora;
using nuvora::test::q;
using nuvora::test::selectedTable;

namespace {

// Builds a preferred list from tags, keeping the order given, because the order expresses
// priority.
QList<LocaleValue> tags(std::initializer_list<const char*> list) {
    QList<LocaleValue> out;
    for (const char* t : list)
        out.append(LocaleValue::fromTag(q(t)));
    return out;
}

} // namespace

TEST(StartupTest, StoredLocaleText) {
    // The platform locale is Japanese so that a fall back to it is easy to tell from English,
    // which is what a stored locale without a table gives.
    const LocaleValue platformJa = LocaleValue::fromTag(q("ja_JP"));
    struct Case {
        std::optional<const char*> stored;
        const char* table; // "" = none, English
        const char* defaultName;
    };
    // With two parts the second is taken as the country, so "zh_Hant" yields the name of an
    // existing table by way of the country field. Three parts give "zh_Hant_TW", which has no
    // table, and the candidate rule then tries only "zh", so the texts are English.
    const Case cases[] = {
        {std::nullopt, "ja", "ja_JP"}, // no setting: the platform's locale
        {"", "", ""},                  // an empty text is one (empty) part, not "no setting"
        {"a_b_c_d", "ja", "ja_JP"},    // four parts give no locale
        {"zh-CN", "zh_CN", "zh_CN"},   // one part: the language "zh-CN"
        {"zh_Hant", "zh_Hant", "zh_Hant"},
        {"zh_Hant_", "", "zh"}, // an empty country: the name is the language alone
        {"zh_Hant_TW", "", "zh_Hant_TW"},
        {"zh_hant", "", "zh_hant"},
        {"ZH_cn", "", "ZH_CN"},
        {"en_US", "en", "en_US"},
        {"ru", "ru", "ru"},
    };
    for (const Case& c : cases) {
        // Absent and empty settings must stay distinct here: nullopt selects the platform's
        // locale, while "" is a locale of its own.
        const std::optional<QString> stored = c.stored ? std::optional(q(*c.stored)) : std::nullopt;
        loadStoredLocale(stored, platformJa);
        const std::string label = c.stored ? *c.stored : "(none)";
        EXPECT_EQ(selectedTable(), q(c.table)) << label;
        // The default locale name is recorded even when no table matches it, in canonical
        // spelling: "ZH_cn" is kept as "ZH_CN".
        EXPECT_EQ(MessageCatalogue::instance().defaultLocale(), q(c.defaultName)) << label;
    }
}

TEST(StartupTest, LocaleForString) {
    EXPECT_EQ(getLocaleForString(std::nullopt), std::nullopt);
    EXPECT_EQ(getLocaleForString(q("a_b_c_d")), std::nullopt);
    EXPECT_EQ(getLocaleForString(q("zh_Hant_TW")), (LocaleValue{q("zh"), q("Hant"), q("TW")}));
    // The underscore alone separates the parts, and their meaning depends on how many there are.
    // "Hant" is a script in the three-part text above but a country here, and a hyphenated tag
    // stays whole as the language.
    EXPECT_EQ(getLocaleForString(q("zh_Hant")), (LocaleValue{q("zh"), std::nullopt, q("Hant")}));
    EXPECT_EQ(getLocaleForString(q("zh-CN")), (LocaleValue{q("zh-CN"), std::nullopt, std::nullopt}));
    EXPECT_EQ(getLocaleForString(q("")), (LocaleValue{q(""), std::nullopt, std::nullopt}));
}

TEST(StartupTest, PreferredListResolution) {
    struct Case {
        QList<LocaleValue> preferred;
        const char* resolved; // the supported locale's full name
        const char* table;
    };
    // Unlike the stored setting, this path always ends at a supported locale, with English when
    // nothing matches. A match on language alone can still be improved by the next entry of the
    // same language: zh_SG would give zh_CN, but a following zh_TW takes over. An entry of another
    // language does not displace it, so ru_UA followed by zh_TW stays ru.
    const Case cases[] = {
        {tags({"zh_SG"}), "zh_CN", "zh_CN"},
        {tags({"zh-Hant-TW"}), "zh_Hant", "zh_Hant"},
        {tags({"zh_Hans_CN"}), "zh_CN", "zh_CN"},
        {tags({"pt_BR"}), "en", "en"},
        {tags({"en_AU"}), "en", "en"},
        {tags({"zh_TW"}), "zh_TW", "zh_TW"},
        {tags({"zh_HK", "en"}), "zh_HK", "zh_HK"},
        {tags({"ja_JP"}), "ja", "ja"},
        {tags({"ru_UA", "zh_TW"}), "ru", "ru"},
        {tags({"pt_BR", "ru_RU", "ja"}), "ru", "ru"},
        {tags({"de_DE", "fr_FR"}), "en", "en"},
        {tags({"zh", "zh_TW"}), "zh_TW", "zh_TW"}, // a closer match of the same language wins
        {tags({"de", "zh_SG", "zh_TW"}), "zh_TW", "zh_TW"},
        {{}, "en", "en"},
    };
    for (const Case& c : cases) {
        const LocaleValue resolved = LocaleResolver::resolve(c.preferred);
        EXPECT_EQ(resolved.fullName(), q(c.resolved)) << c.resolved;
        // The result must be one of the supported locales itself, not the preferred entry with its
        // own region.
        EXPECT_TRUE(LocaleResolver::supportedLocales().contains(resolved));
        loadPreferredLocale(c.preferred);
        EXPECT_EQ(selectedTable(), q(c.table)) << c.resolved;
    }
}

TEST(StartupTest, PreferredListFromTheEnvironment) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> variables;
        std::vector<const char*> expected;
    };
    // Names are gathered from LANGUAGE, LC_ALL, LC_MESSAGES and LANG in that order, and LANGUAGE
    // may hold several separated by colons. Encoding and modifier are cut off, so
    // "ru_RU.UTF-8@euro" gives ru_RU. Empty values, C and POSIX add nothing, and the outdated iw
    // comes out as he.
    const Case cases[] = {
        {{{"LANG", "zh_TW.UTF-8"}}, {"zh_TW"}},
        {{{"LANGUAGE", "zh_HK:zh:en"}, {"LANG", "en_US.UTF-8"}}, {"zh_HK", "zh", "en", "en_US"}},
        {{{"LC_ALL", "ru_RU.UTF-8@euro"}, {"LC_MESSAGES", "ja_JP.eucJP"}, {"LANG", "C.UTF-8"}},
         {"ru_RU", "ja_JP"}},
        {{{"LANGUAGE", ""}, {"LC_ALL", "POSIX"}, {"LANG", "C"}}, {}},
        {{{"LANGUAGE", "sr@latin:zh-Hant-TW"}, {"LANG", "zh_TW.UTF-8"}}, {"sr", "zh_Hant_TW", "zh_TW"}},
        {{{"LANG", "iw_IL.UTF-8"}}, {"he_IL"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // A default-constructed environment is empty, so variables of the machine running the test
        // cannot leak into the result.
        QProcessEnvironment env;
        for (const auto& [name, value] : c.variables)
            env.insert(q(name), q(value));
        QStringList names;
        for (const LocaleValue& v : LocaleResolver::preferredLocalesFromEnvironment(env))
            names.append(v.fullName());
        QStringList expected;
        for (const char* e : c.expected)
            expected.append(q(e));
        EXPECT_EQ(names, expected) << expected.join(u' ').toStdString();
    }
}

TEST(StartupTest, TheApplicationsLoadReplacesTheStoredOne) {
    // Start-up order: the stored setting first, then the resolved preferred list.
    loadStoredLocale(q("ja"), LocaleValue::fromTag(q("en")));
    EXPECT_EQ(appLocalizations().cancel(), q("キャンセル"));
    loadPreferredLocale(tags({"zh_TW"}));
    EXPECT_EQ(appLocalizations().cancel(), q("取消"));
    // The key is missing from zh_TW, so English appears. The Japanese table loaded before plays no
    // part in the fallback.
    EXPECT_EQ(appLocalizations().guideNoInfo(), q("No navigation information"));
    EXPECT_EQ(AppLocalizations::currentLocale(), LocaleValue::fromTag(q("zh_TW")));

    // An empty stored text gives English only until the application's own load.
    loadStoredLocale(q(""), LocaleValue::fromTag(q("ru")));
    // The platform's Russian is not used, because an empty stored text still counts as a setting.
    EXPECT_EQ(appLocalizations().cancel(), q("Cancel"));
    loadPreferredLocale(tags({"ru_RU"}));
    EXPECT_EQ(appLocalizations().cancel(), q("Отмена"));
}
