/*
 * Checks that the typed accessors and the raw key-value store agree: a value set through
 * DefaultStoreValues or EncryptedStoreValues is read back through its accessor and, for many
 * entries, straight from KvStore under its literal key. Both accessors work on the same store in a
 * temporary folder, so the raw reads see what either one wrote. The key strings are thereby
 * pinned, and renaming one in an accessor fails here. Later tests cover JSON entries, which are
 * deleted when they cannot be understood, and the gate that holds back IP look-ups.
 */
#include "storage/store_values.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace nuvora {
namespace {

// The member order matters: the folder must exist before the store is opened in it, and the
// accessors need the store. Destruction runs in reverse, so the folder is removed last.
class StoreValuesTest : public ::testing::Test {
protected:
    QTemporaryDir _dir;
    KvStore _store{_dir.path() + QStringLiteral("/mmkv"), QStringLiteral("values")};
    DefaultStoreValues _default{_store};
    EncryptedStoreValues _encrypted{_store};
};

// One row of the text table. The std::function members take the accessor object as their first
// argument, which lets plain member function pointers fill them.
struct TextCase {
    QString key;
    std::function<std::optional<QString>(const EncryptedStoreValues&)> get;
    std::function<void(EncryptedStoreValues&, const std::optional<QString>&)> set;
};

TEST_F(StoreValuesTest, TextKeysStartAbsentRoundTripAndRemoveOnNone) {
    using E = EncryptedStoreValues;
    const std::vector<TextCase> cases = {
        {"token", &E::token, &E::setToken},
        {"config", &E::config, &E::setConfig},
        {"profile", &E::profile, &E::setProfile},
        {"connectedTimeDate", &E::connectedTimeDate, &E::setConnectedTimeDate},
        {"saved_email", &E::savedEmail, &E::setSavedEmail},
        {"saved_email_password", &E::savedEmailPassword, &E::setSavedEmailPassword},
        {"saved_phone", &E::savedPhone, &E::setSavedPhone},
        {"saved_phone_password", &E::savedPhonePassword, &E::setSavedPhonePassword},
        {"saved_phone_dial_code", &E::savedPhoneDialCode, &E::setSavedPhoneDialCode},
        {"saved_phone_iso_code", &E::savedPhoneIsoCode, &E::setSavedPhoneIsoCode},
        {"external_controller_secret", &E::externalControllerSecret, &E::setExternalControllerSecret},
    };
    for (const auto& c : cases) {
        // The rows share one test, so the trace is what tells which key a failure belongs to.
        SCOPED_TRACE(c.key.toStdString());
        EXPECT_EQ(c.get(_encrypted), std::nullopt);
        c.set(_encrypted, QStringLiteral("value of ") + c.key);
        EXPECT_EQ(c.get(_encrypted), QStringLiteral("value of ") + c.key);
        // The raw read proves the key itself; the accessor pair alone would also agree under a
        // misspelt one.
        EXPECT_EQ(_store.text(c.key), QStringLiteral("value of ") + c.key);
        // None has to delete the entry, not store an empty text, hence the check with contains.
        c.set(_encrypted, std::nullopt);
        EXPECT_FALSE(_store.contains(c.key));
    }
    // The list is JSON, but this accessor passes it through as plain text, character for
    // character.
    _default.setReadAnnouncementIds(QStringLiteral("[\"3\",\"12\"]"));
    EXPECT_EQ(_store.text(QStringLiteral("readAnnouncementIds")), QStringLiteral("[\"3\",\"12\"]"));
    EXPECT_EQ(_default.readAnnouncementIds(), QStringLiteral("[\"3\",\"12\"]"));
}

// Gives the lambdas of the flag table named access to the two accessor objects of the fixture.
class StoreFlagsTest : public StoreValuesTest {
public:
    DefaultStoreValues& defaults() { return _default; }
    EncryptedStoreValues& encrypted() { return _encrypted; }
};

TEST_F(StoreFlagsTest, FlagsAndNumbersReadTheirDefaultsAndRoundTrip) {
    struct Flag {
        QString key;
        bool fallback;
        std::function<bool()> get;
        std::function<void(bool)> set;
    };
    const std::vector<Flag> flags = {
        {"privacy_agreed", false, [&] { return defaults().privacyAgreed(); },
         [&](bool v) { defaults().setPrivacyAgreed(v); }},
        {"filterGuide", false, [&] { return defaults().filterGuide(); },
         [&](bool v) { defaults().setFilterGuide(v); }},
        {"remember_password", false, [&] { return encrypted().rememberPassword(); },
         [&](bool v) { encrypted().setRememberPassword(v); }},
        // Category 3 in the two tabs: independent entries, open until closed.
        {"node_group_expanded_all_3", true, [&] { return defaults().nodeGroupExpanded(u"all", 3); },
         [&](bool v) { defaults().setNodeGroupExpanded(u"all", 3, v); }},
        {"node_group_expanded_collected_3", true,
         [&] { return defaults().nodeGroupExpanded(u"collected", 3); },
         [&](bool v) { defaults().setNodeGroupExpanded(u"collected", 3, v); }},
    };
    for (const auto& flag : flags) {
        SCOPED_TRACE(flag.key.toStdString());
        EXPECT_EQ(flag.get(), flag.fallback);
        // Storing the opposite of the default keeps a lost write from passing: an expanded group
        // defaults to true, so false is written and must come back.
        flag.set(!flag.fallback);
        EXPECT_EQ(flag.get(), !flag.fallback);
        // The raw read gets the same fallback, so an entry missing under this key would return the
        // default and fail.
        EXPECT_EQ(_store.boolValue(flag.key, flag.fallback), !flag.fallback);
    }
    // Five flags must have left five entries, which also shows that the two tabs do not share one.
    // This has to run before the number entries below add keys.
    EXPECT_EQ(_store.keys().size(), qsizetype(flags.size()));

    // An absent entry reads as -1, and setting none removes the entry, which brings -1 back.
    EXPECT_EQ(_default.currentNodeId(), -1);
    _default.setCurrentNodeId(42);
    EXPECT_EQ(_store.intValue(QStringLiteral("currentNodeID")), 42);
    _default.setCurrentNodeId(std::nullopt);
    EXPECT_FALSE(_store.contains(QStringLiteral("currentNodeID")));
    EXPECT_EQ(_default.currentNodeId(), -1);

    EXPECT_EQ(_encrypted.connectedTime(), 0);
    _encrypted.setConnectedTime(3600);
    EXPECT_EQ(_store.intValue(QStringLiteral("connectedTime")), 3600);

    _encrypted.setRememberPassword(true);
    // Removal deletes the entry; it does not store false.
    _encrypted.removeRememberPassword();
    EXPECT_FALSE(_store.contains(QStringLiteral("remember_password")));
}

TEST_F(StoreValuesTest, RemovingSavedSignInClearsTheSixEntriesOnly) {
    for (const QString key : {"saved_email", "saved_email_password", "saved_phone", "saved_phone_password",
                              "saved_phone_dial_code", "saved_phone_iso_code", "token"})
        _store.setText(key, QStringLiteral("x"));
    _encrypted.setRememberPassword(true);
    _encrypted.removeSavedSignIn();
    // Eight entries were stored and six go. The comparison depends on order: remember_password is
    // expected first although token was stored before it.
    EXPECT_EQ(_store.keys(), (QStringList{"remember_password", "token"}));
}

TEST_F(StoreValuesTest, NodeDelayIsCompactJsonAndAnUnreadableTextIsRemoved) {
    EXPECT_EQ(nodeDelayKey(17), QStringLiteral("node_delay_17"));
    EXPECT_EQ(_default.nodeDelay(17), std::nullopt);
    // The timestamp is beyond the 32-bit range, so the round trip also shows that it is kept in a
    // wider type.
    _default.setNodeDelay(17, {120, 1700000000123});
    // Compared as exact text, so the field order and the lack of spaces are part of the format.
    EXPECT_EQ(_store.text(QStringLiteral("node_delay_17")),
              QStringLiteral(R"({"delay":120,"timestamp":1700000000123})"));
    EXPECT_EQ(_default.nodeDelay(17), (NodeDelayRecord{120, 1700000000123}));
    _default.removeNodeDelay(17);
    EXPECT_FALSE(_store.contains(QStringLiteral("node_delay_17")));

    // In turn: an object that is never closed, a delay of the wrong type, an array in place of an
    // object, and a missing timestamp.
    for (const QString bad :
         {R"({"delay":1)", R"({"delay":"fast","timestamp":1})", R"([1,2])", R"({"delay":1})"}) {
        SCOPED_TRACE(bad.toStdString());
        _store.setText(QStringLiteral("node_delay_5"), bad);
        EXPECT_EQ(_default.nodeDelay(5), std::nullopt);
        // The read itself removes the bad entry, so the next one finds it absent.
        EXPECT_FALSE(_store.contains(QStringLiteral("node_delay_5")));
    }
    // Absent and empty give none; the empty text is left alone.
    _store.setText(QStringLiteral("node_delay_6"), QString());
    EXPECT_EQ(_default.nodeDelay(6), std::nullopt);
    EXPECT_TRUE(_store.contains(QStringLiteral("node_delay_6")));
}

TEST_F(StoreValuesTest, ReadJsonValueRemovesWhatTheReaderRefusesOrThrows) {
    // The reader can end in three ways: a string throws, other values that are not integers are
    // refused with none, and an integer is returned.
    const std::function<std::optional<int>(const Json&)> reader = [](const Json& json) -> std::optional<int> {
        if (json.is_string())
            throw std::runtime_error("not a number");
        if (!json.is_number_integer())
            return std::nullopt;
        return json.get<int>();
    };
    _store.setText(QStringLiteral("n"), QStringLiteral("41"));
    EXPECT_EQ(readJsonValue(_store, QStringLiteral("n"), reader), 41);
    EXPECT_TRUE(_store.contains(QStringLiteral("n")));
    // Both texts are valid JSON. The first is refused and the second throws, yet the caller sees
    // the same result: none, the entry gone and no exception.
    for (const QString bad : {"true", "\"x\""}) {
        _store.setText(QStringLiteral("n"), bad);
        EXPECT_EQ(readJsonValue(_store, QStringLiteral("n"), reader), std::nullopt);
        EXPECT_FALSE(_store.contains(QStringLiteral("n")));
    }
}

TEST_F(StoreValuesTest, IpLookUpsWaitForTheAgreementAndTheLaunchMark) {
    // Fetching needs two conditions, the stored agreement and the launch mark, and each gate below
    // starts with one of them lacking.
    PrivacyGate gate(_store);
    EXPECT_FALSE(gate.isPrivacyAgreed());
    gate.markPrivacyLaunchReady();
    EXPECT_FALSE(gate.canFetchIp()); // marked, not agreed

    _default.setPrivacyAgreed(true);
    // A second gate on the same store stands for a restart: it finds the agreement in the store,
    // but the mark made on the first gate does not carry over.
    PrivacyGate nextRun(_store);
    EXPECT_TRUE(nextRun.isPrivacyAgreed());
    EXPECT_FALSE(nextRun.canFetchIp()); // agreed on an earlier run, not yet marked
    nextRun.markPrivacyLaunchReady();
    EXPECT_TRUE(nextRun.canFetchIp());
}

} // namespace
} // namespace nuvora
