// The compiled tables against English, the key groups each locale holds, and
// the data files they are generated from.
#include "l10n/app_localizations.h"
#include "l10n/message_catalogue.h"
#include "l10n/message_tables.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

using namespace nuvora;

namespace {

// The keys are plain ASCII, so Latin-1 decoding is exact. Being a set, it would hide a key listed
// twice; the counts checked below would reveal that.
QSet<QString> keySet(std::initializer_list<const char*> keys) {
    QSet<QString> set;
    for (const char* k : keys)
        set.insert(QString::fromLatin1(k));
    return set;
}

// Held by all seven tables.
const QSet<QString> groupB = keySet({
    "agreeContent",
    "agreeProtocol",
    "agreeProtocolAnd",
    "agreeToProtocol",
    "appInitializing",
    "cancel",
    "cannotConnectServerCheckNetwork",
    "checkUpdateError",
    "countryPickerClose",
    "disagree",
    "discoverNewVersion",
    "exitApp",
    "goDownload",
    "nonMemberDataPackagePurchaseNotSupported",
    "privacyAgreeRequiredContentPrefix",
    "privacyAgreeRequiredContentSuffix",
    "privacyAgreeRequiredTitle",
    "retry",
    "welcomeToApp",
});
// en, zh_CN, zh_HK, zh_Hant (not zh_TW).
const QSet<QString> groupC = keySet({"guideLoadFailed", "guideNoInfo"});
// en, ja, ru, zh_CN.
const QSet<QString> groupD = keySet({
    "add",
    "ago",
    "agree",
    "cacheCorrupt",
    "confirm",
    "create",
    "creationTime",
    "days",
    "destination",
    "destinationGeoIP",
    "destinationIPASN",
    "details",
    "direct",
    "dnsMode",
    "doYouWantToPass",
    "download",
    "exit",
    "global",
    "host",
    "hours",
    "intranetIP",
    "just",
    "memoryInfo",
    "minutes",
    "months",
    "networkSpeed",
    "networkType",
    "noData",
    "nullTip",
    "password",
    "profile",
    "progress",
    "proxyChains",
    "remoteDestination",
    "request",
    "requests",
    "rule",
    "search",
    "show",
    "source",
    "specialProxy",
    "specialRules",
    "start",
    "stop",
    "systemProxy",
    "tip",
    "tun",
    "upload",
    "vpnTip",
    "years",
});

// Drops order and duplicates, so tables can be compared by content. Duplicates show up as a
// difference between this set's size and that of the key list.
QSet<QString> keysOf(const MessageTable& table) {
    return QSet<QString>(table.keys.begin(), table.keys.end());
}

// Collects single-digit placeholders in sorted order. "Save {0}$ ({1}%)" gives {0} and {1}.
// Sorting lets a translation reorder its arguments, while a repeated placeholder still counts each
// time.
QStringList placeholders(const QString& text) {
    QStringList found;
    for (const auto& m : QRegularExpression(QStringLiteral("\\{\\d\\}")).globalMatch(text))
        found.append(m.captured());
    found.sort();
    return found;
}

const MessageTable& table(const char* name) {
    const MessageTable* t = findExact(QString::fromLatin1(name));
    // Throwing turns a missing table into a failure that names the locale, where a null pointer
    // would crash the whole run.
    if (!t)
        throw std::runtime_error(std::string("no table ") + name);
    return *t;
}

} // namespace

