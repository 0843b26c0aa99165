// Locale names, the candidate rule, argument insertion and what each load selects.
#include "l10n/app_localizations.h"
#include "l10n/message_catalogue.h"

#include "l10n_test_support.h"

#include <gtest/gtest.h>

using namespace nuvora;
using nuvora::test::q;
using nuvora::test::selectedTable;

namespace {

// Keeps an absent part apart from an empty one: {} leaves script or country unset, while "" sets
// it to an empty text. The load cases below depend on that difference.
LocaleValue locale(const char* language, std::optional<const char*> script,
                   std::optional<const char*> country) {
    LocaleValue v{q(language), std::nullopt, std::nullopt};
    if (script)
        v.script = q(*script);
    if (country)
        v.country = q(*country);
    return v;
}

} // namespace

TEST(CatalogueTest, LocaleNameForms) {
    struct Case {
        const char* name;
        const char* canonical;
        const char* languageOnly;
    };
    // The canonical form turns the first separator into an underscore and upper-cases a short
    // region, so "zh-cn" gives "zh_CN". It leaves the language's case alone ("ZH_cn" gives
    // "ZH_CN"), keeps a longer tail as written ("zh_hant"), and leaves a second hyphen in place
    // ("ca_ES-valencia"). The language-only form is lower-cased and cut at the first separator; a
    // text without one, such as "abcde", is returned whole.
    const Case cases[] = {
        {"zh-cn", "zh_CN", "zh"},
        {"zh_cn", "zh_CN", "zh"},
        {"en-us", "en_US", "en"},
        {"zh_Hant", "zh_Hant", "zh"},
        {"zh_Hant_TW", "zh_Hant_TW", "zh"},
        {"zh_hant", "zh_hant", "zh"},
        {"ZH_cn", "ZH_CN", "zh"},
        {"en", "en", "en"},
        {"EN", "EN", "en"},
        {"fil_PH", "fil_PH", "fil"},
        {"ca-ES-valencia", "ca_ES-valencia", "ca"},
        {"abcde", "abcde", "abcde"},
        {"x", "x", "x"},
        {"", "", ""},
        {"zh_", "zh_", "zh"},
        {"zh-CN", "zh_CN", "zh"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(canonicalLocaleName(q(c.name)), q(c.canonical)) << c.name;
        EXPECT_EQ(languageOnlyLocaleName(q(c.name)), q(c.languageOnly)) << c.name;
    }
    // The aliases work in both directions, so iw gives he and he gives iw. A name without an alias
    // comes back unchanged, and the match is case-sensitive: "IW" stays "IW".
    for (const auto& [from, to] : {std::pair{"iw", "he"},
                                   {"he", "iw"},
                                   {"fil", "tl"},
                                   {"tl", "fil"},
                                   {"id", "in"},
                                   {"in", "id"},
                                   {"no", "nb"},
                                   {"nb", "no"},
                                   {"en", "en"},
                                   {"IW", "IW"}})
        EXPECT_EQ(aliasLocaleName(q(from)), q(to)) << from;
}

TEST(CatalogueTest, CandidateRuleOrder) {
    QStringList asked;
    // Records each name and refuses it, which forces the resolver through its whole candidate list
    // and exposes the order.
    const auto none = [&](const QString& n) {
        asked.append(n);
        return false;
    };
    EXPECT_EQ(resolveLocaleName(q("iw-il"), none), std::nullopt);
    // Six names are asked: the text as given, its canonical form and the bare language, then a
    // second round in which only "iw" has turned into its alias "he". Names without an alias are
    // therefore asked twice, and the test pins that too.
    EXPECT_EQ(asked, QStringList({q("iw-il"), q("iw_IL"), q("iw"), q("iw-il"), q("he"), q("iw_IL")}));

    const auto exists = [](const QString& n) { return n == u"he" || n == u"zh_CN"; };
    EXPECT_EQ(resolveLocaleName(q("iw_IL"), exists), q("he"));
    EXPECT_EQ(resolveLocaleName(q("zh-cn"), exists), q("zh_CN"));
    // Candidates only get shorter or switch to an alias. A bare "zh" is never widened to "zh_CN",
    // although that name exists here.
    EXPECT_EQ(resolveLocaleName(q("zh"), exists), std::nullopt);
}

TEST(CatalogueTest, ArgumentsAreInsertedInOnePass) {
    struct Case {
        const char* text;
        QStringList arguments;
        const char* expected;
    };
    // Inserted text is not scanned again: with "{1}" as argument 0, the output keeps that "{1}"
    // instead of replacing it with argument 1. Percent signs have no meaning, unlike in
    // QString::arg. A placeholder without a matching argument, a non-numeric one and a lone brace
    // all stay as written.
    const Case cases[] = {
        {"Save {0}$ ({1}%)", {q("12.5"), q("20")}, "Save 12.5$ (20%)"},
        {"{0}s Retry", {q("60")}, "60s Retry"},
        {"{0}-{1}-{2} Expires", {q("2025"), q("3"), q("7")}, "2025-3-7 Expires"},
        {"{1} then {0}", {q("a"), q("b")}, "b then a"},
        {"{0} and {1}", {q("{1}"), q("%1 %2")}, "{1} and %1 %2"},
        {"{0}{0}", {q("x{0}")}, "x{0}x{0}"},
        {"100% {2} {x} {", {q("a")}, "100% {2} {x} {"},
        {"% off", {}, "% off"},
        {"", {q("a")}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatMessage(q(c.text), c.arguments), q(c.expected)) << c.text;
}

TEST(CatalogueTest, InitializeMessagesRegistersOnlyKnownTables) {
    // A local catalogue starts with nothing registered, whatever other tests have loaded into the
    // shared instance.
    MessageCatalogue catalogue;
    EXPECT_FALSE(catalogue.initializeMessages(q("pt_BR")));
    // There are tables for several Chinese regions but none named "zh", so the bare language
    // registers nothing.
    EXPECT_FALSE(catalogue.initializeMessages(q("zh")));
    EXPECT_TRUE(catalogue.registeredNames().isEmpty());
    // The default locale may name a locale that has no table. Lookups then use the text passed by
    // the caller.
    catalogue.setDefaultLocale(q("pt_BR"));
    EXPECT_EQ(catalogue.message(u"cancel", u"Cancel", {}), q("Cancel"));

    EXPECT_TRUE(catalogue.initializeMessages(q("zh-CN")));
    // The hyphen and underscore spellings lead to the same table, so the second call succeeds
    // without adding another name.
    EXPECT_TRUE(catalogue.initializeMessages(q("zh_CN"))); // again: no change
    EXPECT_EQ(catalogue.registeredNames(), QStringList{q("zh_CN")});
    EXPECT_EQ(catalogue.message(u"cancel", u"Cancel", {}), q("Cancel")); // pt_BR still selects nothing
    catalogue.setDefaultLocale(q("zh_CN"));
    EXPECT_EQ(catalogue.message(u"cancel", u"Cancel", {}), q("取消"));
    // The caller's text also goes through argument insertion when the key is unknown, so "{0}"
    // becomes "1".
    EXPECT_EQ(catalogue.message(u"noSuchKey", u"Fallback {0}", {q("1")}), q("Fallback 1"));
}

TEST(CatalogueTest, EachLoadSelectsItsTable) {
    struct Case {
        LocaleValue locale;
        const char* table; // "" = none, English texts
        const char* cancel;
    };
    // The table is chosen from the joined locale name, exact name first and then the language
    // alone. "en_US" therefore reaches "en", whereas "zh_SG", "zh_Hans_CN" and "zh_Hant_TW" fall
    // back to "zh", which has no table, and end up in English. Letter case counts beyond the short
    // region: "zh_hant" does not find "zh_Hant".
    const Case cases[] = {
        {locale("en", {}, {}), "en", "Cancel"},
        {locale("en", {}, "US"), "en", "Cancel"},
        {locale("ja", {}, "JP"), "ja", "キャンセル"},
        {locale("ru", {}, "RU"), "ru", "Отмена"},
        {locale("zh", {}, "CN"), "zh_CN", "取消"},
        {locale("zh", {}, "HK"), "zh_HK", "取消"},
        {locale("zh", {}, "TW"), "zh_TW", "取消"},
        {locale("zh", "Hant", {}), "zh_Hant", "取消"},
        {locale("zh", {}, {}), "", "Cancel"},
        {locale("zh", {}, "SG"), "", "Cancel"},
        {locale("zh", "Hans", "CN"), "", "Cancel"},
        {locale("zh", "Hant", "TW"), "", "Cancel"},
        {locale("pt", {}, "BR"), "", "Cancel"},
        {locale("zh", {}, "Hant"), "zh_Hant", "取消"}, // a stored "zh_Hant"
        {locale("zh", {}, "hant"), "", "Cancel"},
        {locale("ZH", {}, "cn"), "", "Cancel"},
        {locale("zh", "Hant", ""), "", "Cancel"}, // a stored "zh_Hant_": the name is "zh"
        {locale("zh-CN", {}, {}), "zh_CN", "取消"},
        {locale("", {}, {}), "", "Cancel"},
    };
    for (const Case& c : cases) {
        AppLocalizations::load(c.locale);
        // selectedTable gives a null QString when there is no table, which Qt compares as equal to
        // the empty string used in the cases.
        EXPECT_EQ(selectedTable(), q(c.table)) << c.locale.fullName().toStdString();
        EXPECT_EQ(appLocalizations().cancel(), q(c.cancel)) << c.locale.fullName().toStdString();
        // The requested locale is remembered as given, even when it selected no table.
        EXPECT_EQ(AppLocalizations::currentLocale(), c.locale);
    }
}

TEST(CatalogueTest, LastLoadWinsAndEarlierTablesAreNoFallback) {
    const AppLocalizations first = AppLocalizations::load(locale("zh", {}, "CN"));
    EXPECT_EQ(first.tip(), q("提示"));
    const AppLocalizations second = AppLocalizations::load(locale("pt", {}, "BR"));
    // zh_CN is still registered after the second load, so the English texts below show that a
    // registered table is used only while the current locale selects it.
    EXPECT_TRUE(MessageCatalogue::instance().registeredNames().contains(q("zh_CN")));
    // Instances hold no state: the first one follows the later load too.
    EXPECT_EQ(first.tip(), q("tip"));
    EXPECT_EQ(second.tip(), q("tip"));
    EXPECT_EQ(appLocalizations().tip(), q("tip"));
    EXPECT_EQ(MessageCatalogue::instance().defaultLocale(), q("pt_BR"));
    // The first instance now answers in Japanese, a locale loaded after it was returned, so
    // callers must not keep an instance in order to pin a language.
    AppLocalizations::load(locale("ja", {}, {}));
    EXPECT_EQ(first.tip(), q("ヒント"));
}

TEST(CatalogueTest, TrayModeLabelsByComputedKey) {
    struct Case {
        const char* locale;
        const char* rule;
        const char* global;
        const char* direct;
    };
    // Where a table lacks the key, lookupByKey returns the key itself and not the English text.
    // That is why zh_TW shows "rule" while en shows "Rule". pt_BR has no table and behaves the
    // same.
    const Case cases[] = {
        {"en", "Rule", "Global", "Direct"},           {"zh_CN", "规则", "全局", "直连"},
        {"ja", "ルール", "グローバル", "ダイレクト"}, {"ru", "Правило", "Глобальный", "Прямой"},
        {"zh_TW", "rule", "global", "direct"},        {"zh_HK", "rule", "global", "direct"},
        {"zh_Hant", "rule", "global", "direct"},      {"pt_BR", "rule", "global", "direct"},
    };
    for (const Case& c : cases) {
        AppLocalizations::load(LocaleValue::fromTag(q(c.locale)));
        const AppLocalizations& l10n = appLocalizations();
        EXPECT_EQ(l10n.lookupByKey(q("rule")), q(c.rule)) << c.locale;
        EXPECT_EQ(l10n.lookupByKey(q("global")), q(c.global)) << c.locale;
        EXPECT_EQ(l10n.lookupByKey(q("direct")), q(c.direct)) << c.locale;
    }
}

TEST(CatalogueTest, AccessorsPerLocale) {
    struct Case {
        const char* locale;
        // Each case carries its own reader, so messages with different argument types can share
        // one loop.
        std::function<QString(const AppLocalizations&)> read;
        const char* expected;
    };
    // The noun is looked up first and then inserted into the sentence, so both parts must follow
    // the same locale: ja joins its own noun with its own pattern, while zh_TW lacks both keys and
    // yields the full English phrase.
    const auto details = [](const AppLocalizations& l) { return l.details(l.request()); };
    const auto nullTip = [](const AppLocalizations& l) { return l.nullTip(l.requests()); };
    // Year, month and day are inserted without padding or digit grouping: 2025, 3, 7 gives
    // "2025-3-7".
    const auto ymd = [](const AppLocalizations& l) { return l.memberDateYmdExpire(2025, 3, 7); };
    const auto perX = [](const AppLocalizations& l) { return l.memberInvitePerXPeople(); };
    const auto retry = [](const AppLocalizations& l) { return l.codeRetryInSeconds(60); };
    const auto guide = [](const AppLocalizations& l) { return l.guideLoadFailed(); };
    // Either part around the number may be empty. English has an empty prefix and gives "9% off",
    // while Chinese places text on both sides.
    const auto discount = [](const AppLocalizations& l) {
        return l.discountPrefix() + u'9' + l.discountSuffix();
    };
    const auto save = [](const AppLocalizations& l) { return l.saveInfo(q("12.5"), q("20")); };
    const auto summary = [](const AppLocalizations& l) { return l.promotionSummary(3, 300); };
    // Fallback to English works per message and not per locale: zh_TW translates the retry text
    // but shows the English guideLoadFailed, because its table lacks only that key. Japanese
    // likewise mixes its own details text with an English expiry date.
    const Case cases[] = {
        {"en", details, "Request details"},
        {"zh_CN", details, "请求详情"},
        {"ja", details, "リクエスト詳細"},
        {"ru", details, "Детали Запрос"},
        {"zh_TW", details, "Request details"},
        {"ja", nullTip, "現在リクエストはありません"},
        {"ru", nullTip, "Сейчас Запросы нет"},
        {"zh_HK", nullTip, "No Requests at the moment"},
        {"en", ymd, "2025-3-7 Expires"},
        {"zh_CN", ymd, "2025年3月7日到期"},
        {"zh_Hant", ymd, "2025年3月7日到期"},
        {"ja", ymd, "2025-3-7 Expires"},
        {"en", perX, "Invite 1"},
        {"zh_CN", perX, "每邀1人"},
        {"zh_TW", perX, "每邀1人"},
        {"zh_CN", retry, "60s 后重试"},
        {"zh_TW", retry, "60s 後重試"},
        {"ru", retry, "60s Retry"},
        {"zh_TW", guide, "Failed to load, automatically retrying..."},
        {"zh_HK", guide, "加載失敗，正在自動重試..."},
        {"zh_Hant", guide, "加載失敗，正在自動重試..."},
        {"ja", guide, "Failed to load, automatically retrying..."},
        {"en", discount, "9% off"},
        {"zh_CN", discount, "再打 9 折"},
        {"en", save, "Save 12.5$ (20%)"},
        {"zh_CN", save, "节省12.5$ (20%)"},
        {"zh_TW", save, "節省12.5$ (20%)"},
        {"zh_CN", summary, "已推广 3 人，共 300 个金币"},
        {"en", summary, "Invited 3 people, earned 300 coins in total"},
    };
    for (const Case& c : cases) {
        AppLocalizations::load(LocaleValue::fromTag(q(c.locale)));
        EXPECT_EQ(c.read(appLocalizations()), q(c.expected)) << c.locale << " " << c.expected;
    }
    AppLocalizations::load(LocaleValue::fromTag(q("en")));
    // Text that looks like a placeholder or a printf directive passes through an accessor
    // untouched.
    EXPECT_EQ(appLocalizations().memberValidUntil(q("{1}%s")), q("Valid until {1}%s"));
}

TEST(CatalogueTest, DelegateSupportsTheSupportedLanguages) {
    const AppLocalizationDelegate& delegate = AppLocalizationDelegate::instance();
    struct Case {
        LocaleValue locale;
        bool supported;
    };
    // Only the language decides: en_AU, ru_UA and zh_Hant_MO are supported without a table of that
    // exact name. "iw" is refused here, although the name rules above know it as an alias. Being
    // supported does not promise a translated table either: zh_SG counts as supported, yet loading
    // it directly gives English.
    const Case cases[] = {
        {locale("zh", {}, "SG"), true},  {locale("en", {}, "AU"), true},  {locale("pt", {}, "BR"), false},
        {locale("ja", {}, {}), true},    {locale("ru", {}, "UA"), true},  {locale("zh", "Hant", "MO"), true},
        {locale("de", {}, "DE"), false}, {locale("iw", {}, "IL"), false}, {locale("", {}, {}), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(delegate.isSupported(c.locale), c.supported) << c.locale.fullName().toStdString();
    // The QLocale overload has to agree with the LocaleValue one, so one supported and one
    // unsupported locale are repeated through it.
    EXPECT_TRUE(delegate.isSupported(QLocale(QLocale::Chinese, QLocale::Singapore)));
    EXPECT_FALSE(delegate.isSupported(QLocale(QLocale::Portuguese, QLocale::Brazil)));
    // Passing the delegate to itself stands for an unchanged delegate, which must not cause a
    // reload.
    EXPECT_FALSE(delegate.shouldReload(delegate));
    // Loading through the delegate changes the same global state as AppLocalizations::load, as the
    // next lookup shows.
    delegate.load(locale("ru", {}, {}));
    EXPECT_EQ(appLocalizations().cancel(), q("Отмена"));
}

TEST(CatalogueDeathTest, ReadingTheAccessorBeforeAnyLoadAnswersEnglish) {
    // A fresh process: earlier tests of this run have loaded locales already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 0 for English answers, 1 for a wrong text, 2 if a
    // locale was already loaded. std::_Exit ends it at once, without running static destructors or
    // exit handlers.
    EXPECT_EXIT(
        {
            if (AppLocalizations::isLoaded())
                std::_Exit(2); // not fresh after all: the check would prove nothing
            const bool english = appLocalizations().cancel() == q("Cancel") &&
                                 appLocalizations().guideNoInfo() == q("No navigation information");
            std::_Exit(english ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
