/*
 * Runs ProfileFiles against a loopback HTTP server and a scripted configuration check, and looks
 * at the files it leaves behind. Content arrives as text, as bytes or as a download; it must be
 * valid UTF-8 and pass the check before it replaces the profile's file. Success gives back an
 * updated copy of the profile, and the one passed in stays as it was. The check object is shared
 * between the fixture and the validators it hands out, so a test can set the answer and count
 * which texts got that far.
 */
#include "storage/profile_files.h"

#include "common/app_path.h"
#include "common/request.h"
#include "support/files.h"
#include "support/loopback_http.h"
#include "support/task.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using nuvora::test::CannedAnswer;
using nuvora::test::LoopbackHttpServer;
using nuvora::test::readFile;
using nuvora::test::runTask;
using nuvora::test::writeFile;

namespace nuvora {
namespace {

// A configuration check that answers a set text and records what it was asked.
struct ScriptedCheck {
    // Empty accepts the text; otherwise this is the refusal, which the caller receives as the
    // error message.
    QString answer;
    QStringList asked;
};

// Both parameters are by value, so the coroutine frame owns them and the check stays alive for as
// long as the task does.
QCoro::Task<QString> answerFrom(std::shared_ptr<ScriptedCheck> check, QString text) {
    check->asked << text;
    const QString answer = check->answer; // a copy: the member stays for the next call
    co_return answer;
}

class ProfileFilesTest : public testing::Test {
protected:
    ConfigValidator validator() {
        // The lambda is not itself a coroutine. Its captures live in the closure, which may be
        // gone before the task ends, so it passes a copy of the pointer on to answerFrom.
        return [check = check](QString text) { return answerFrom(check, std::move(text)); };
    }
    // Throws when the id names no file, because value() is called on an empty optional; tests of
    // such ids must not use it.
    QString pathOf(const Profile& profile) const { return files.filePath(profile).data.value(); }
    Result<Profile> saveText(const Profile& profile, const QString& text) {
        return runTask(files.saveFileWithString(profile, text, validator()));
    }
    Result<Profile> update(const Profile& profile) { return runTask(files.update(profile, validator())); }
    // A profile whose address is `path` on the test server.
    Profile subscribed(const QString& path, std::optional<QString> label = std::nullopt) const {
        // The id is fixed, so these profiles share the file sub1.yaml unless a test changes the
        // id.
        return Profile::normal({.id = "sub1", .label = std::move(label), .url = server.url(path).toString()});
    }