TEST(TablesTest, EachTableHoldsExactlyItsGroups) {
    const MessageTable& en = table("en");
    ASSERT_EQ(en.keys.size(), 292);
    ASSERT_EQ(keysOf(en).size(), 292) << "duplicate English keys";
    const QSet<QString> all = keysOf(en);
    // Must hold before the subtraction below: a group key unknown to English would otherwise drop
    // out silently and leave group A looking right.
    ASSERT_TRUE(all.contains(groupB) && all.contains(groupC) && all.contains(groupD));
    // Group A is whatever the listed groups leave over: 292 - 19 - 2 - 50 = 221. A new English key
    // that is not put into another group lands here and is then expected in the four Chinese
    // tables as well.
    const QSet<QString> groupA = all - groupB - groupC - groupD;
    ASSERT_EQ(groupA.size(), 221);

    struct Case {
        const char* locale;
        QSet<QString> keys;
        qsizetype count;
    };
    // The counts follow from the group sizes: 221 + 19 + 2 = 242 for zh_HK and zh_Hant, 221 + 19 =
    // 240 for zh_TW, and 19 + 50 = 69 for ja and ru. Adding or moving a key means changing both
    // the groups and these numbers.
    const Case cases[] = {
        {"en", all, 292},
        {"zh_CN", all, 292},
        {"zh_HK", groupA + groupB + groupC, 242},
        {"zh_Hant", groupA + groupB + groupC, 242},
        {"zh_TW", groupA + groupB, 240},
        {"ja", groupB + groupD, 69},
        {"ru", groupB + groupD, 69},
    };
    for (const Case& c : cases) {
        const MessageTable& t = table(c.locale);
        EXPECT_EQ(t.localeName, QString::fromLatin1(c.locale));
        EXPECT_EQ(t.keys.size(), c.count) << c.locale;
        // The count above looks at the list and this line at the set, so together they rule out
        // duplicates as well as missing and extra keys. The message prints the difference in both
        // directions.
        EXPECT_EQ(keysOf(t), c.keys) << c.locale << ": missing "
                                     << (c.keys - keysOf(t)).values().join(u' ').toStdString() << "; extra "
                                     << (keysOf(t) - c.keys).values().join(u' ').toStdString();
    }
}

TEST(TablesTest, TranslationsUseTheEnglishPlaceholders) {
    const MessageTable& en = table("en");
    int withArguments = 0;
    for (const QString& name : tableLocaleNames()) {
        const MessageTable& t = *findExact(name);
        for (const QString& key : t.keys) {
            // A translation that loses a placeholder would drop a value from the text, and one
            // that adds a placeholder would show it raw.
            EXPECT_EQ(placeholders(t.messages[key]), placeholders(en.messages[key]))
                << name.toStdString() << " " << key.toStdString();
            // Counts the messages with arguments in one complete table. Without the total checked
            // at the end, a pattern that matched nothing would let every comparison above pass on
            // empty lists.
            if (name == u"zh_CN" && !placeholders(t.messages[key]).isEmpty())
                ++withArguments;
        }
    }
    EXPECT_EQ(withArguments, 21);
}

