/*
 * Checks small text, number, id, address and date helpers, mostly by running a table of inputs and
 * expected outputs through one function. The cases mark the borders: exact rounding ties, counters
 * past 64 bits, broken encodings, absent values and empty lists. The address choice is tested
 * through a function that takes the interface list as an argument, so those results do not depend
 * on the machine.
 */
#include "common/ext/extensions.h"
#include "common/utils.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <limits>

using namespace nuvora;

TEST(FixedTest, RoundsExactTiesAwayFromZeroAndTrimsZeros) {
    // Rounding to two decimals goes by the exact binary value. 0.125 is stored exactly, a true
    // tie, and goes up to 0.13; 0.995 is stored slightly below and gives 0.99, while 99.995 is
    // stored slightly above and gives 100. A negative value that rounds to zero loses its sign.
    const std::vector<std::pair<double, const char*>> cases{
        {0.125, "0.13"},
        {-0.125, "-0.13"},
        {0.375, "0.38"},
        {2.675, "2.67"}, // 2.675 is 2.67499... exactly
        {1.005, "1"},
        {1.5, "1.5"},
        {2.0, "2"},
        {3, "3"},
        {0.001, "0"},
        {-0.001, "0"},
        {0.995, "0.99"},
        {99.995, "100"},
        {9.999, "10"},
        {-9.995, "-9.99"},
        {1234.5, "1234.5"},
        {0.1, "0.1"},
        {1e21, "1000000000000000000000"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(fixed(value), QString::fromLatin1(text)) << value;
}

TEST(UtilsTest, OverwriteLabelCountsUp) {
    // Digits in a final pair of parentheses are counted up; otherwise (1) is appended. Leading
    // zeros are lost, so 007 becomes 8. The longest number does not fit in 64 bits, so the count
    // cannot pass through a 64-bit integer.
    const std::vector<std::pair<QString, QString>> cases{
        {"Home", "Home(1)"},         {"Home(1)", "Home(2)"},
        {"Home(9)", "Home(10)"},     {"Home(99)", "Home(100)"},
        {"Home(100)", "Home(101)"},  {"(1)", "(2)"},
        {"Home (x)", "Home (x)(1)"}, {"Home(007)", "Home(8)"},
        {"Home()", "Home()(1)"},     {"", "(1)"},
        {"A(1)(2)", "A(1)(3)"},      {"Home(99999999999999999999)", "Home(100000000000000000000)"},
    };
    for (const auto& [label, expected] : cases)
        EXPECT_EQ(utils().getOverwriteLabel(label), expected) << label.toStdString();
}

TEST(UtilsTest, UuidV4AndIdShapes) {
    // The fixed 4 is the version digit of a UUID, and 8, 9, a or b its variant digit.
    static const QRegularExpression uuid(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    static const QRegularExpression id("^[0-9]{16,}[a-z]{8}$");
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(uuid.match(utils().uuidV4()).hasMatch());
        EXPECT_TRUE(id.match(utils().id()).hasMatch());
    }
    EXPECT_NE(utils().uuidV4(), utils().uuidV4());
}

TEST(UtilsTest, FileNameForDisposition) {
    // A valid filename* wins over filename. Without the charset prefix, or with bytes that are not
    // UTF-8, the plain filename is used. Parameter names ignore case, and escaped quotes are
    // unescaped.
    const std::vector<std::pair<std::optional<QString>, std::optional<QString>>> cases{
        {std::nullopt, std::nullopt},
        {"attachment; filename*=UTF-8''%E6%9C%BA%E5%9C%BA.yaml; filename=\"fallback.yaml\"",
         QString::fromUtf8("\xe6\x9c\xba\xe5\x9c\xba.yaml")},
        {"attachment; filename*=plain.yaml; filename=\"fallback.yaml\"", "fallback.yaml"},
        {"attachment; FileName=\"my \\\"sub\\\".yaml\"", "my \"sub\".yaml"},
        {"attachment; filename=plain.yaml", "plain.yaml"},
        {"attachment; filename*=UTF-8''%FF%FE; filename=ok.yaml", "ok.yaml"}, // not UTF-8
        {"attachment", std::nullopt},
        {"inline; name=x", std::nullopt},
    };
    for (const auto& [header, expected] : cases)
        EXPECT_EQ(utils().getFileNameForDisposition(header), expected)
            << header.value_or("(none)").toStdString();
}

TEST(UtilsTest, LocaleForString) {
    EXPECT_EQ(utils().getLocaleForString(std::nullopt), std::nullopt);
    // Three parts are language, script and country; with two, the second is the country. Four
    // parts give no locale.
    EXPECT_EQ(utils().getLocaleForString("zh_Hant_TW"), (LocaleValue{"zh", "Hant", "TW"}));
    EXPECT_EQ(utils().getLocaleForString("en_US"), (LocaleValue{"en", std::nullopt, "US"}));
    EXPECT_EQ(utils().getLocaleForString("zh"), (LocaleValue{"zh", std::nullopt, std::nullopt}));
    EXPECT_EQ(utils().getLocaleForString("a_b_c_d"), std::nullopt);
}

TEST(UtilsTest, LocalIpPrefersWifiThenIPv4AndSkipsLoopbackAndLinkLocal) {
    using Addresses = QList<QHostAddress>;
    const QHostAddress wired("192.168.1.2"), wifi("10.0.0.5"), v6("2001:db8::5");
    // The first WLAN lists IPv6 first, yet its IPv4 address is taken. An IPv4 address on a later
    // interface also beats IPv6 on an earlier one. With no usable address the answer is an empty
    // string.
    const std::vector<std::pair<QList<NetworkInterfaceInfo>, QString>> cases{
        {{{"Ethernet", Addresses{wired}}, {"WLAN", Addresses{v6, wifi}}}, "10.0.0.5"},
        {{{"enp3s0", Addresses{wired}}, {"wlp2s0", Addresses{wifi}}}, "10.0.0.5"},
        {{{"lo", Addresses{QHostAddress("127.0.0.1")}}, {"eth1", Addresses{QHostAddress("fe80::1"), wired}}},
         "192.168.1.2"},
        {{{"tun0", Addresses{v6}}, {"eth1", Addresses{wired}}}, "192.168.1.2"},
        {{{"tun0", Addresses{v6}}}, "2001:db8::5"},
        {{{"lo", Addresses{QHostAddress("::1"), QHostAddress("169.254.3.3")}}, {"eth1", {}}}, ""},
        {{}, ""},
    };
    for (const auto& [interfaces, expected] : cases)
        EXPECT_EQ(Utils::pickLocalIpAddress(interfaces), expected);
    EXPECT_EQ(utils().getLocalIpAddress(false), std::nullopt);
    EXPECT_TRUE(utils().getLocalIpAddress(true).has_value());
}

TEST(ExtensionsTest, TextAndDateHelpers) {
    EXPECT_EQ(toMd5(""), "d41d8cd98f00b204e9800998ecf8427e");
    // The hash covers the UTF-8 bytes, not QString's UTF-16 units.
    EXPECT_EQ(toMd5(QString::fromUtf8("\xe4\xbd\xa0")), "df1fd9101108b40d26977a8d0bb9fd1e");
    EXPECT_EQ(splitByMultipleSeparators(" a.com, b.com;;c.com  d,"),
              (QStringList{"a.com", "b.com", "c.com", "d"}));
    EXPECT_TRUE(splitByMultipleSeparators(" ,; ").isEmpty());
    EXPECT_FALSE(isNotNullOrEmpty(std::nullopt));
    EXPECT_FALSE(isNotNullOrEmpty(QString()));
    EXPECT_TRUE(isNotNullOrEmpty(QString("x")));

    const QDateTime date(QDate(2024, 5, 1), QTime(13, 5, 9, 120));
    EXPECT_EQ(showFull(date), "2024-05-01 13:05:09");
    EXPECT_TRUE(isBeforeNow(date));
    EXPECT_FALSE(isBeforeNow(QDateTime::currentDateTime().addSecs(60)));

    // The separator goes between elements, so three values give five and an empty list stays
    // empty.
    EXPECT_EQ(separated(std::vector<int>{1, 2, 3}, 0), (std::vector<int>{1, 0, 2, 0, 3}));
    EXPECT_TRUE(separated(std::vector<int>{}, 0).empty());
    EXPECT_EQ(utils().getTrayIconPath(), "assets/images/icon.ico");
}