    std::shared_ptr<ScriptedCheck> check = std::make_shared<ScriptedCheck>();
    LoopbackHttpServer server;
    Request http{Request::Settings{}};
    // Declared after http, which it is constructed with; members are initialised in this order.
    ProfileFiles files{AppPath(), http};
};

TEST_F(ProfileFilesTest, SavingATextWritesTheFileAndStampsTheProfile) {
    Profile profile = Profile::normal({.id = "p1", .label = "Mine"});
    profile.selectedMap = {{"GLOBAL", "DIRECT"}};
    EXPECT_FALSE(files.check(profile));
    EXPECT_FALSE(files.profileLastModified(profile).has_value());
    EXPECT_FALSE(QFile::exists(pathOf(profile))) << "asking for the time creates no file";

    // Times taken on both sides of the call bracket the stamp without needing a fixed clock.
    const QDateTime before = QDateTime::currentDateTime();
    const Result<Profile> saved = saveText(profile, QStringLiteral("mode: rule # héllo\n"));
    const QDateTime after = QDateTime::currentDateTime();

    ASSERT_TRUE(saved.isSuccess()) << saved.message.toStdString();
    EXPECT_EQ(check->asked, QStringList{"mode: rule # héllo\n"});
    EXPECT_EQ(readFile(pathOf(profile)), QStringLiteral("mode: rule # héllo\n").toUtf8());
    EXPECT_EQ(pathOf(profile), AppPath().profilesPath() + "/p1.yaml");
    ASSERT_TRUE(saved.data->lastUpdateDate.has_value());
    EXPECT_GE(*saved.data->lastUpdateDate, before);
    EXPECT_LE(*saved.data->lastUpdateDate, after);
    // Copies the new time into the original, so that the comparison covers the remaining fields,
    // the selected map included.
    Profile expected = profile;
    expected.lastUpdateDate = saved.data->lastUpdateDate;
    EXPECT_EQ(*saved.data, expected) << "nothing but the time changes";

    EXPECT_TRUE(files.check(profile));
    const std::optional<qint64> stamp = files.profileLastModified(profile);
    ASSERT_TRUE(stamp.has_value());
    // The bounds are milliseconds turned into microseconds, with a second of slack on either side
    // because file times may come from a coarser clock. A "before" of 5,000 ms, for example, gives
    // a lower bound of 4,000,000.
    EXPECT_GE(*stamp, (before.toMSecsSinceEpoch() - 1000) * 1000) << "microseconds since the epoch";
    EXPECT_LE(*stamp, (after.toMSecsSinceEpoch() + 1000) * 1000);
}

TEST_F(ProfileFilesTest, ARefusedTextLeavesTheFileAsItWas) {
    Profile stored = Profile::normal({.id = "p2"});
    stored.lastUpdateDate = QDateTime(QDate(2024, 1, 1), QTime(0, 0));
    // Gives the profile an existing file, so that a write made ahead of the check would be
    // noticed.
    writeFile(pathOf(stored), "mode: rule\n");
    check->answer = QStringLiteral("yaml: line 2: did not find expected key");

    const Result<Profile> refused = saveText(stored, QStringLiteral("mode: [\n"));
    EXPECT_TRUE(refused.isError());
    EXPECT_EQ(refused.message, check->answer) << "exactly the check's text";
    EXPECT_FALSE(refused.data.has_value()) << "no profile with a new time comes back";
    EXPECT_EQ(readFile(pathOf(stored)), "mode: rule\n");

    const Profile fresh = Profile::normal({.id = "p3"});
    // The scripted refusal is still set, so this first save is turned down as well.
    EXPECT_TRUE(saveText(fresh, QStringLiteral("x")).isError());
    EXPECT_FALSE(QFile::exists(pathOf(fresh))) << "a refused first save creates no file";
}

TEST_F(ProfileFilesTest, BytesAreCheckedAsStrictUtf8AndWrittenUnchanged) {
    const Profile profile = Profile::normal({.id = "p4"});
    // A byte-order mark and a multi-byte character: valid, so the bytes go to disk as given.
    const QByteArray valid = "\xEF\xBB\xBFproxies: []\n# \xE2\x9C\x93\n";
    const Result<Profile> saved = runTask(files.saveFile(profile, valid, validator()));
    ASSERT_TRUE(saved.isSuccess()) << saved.message.toStdString();
    EXPECT_EQ(readFile(pathOf(profile)), valid);
    ASSERT_EQ(check->asked.size(), 1);
    // Compares only the end of the text: the three bytes E2 9C 93 must arrive decoded as U+2713.
    // Whether the byte-order mark reaches the check is left open.
    EXPECT_TRUE(check->asked.front().endsWith(QStringLiteral("# \u2713\n")));

    // Four ways to break UTF-8: a byte that cannot occur in it, an overlong form of "/", a
    // character cut after two of its three bytes, and an encoded surrogate (U+D800). A lenient
    // decoder would put replacement characters in their place and carry on.
    for (const QByteArray& bad : {QByteArray("mode: \xFF\n"), QByteArray("a: \xC0\xAF"),
                                  QByteArray("cut: \xE2\x9C"), QByteArray("s: \xED\xA0\x80")}) {
        // Hex, because the raw bytes would not print readably.
        SCOPED_TRACE(bad.toHex().toStdString());
        const Result<Profile> refused = runTask(files.saveFile(profile, bad, validator()));
        EXPECT_TRUE(refused.isError());
        EXPECT_EQ(readFile(pathOf(profile)), valid);
    }
    EXPECT_EQ(check->asked.size(), 1) << "text that is not UTF-8 never reaches the check";
}

TEST_F(ProfileFilesTest, UpdateTakesTheLabelAndQuotaFromTheAnswer) {
    struct Case {
        const char* name;
        std::optional<QString> label;
        QList<QPair<QByteArray, QByteArray>> headers;
        QString expectedLabel;
        SubscriptionInfo expectedQuota;
    };
    const QByteArray quota = "upload=1; download=2; total=3; expire=4";
    const QByteArray disposition = "attachment; filename=\"Work Nodes.yaml\"";
    // The label is chosen in order: the profile's own, then the file name from
    // Content-Disposition, then the id.
    const std::vector<Case> cases = {
        {"no label: the disposition's file name",
         std::nullopt,
         {{"Subscription-Userinfo", quota}, {"Content-Disposition", disposition}},
         "Work Nodes.yaml",
         {1, 2, 3, 4}},
        {"a label is kept", "Mine", {{"Content-Disposition", disposition}}, "Mine", {0, 0, 0, 0}},
        {"neither: the id", std::nullopt, {}, "sub1", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases write to the same file, so the case name goes into the body to keep a leftover
        // from the previous case from passing.
        const QByteArray body = QByteArray("mode: rule\n# ") + c.name + '\n';
        // Registered without the query, although the profile asks for "/sub?token=abc"; the server
        // matches on the path alone.
        server.answer("/sub", CannedAnswer{200, body, c.headers});
        const QDateTime before = QDateTime::currentDateTime();

        const Result<Profile> updated = update(subscribed("/sub?token=abc", c.label));

        ASSERT_TRUE(updated.isSuccess()) << updated.message.toStdString();
        EXPECT_EQ(updated.data->label, c.expectedLabel);
        EXPECT_EQ(updated.data->subscriptionInfo, c.expectedQuota) << "zeros, not absent, without the header";
        ASSERT_TRUE(updated.data->lastUpdateDate.has_value());
        EXPECT_GE(*updated.data->lastUpdateDate, before);
        EXPECT_EQ(readFile(pathOf(*updated.data)), body);
        EXPECT_EQ(check->asked.back(), QString::fromUtf8(body));
    }
    // The query has to reach the server complete, as subscriptions may carry their token there.
    EXPECT_EQ(server.requests().back().path, "/sub?token=abc");
}

TEST_F(ProfileFilesTest, AFailedUpdateWritesNothing) {
    struct Case {
        const char* name;
        QString url; // empty: the test server's "/sub"
        CannedAnswer answer;
        QString checkAnswer;
        const char* messagePart;
    };
    // The error status comes with a body that would pass as a configuration, so the status alone
    // must cause the failure. The expected message parts tell the four reasons apart.
    const std::vector<Case> cases = {
        {"an error status", {}, CannedAnswer{500, "mode: rule\n"}, {}, "500"},
        {"another scheme", "ftp://127.0.0.1/sub", CannedAnswer{200, "mode: rule\n"}, {}, "ftp"},
        {"bytes that are not UTF-8", {}, CannedAnswer{200, "mode: \xFE\n"}, {}, "UTF-8"},
        {"a refused configuration", {}, CannedAnswer{200, "rules: [\n"}, "bad rules", "bad rules"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Profile profile = subscribed("/sub");
        if (!c.url.isEmpty())
            profile.url = c.url;
        // Written anew for each case, so that a failed update has something it could wrongly
        // replace.
        writeFile(pathOf(profile), "old: content\n");
        server.answer("/sub", c.answer);
        check->answer = c.checkAnswer;

        const Result<Profile> failed = update(profile);

        EXPECT_TRUE(failed.isError());
        EXPECT_TRUE(failed.message.contains(QString::fromUtf8(c.messagePart)))
            << failed.message.toStdString();
        EXPECT_EQ(readFile(pathOf(profile)), "old: content\n");
    }
    EXPECT_FALSE(server.got("ftp")) << "nothing is sent for another scheme";
    // The status, the scheme and the encoding stop the first three cases earlier; only "rules: ["
    // gets as far as the check.
    EXPECT_EQ(check->asked.size(), 1) << "only the valid download is checked";
}

TEST_F(ProfileFilesTest, CheckAndUpdateRestoresOnlyAMissingSubscribedFile) {
    server.answer("/sub", CannedAnswer{200, "mode: global\n"});

    const Profile missing = subscribed("/sub");
    const Result<bool> restored = runTask(files.checkAndUpdate(missing, validator()));
    ASSERT_TRUE(restored.isSuccess()) << restored.message.toStdString();
    // True means a file was downloaded; false means there was nothing to do.
    EXPECT_TRUE(*restored.data);
    EXPECT_EQ(readFile(pathOf(missing)), "mode: global\n");

    writeFile(pathOf(missing), "kept\n");
    const Result<bool> present = runTask(files.checkAndUpdate(missing, validator()));
    // Compared as an optional, so an error without data would not pass for false.
    EXPECT_EQ(present.data, false);
    EXPECT_EQ(readFile(pathOf(missing)), "kept\n");
    EXPECT_EQ(server.requests().size(), 1) << "a present file is not downloaded";

    // Without an address there is nowhere to download from, and that counts as nothing to do, not
    // as an error.
    const Profile fromText = Profile::normal({.id = "text1"});
    EXPECT_EQ(runTask(files.checkAndUpdate(fromText, validator())).data, false);
    EXPECT_FALSE(QFile::exists(pathOf(fromText)));

    server.answer("/gone", CannedAnswer{404, ""});
    Profile gone = subscribed("/gone");
    // Needs an id of its own: sub1.yaml exists by now, and a present file would skip the download.
    gone.id = QStringLiteral("sub2");
    const Result<bool> failed = runTask(files.checkAndUpdate(gone, validator()));
    EXPECT_TRUE(failed.isError()) << "the download's error reaches the caller";
}

TEST_F(ProfileFilesTest, AnIdThatNamesNoFileIsRefusedBeforeTheCheck) {
    // Joined to the profiles folder as it stands, this id would lead one level up, which is where
    // the last expectation looks for a stray file.
    const Profile outside = Profile::normal({.id = "../escape"});
    EXPECT_FALSE(files.check(outside));
    EXPECT_FALSE(files.profileLastModified(outside).has_value());
    const Result<Profile> refused = saveText(outside, QStringLiteral("mode: rule\n"));
    EXPECT_TRUE(refused.isError());
    // The id is refused before the validator runs, even though the text itself would have been
    // accepted.
    EXPECT_TRUE(check->asked.isEmpty());
    EXPECT_FALSE(QFile::exists(AppPath().homeDirPath() + "/escape.yaml"));
}

} // namespace
} // namespace nuvora