TEST(TablesTest, CompiledTablesMatchTheDataFiles) {
    for (const QString& name : tableLocaleNames()) {
        // NUVORA_L10N_ASSETS has to be a string literal supplied by the build, because it is
        // joined with the file name pattern at compile time.
        QFile file(QStringLiteral(NUVORA_L10N_ASSETS "/%1.json").arg(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        // Unparsable content gives an empty object, which the size check below catches.
        const QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
        const MessageTable& t = *findExact(name);
        ASSERT_EQ(json.size(), t.keys.size()) << name.toStdString();
        for (auto it = json.begin(); it != json.end(); ++it)
            EXPECT_EQ(t.messages.value(it.key()), it.value().toString())
                << name.toStdString() << " " << it.key().toStdString();
        QStringList sorted = t.keys;
        sorted.sort(); // code-point order
        EXPECT_EQ(t.keys, sorted) << name.toStdString();
    }
}

TEST(TablesTest, TextsKeepBlanksLineBreaksQuotesAndPunctuation) {
    struct Case {
        const char* locale;
        const char* key;
        const char* text;
    };
    // These texts are easily damaged by trimming or by copying between locales: " Ago" needs its
    // leading blank because it follows a unit, and the same unit has a blank in zh_HK but none in
    // zh_TW. zh_Hant agrees with zh_HK on monthsUnit but with zh_TW on homeModeRule, so neither
    // can stand in for it.
    const Case cases[] = {
        {"en", "ago", " Ago"},
        {"en", "discountPrefix", ""},
        {"en", "discountSuffix", "% off"},
        {"en", "agreeTermsAnd", " & "},
        {"en", "agreeProtocol", "If you agree, please tap \"Agree\" to accept our services."},
        {"en", "memberCopySuccess", "Copied successfully.\nGo invite your friends!"},
        {"en", "saveInfo", "Save {0}$ ({1}%)"},
        {"zh_CN", "ago", "前"},
        {"zh_CN", "discountPrefix", "再打 "},
        {"zh_CN", "forgotPassword", "忘记密码?"},
        {"zh_CN", "memberPromotionCodePrefix", "推广码："},
        {"zh_CN", "buySuccessButRefreshFailed", "购买成功,但刷新失败，请检查网络后重启app"},
        {"zh_TW", "monthsUnit", "個月"},
        {"zh_HK", "monthsUnit", " 個月"},
        {"zh_Hant", "monthsUnit", " 個月"},
        {"zh_TW", "homeModeRule", "智慧代理"},
        {"zh_HK", "homeModeRule", "智能代理"},
        {"zh_Hant", "homeModeRule", "智慧代理"},
        {"zh_TW", "promotionErrorPrefix", "發生錯誤: "},
        {"ja", "appInitializing", "アプリを初期化しています…"},
        {"ru", "ago", " назад"},
    };
    for (const Case& c : cases) {
        const MessageTable& t = table(c.locale);
        // Checked separately because value() returns an empty string for a missing key, which
        // would pass for the English discountPrefix, whose text really is empty.
        ASSERT_TRUE(t.messages.contains(QString::fromLatin1(c.key))) << c.locale << " " << c.key;
        EXPECT_EQ(t.messages.value(QString::fromLatin1(c.key)), QString::fromUtf8(c.text))
            << c.locale << " " << c.key;
    }
    // Eight texts of every Chinese table are two lines.
    for (const char* locale : {"zh_CN", "zh_TW", "zh_HK", "zh_Hant"}) {
        // Exactly one line feed is required, so neither a lost break nor an extra one gets
        // through.
        for (const char* key :
             {"memberCopySuccess", "memberInviteRewardAfterTarget", "memberInviteRewardFirst",
              "memberInviteRewardReachTarget", "promotionBindSuccess", "promotionCodeCopied",
              "promotionLinkCopied", "signUpSuccess"})
            EXPECT_EQ(table(locale).messages.value(QString::fromLatin1(key)).count(u'\n'), 1)
                << locale << " " << key;
    }
}

TEST(TablesTest, MissingKeysShowEnglishWithTheirArguments) {
    const MessageTable& en = table("en");
    // The first argument contains a placeholder itself: "{0}" must become "A{1}" and stay so, not
    // "AB". Arguments a message has no place for are ignored, so one list serves all keys.
    const QStringList arguments = {QStringLiteral("A{1}"), QStringLiteral("B"), QStringLiteral("C")};
    for (const QString& name : tableLocaleNames()) {
        AppLocalizations::load(LocaleValue::fromTag(name));
        const MessageTable& t = *findExact(name);
        // Compares addresses, so the load must have selected this very table. Otherwise the loop
        // below would measure another locale's texts.
        ASSERT_EQ(MessageCatalogue::instance().currentTable(), &t) << name.toStdString();
        for (const QString& key : en.keys) {
            const QString& english = en.messages[key];
            // The choice depends on whether the key exists and not on whether its text is empty,
            // so a deliberately empty translation is not replaced by English.
            const QString expected =
                formatMessage(t.messages.contains(key) ? t.messages[key] : english, arguments);
            EXPECT_EQ(MessageCatalogue::instance().message(key, english, arguments), expected)
                << name.toStdString() << " " << key.toStdString();
        }
    }
}
