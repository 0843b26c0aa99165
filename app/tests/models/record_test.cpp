/*
 * Exercises what NUVORA_RECORD gives a struct: JSON writing and reading, a text form, equality and
 * a hash. Sample combines many field options and goes through toJson, fromJson and toText, while
 * smaller structs isolate single features. Holder has a list that compares by identity, Wallet a
 * custom type added through ValueTraits, and Login fields that are masked in the text form. Input
 * that cannot be decoded is expected to raise DecodeError, and some tests also pin its message.
 */
#include "enum/enums.h"
#include "models/record.h"
#include "models/settings_parts.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace nuvora;
using nuvora::test::parse;

namespace {

// A record that exercises every field option of the toolkit.
struct Sample {
    QString id;
    std::optional<QString> label;
    LogLevel logLevel = LogLevel::info;
    // Two different values apply to this field: off in a newly made Sample, and always, from
    // orElse below, when the JSON holds a name outside the table.
    FindProcessMode findProcessMode = FindProcessMode::off;
    std::optional<DnsMode> dnsMode;
    bool isUpdating = false;
    int port = 7890;
    double ratio = 1.0;
    std::vector<QString> expectedFilter;
    std::map<QString, int> counts;
    std::optional<SubscriptionInfo> subscription;
    std::chrono::microseconds interval{0};
    // The order of this list sets the order of the JSON keys and of the text form. A JSON key is
    // the member name unless json gives another, while the text form keeps the member name either
    // way: logLevel there, LogLevel in JSON. notWritten affects output alone, so isUpdating can
    // still be read.
    NUVORA_RECORD(Sample,
                  NUVORA_F(id).required(),
                  NUVORA_F(label),
                  NUVORA_F(logLevel).json("LogLevel"),
                  NUVORA_F(findProcessMode).json("find-process-mode").orElse(FindProcessMode::always),
                  NUVORA_F(dnsMode).json("enhanced-mode"),
                  NUVORA_F(isUpdating).notWritten(),
                  NUVORA_F(port),
                  NUVORA_F(ratio),
                  NUVORA_F(expectedFilter).json("expected-filter"),
                  NUVORA_F(counts),
                  NUVORA_F(subscription),
                  NUVORA_F(interval))
};

} // namespace

TEST(RecordTest, WritesEveryFieldInDeclarationOrderWithItsKey) {
    Sample s;
    s.id = "1";
    s.isUpdating = true; // run-time only: never written
    // Durations are written as whole microseconds, so 600 ms becomes 600 x 1000 = 600000.
    s.interval = std::chrono::milliseconds(600);
    s.expectedFilter = {"a", "b"};
    EXPECT_EQ(toJson(s).dump(),
              R"({"id":"1","label":null,"LogLevel":"info","find-process-mode":"off","enhanced-mode":null,)"
              R"("port":7890,"ratio":1.0,"expected-filter":["a","b"],"counts":{},"subscription":null,)"
              R"("interval":600000})");
}

TEST(RecordTest, ReadsBackWhatItWrites) {
    Sample s;
    // isUpdating is left at its default in this test: it is not written, so a true value would not
    // come back.
    s.id = "7";
    s.label = "Home";
    s.dnsMode = DnsMode::fakeIp;
    s.counts = {{"x", 1}};
    s.subscription = SubscriptionInfo{1, 2, 3, 4};
    s.interval = std::chrono::seconds(3);
    EXPECT_EQ(fromJson<Sample>(toJson(s)), s);
    EXPECT_EQ(toJson(s)["enhanced-mode"], "fake-ip");
}

