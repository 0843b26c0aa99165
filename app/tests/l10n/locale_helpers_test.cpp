/*
 * Checks the helpers that describe how long ago something was updated and that classify locales.
 * The age texts depend on both the age and the locale loaded just before the call, so each case
 * loads its locale first and passes a fixed current time. The classification cases use LocaleValue
 * and then repeat a few through QLocale.
 */
#include "l10n/locale_helpers.h"

#include "l10n_test_support.h"

#include <gtest/gtest.h>

using namespace nuvora;
using nuvora::test::q;

TEST(LocaleHelpersTest, LastUpdateTimeDescPerLocale) {
    // A fixed time is passed in as the current one, so the results do not depend on the clock or
    // on how long the test takes.
    const QDateTime now(QDate(2024, 5, 1), QTime(13, 5, 9));
    constexpr qint64 minute = 60, hour = 3600, day = 86400;
    struct Case {
        const char* locale;
        qint64 ageSeconds;
        const char* expected;
    };
    // The largest unit that fits is used and the rest is cut off: 3 hours 59 minutes gives 3
    // hours, and 45 days gives 45 / 30 = 1 month. 364 days is still counted in months, 364 / 30 =
    // 12, and 800 days gives 800 / 365 = 2 years. The unit word does not change with the number,
    // hence "1 Months Ago". zh_TW and zh_HK show English because their tables lack these words.
    const Case cases[] = {
        {"en", 59, "Just"},
        {"en", -3 * day, "Just"}, // a date in the future
        {"en", 5 * minute, "5 Minutes Ago"},
        {"en", 3 * hour + 59 * minute, "3 Hours Ago"},
        {"en", day - 1, "23 Hours Ago"},
        {"en", 2 * day, "2 Days Ago"},
        {"en", 29 * day + 23 * hour, "29 Days Ago"},
        {"en", 45 * day, "1 Months Ago"},
        {"en", 364 * day, "12 Months Ago"},
        {"en", 400 * day, "1 Years Ago"},
        {"en", 800 * day, "2 Years Ago"},
        {"zh_CN", 5 * minute, "5 分钟前"},
        {"zh_CN", 59, "刚刚"},
        {"zh_CN", 400 * day, "1 年前"},
        {"ja", 5 * minute, "5 分前"},
        {"ja", 30, "たった今"},
        {"ru", 5 * minute, "5 Минут назад"},
        {"ru", 1 * minute, "1 Минут назад"},
        {"ru", 10, "Только что"},
        {"zh_TW", 5 * minute, "5 Minutes Ago"},
        {"zh_HK", 2 * day, "2 Days Ago"},
    };
    for (const Case& c : cases) {
        const AppLocalizations l10n = AppLocalizations::load(LocaleValue::fromTag(q(c.locale)));
        // The age is subtracted from now, so the negative age in the cases becomes a date three
        // days ahead, which reads as "Just".
        EXPECT_EQ(lastUpdateTimeDesc(now.addSecs(-c.ageSeconds), l10n, now), q(c.expected))
            << c.locale << " " << c.ageSeconds;
    }
}

TEST(LocaleHelpersTest, EnglishAndTraditionalChineseLocales) {
    struct Case {
        LocaleValue locale;
        bool en;
        bool zhHant;
    };
    // Taiwan, Hong Kong and the Hant script each count as Traditional on their own, while a
    // country of CN does not.
    const Case cases[] = {
        {{q("en"), std::nullopt, std::nullopt}, true, false},
        {{q("en"), std::nullopt, q("GB")}, true, false},
        {{q("zh"), std::nullopt, q("CN")}, false, false},
        {{q("zh"), std::nullopt, q("TW")}, false, true},
        {{q("zh"), std::nullopt, q("HK")}, false, true},
        {{q("zh"), q("Hant"), std::nullopt}, false, true},
        {{q("zh"), std::nullopt, std::nullopt}, false, true}, // no country counts as Traditional
        {{q("zh"), q("Hans"), q("CN")}, false, false},
        {{q("ja"), std::nullopt, std::nullopt}, false, false},
        {{q("iw"), std::nullopt, q("IL")}, false, false},
        {{q("EN"), std::nullopt, std::nullopt}, false, false}, // codes are compared as given
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isEnLocale(c.locale), c.en) << c.locale.fullName().toStdString();
        EXPECT_EQ(isZhHantLocale(c.locale), c.zhHant) << c.locale.fullName().toStdString();
    }
    EXPECT_TRUE(isEnLocale(QLocale(QLocale::English, QLocale::Australia)));
    EXPECT_FALSE(isEnLocale(QLocale(QLocale::Japanese)));
    EXPECT_TRUE(isZhHantLocale(QLocale(QLocale::Chinese, QLocale::Taiwan)));
    EXPECT_TRUE(
        isZhHantLocale(QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::AnyTerritory)));
    EXPECT_FALSE(isZhHantLocale(QLocale(QLocale::Chinese, QLocale::China)));
    // Outdated codes are replaced by their current ones: iw becomes he, and ZR becomes CD.
    EXPECT_EQ(currentLanguageCode(q("iw")), q("he"));
    EXPECT_EQ(currentCountryCode(q("ZR")), q("CD"));
}