TEST(RecordTest, ReaderRules) {
    struct Case {
        const char* name;
        const char* json;
        std::function<void(const Sample&)> check; // empty: a decoding error is expected
    };
    // An absent or null field takes its default, except for the required id, where both are
    // errors. Reals are cut toward zero, 8080.9 to 8080 and -3.7 to -3, but the range is still
    // checked: 4294967296 is 2^32, which would wrap to 0 in a 32-bit int and is refused instead.
    const std::vector<Case> cases = {
        {"missing values take defaults",
         R"({"id":"1"})",
         [](const Sample& s) {
             EXPECT_EQ(s.port, 7890);
             EXPECT_EQ(s.logLevel, LogLevel::info);
             EXPECT_FALSE(s.label.has_value());
             EXPECT_FALSE(s.subscription.has_value());
         }},
        {"null takes the default",
         R"({"id":"1","port":null,"label":null,"LogLevel":null})",
         [](const Sample& s) {
             EXPECT_EQ(s.port, 7890);
             EXPECT_FALSE(s.label.has_value());
         }},
        {"a real in an integer field is truncated",
         R"({"id":"1","port":8080.9})",
         [](const Sample& s) { EXPECT_EQ(s.port, 8080); }},
        {"a negative real truncates toward zero",
         R"({"id":"1","port":-3.7})",
         [](const Sample& s) { EXPECT_EQ(s.port, -3); }},
        {"an integer in a real field",
         R"({"id":"1","ratio":2})",
         [](const Sample& s) { EXPECT_EQ(s.ratio, 2.0); }},
        {"an unknown name takes the field's fallback",
         R"({"id":"1","find-process-mode":"strict"})",
         [](const Sample& s) { EXPECT_EQ(s.findProcessMode, FindProcessMode::always); }},
        {"the run-time field is still read",
         R"({"id":"1","isUpdating":true})",
         [](const Sample& s) { EXPECT_TRUE(s.isUpdating); }},
        {"nested records",
         R"({"id":"1","subscription":{"upload":5}})",
         [](const Sample& s) {
             EXPECT_EQ(s.subscription, (SubscriptionInfo{5, 0, 0, 0}));
         }},
        {"a required field missing", R"({"port":1})", {}},
        {"a required field null", R"({"id":null})", {}},
        {"a boolean is not an integer", R"({"id":"1","port":true})", {}},
        {"a text is not an integer", R"({"id":"1","port":"80"})", {}},
        {"an integer is not a text", R"({"id":1})", {}},
        {"an integer outside the field's range", R"({"id":"1","port":4294967296})", {}},
        {"a real outside the field's range", R"({"id":"1","port":1e300})", {}},
        {"an unknown enumeration name without fallback", R"({"id":"1","LogLevel":"verbose"})", {}},
        {"an enumeration name in another case", R"({"id":"1","enhanced-mode":"fakeIp"})", {}},
        {"a list of the wrong kind", R"({"id":"1","expected-filter":"a"})", {}},
        {"a wrong kind inside a list", R"({"id":"1","expected-filter":["a",1]})", {}},
        {"a wrong kind inside a nested record", R"({"id":"1","subscription":{"upload":"5"}})", {}},
        {"not an object", R"([1])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case ending in {} holds an empty function, which tests false and selects the branch
        // that expects a throw.
        if (c.check) {
            c.check(fromJson<Sample>(parse(c.json)));
        } else {
            EXPECT_THROW(fromJson<Sample>(parse(c.json)), DecodeError);
        }
    }
}

TEST(RecordTest, DecodingErrorsNameTheField) {
    try {
        fromJson<Sample>(parse(R"({"id":"1","subscription":{"total":false}})"));
        // Reached if decoding returns normally; without it the message would go unchecked and the
        // test would still pass.
        FAIL();
    } catch (const DecodeError& e) {
        // Both levels put their record and field in front of the inner message, so a nested
        // failure reads from the outside in.
        EXPECT_STREQ(e.what(), "Sample.subscription: SubscriptionInfo.total: expected a number, got boolean");
    }
    // Text that is not JSON at all raises the same exception type as a wrong field, so a caller
    // can handle both in one place.
    EXPECT_THROW(fromJsonText<Sample>("{not json"), DecodeError);
}

TEST(RecordTest, TextForm) {
    EXPECT_EQ(toText(SubscriptionInfo{}), "SubscriptionInfo(upload: 0, download: 0, total: 0, expire: 0)");
    Sample s;
    s.id = "1";
    s.ratio = 1.5;
    s.expectedFilter = {"a"};
    s.counts = {{"k", 2}};
    s.interval = std::chrono::milliseconds(600);
    // An unset optional prints as null, and isUpdating appears although JSON leaves it out. The
    // interval prints as hours, minutes and seconds with six decimals, so 600 ms reads
    // 0:00:00.600000.
    EXPECT_EQ(toText(s),
              "Sample(id: 1, label: null, logLevel: LogLevel.info, findProcessMode: FindProcessMode.off, "
              "dnsMode: null, isUpdating: false, port: 7890, ratio: 1.5, expectedFilter: [a], "
              "counts: {k: 2}, subscription: null, interval: 0:00:00.600000)");
    // A whole real keeps one decimal, so the text still tells it apart from an integer.
    s.ratio = 2;
    EXPECT_TRUE(toText(s).contains("ratio: 2.0,"));
}

// Reals read as plain decimals, however large or small: the shortest digits
// that give the value back, never an exponent.
TEST(RecordTest, RealsInTheTextFormHaveNoExponent) {
    // The values cover both directions in which an exponent could appear: 1e21 needs trailing
    // zeros and 1.5e-7 leading ones. -0.0 must keep its sign, and 1.0 / 3.0, which has no finite
    // decimal form, must stop at the digits needed to read it back.
    const std::pair<double, const char*> cases[] = {
        {100000.0, "100000.0"},
        {0.0001, "0.0001"},
        {1e21, "1000000000000000000000.0"},
        {1.5e-7, "0.00000015"},
        {0.1, "0.1"},
        {-2.0, "-2.0"},
        {-0.0, "-0.0"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456789.125, "123456789.125"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(toText(value), text) << text;
    // Written out, the largest and the smallest positive double take hundreds of digits. They are
    // therefore checked by their properties: no exponent, and the same value after conversion
    // back.
    for (const double extreme :
         {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
        const QString text = toText(extreme);
        EXPECT_FALSE(text.contains(u'e') || text.contains(u'E')) << text.toStdString();
        EXPECT_EQ(text.toDouble(), extreme);
    }
}

TEST(RecordTest, CopyKeepsOrClearsOptionalFields) {
    Sample original;
    original.id = "1";
    original.label = "Home";

    // Copy-and-modify: a field that is not named keeps its value, one named as
    // absent is written as null; the original is untouched.
    Sample kept = original;
    kept.port = 1;
    Sample cleared = original;
    cleared.label = std::nullopt;
    EXPECT_EQ(toJson(kept)["label"], "Home");
    EXPECT_TRUE(toJson(cleared)["label"].is_null());
    EXPECT_EQ(toJson(original)["label"], "Home");
    EXPECT_NE(kept, original);
    EXPECT_EQ(fromJson<Sample>(toJson(cleared)), cleared);
}

TEST(RecordTest, EqualityAndHash) {
    Sample a;
    a.id = "1";
    a.expectedFilter = {"x", "y"};
    Sample b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Sample>{}(a), std::hash<Sample>{}(b));

    b.expectedFilter = {"y", "x"}; // lists compare in order
    EXPECT_NE(a, b);

    // Three elements go in and two of them are equal, so two remain. This works only if the record
    // supplies both std::hash and operator==, and the two agree.
    std::unordered_set<SubscriptionInfo> set{
        SubscriptionInfo{}, SubscriptionInfo{}, SubscriptionInfo{1, 0, 0, 0}};
    EXPECT_EQ(set.size(), 2u);
}

namespace {
struct Holder {
    FixedList<int> items{3};
    int other = 0;
    NUVORA_RECORD(Holder, NUVORA_F(items), NUVORA_F(other))
};
} // namespace

TEST(RecordTest, BoundedListFieldsCompareByIdentity) {
    Holder a;
    a.items.add(1);
    Holder b = a; // the same list object
    b.other = 0;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Holder>{}(a), std::hash<Holder>{}(b));

    Holder appended = a;
    appended.items = a.items.copyWith(); // same items, a new list object
    appended.items.add(2);
    // copyWith made a separate list object over the same store, so the 2 added through appended
    // also shows in a, whose text form reads [1, 2] although just 1 was added to it. The contents
    // are equal, and the inequality comes from the list objects being different.
    EXPECT_NE(a, appended);
    EXPECT_EQ(a.items.list(), appended.items.list()); // the store is shared
    EXPECT_EQ(toText(a), "Holder(items: [1, 2], other: 0)");
}

namespace {

// A value type of its own, plugged in once; its optionals and lists then work too.
struct Cents {
    qint64 amount = 0;
    bool operator==(const Cents&) const = default;
};

} // namespace

// This must stand before Wallet, because a specialisation has to be declared before its first use.
// write and read have to mirror each other for round trips to work. Equality is not part of the
// traits and comes from the operator== of Cents.
template <>
struct nuvora::ValueTraits<Cents> {
    static Json write(const Cents& v) { return std::to_string(v.amount) + "c"; }
    static Cents read(const Json& j) {
        // A JSON value that is not a text fails in this call, before the suffix is looked at.
        const QString text = fromJson<QString>(j);
        bool ok = false;
        // The number is taken from all but the last character, and the suffix is tested
        // afterwards; both must hold. 250c gives 250, while x leaves nothing to convert, so ok is
        // false and the error quotes the whole text.
        const qint64 amount = text.chopped(1).toLongLong(&ok);
        if (!text.endsWith(u'c') || !ok)
            throw DecodeError("not an amount: " + text.toStdString());
        return {amount};
    }
    static void appendText(QString& out, const Cents& v) { out += QString::number(v.amount) + u'c'; }
    static std::size_t hash(const Cents& v) { return std::hash<qint64>{}(v.amount); }
};

namespace {

struct Wallet {
    Cents balance;
    std::optional<Cents> limit;
    std::vector<Cents> history;
    NUVORA_RECORD(Wallet, NUVORA_F(balance).required(), NUVORA_F(limit), NUVORA_F(history))
};

} // namespace

TEST(RecordTest, AValueTypePlugsInThroughItsTraits) {
    const Wallet w{{250}, Cents{1000}, {{1}, {2}}};
    EXPECT_EQ(toJson(w).dump(), R"({"balance":"250c","limit":"1000c","history":["1c","2c"]})");
    EXPECT_EQ(fromJson<Wallet>(toJson(w)), w);
    EXPECT_EQ(toText(w), "Wallet(balance: 250c, limit: 1000c, history: [1c, 2c])");
    EXPECT_EQ(std::hash<Wallet>{}(w), std::hash<Wallet>{}(Wallet{{250}, Cents{1000}, {{1}, {2}}}));
    // The two wallets differ in limit alone, so an unset optional must count as different from a
    // set one.
    EXPECT_NE(w, (Wallet{{250}, std::nullopt, {{1}, {2}}}));
    try {
        fromJson<Wallet>(parse(R"({"balance":"250c","history":["1c","x"]})"));
        FAIL();
    } catch (const DecodeError& e) {
        // The message names the list field but not the position of the element that failed, here
        // the second one.
        EXPECT_STREQ(e.what(), "Wallet.history: not an amount: x");
    }
}

namespace {
// password is a plain text and code an optional, so the mask is tested on both kinds of field.
struct Login {
    QString user;
    QString password;
    std::optional<QString> code;
    NUVORA_RECORD(Login, NUVORA_F(user), NUVORA_F(password).redacted(), NUVORA_F(code).redacted())
};
} // namespace

// A secret never shows in the text form (and so in a log or a test failure),
// not even whether it is set; JSON, equality and the hash still carry it.
TEST(RecordTest, RedactedFieldsShowAMaskInTheTextFormOnly) {
    const Login a{"ann", "hunter2", QStringLiteral("123456")};
    const Login b{"ann", "other", std::nullopt};
    EXPECT_EQ(toText(a), "Login(user: ann, password: ***, code: ***)");
    // b has a shorter password and no code, yet prints the same text, so the mask gives away
    // neither length nor presence.
    EXPECT_EQ(toText(b), toText(a));
    EXPECT_EQ(toJson(a).dump(), R"({"user":"ann","password":"hunter2","code":"123456"})");
    EXPECT_EQ(fromJson<Login>(toJson(a)), a);
    EXPECT_NE(a, b);
    // This differs from a in code alone, so a masked field still takes part in equality. The next
    // check does the same for the hash, with one character of the password changed.
    EXPECT_NE(a, (Login{"ann", "hunter2", std::nullopt}));
    EXPECT_NE(std::hash<Login>{}(a), std::hash<Login>{}(Login{"ann", "hunter3", QStringLiteral("123456")}));
}
