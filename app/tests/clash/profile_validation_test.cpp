// Profile saves checked by the real engine, as the controller wires them:
// the engine's check is the validator of the profile files.

#include "engine_fixture.h"

#include "clash/clash_core.h"
#include "storage/profile_files.h"
#include "support/files.h"
#include "support/loopback_http.h"

namespace nuvora::test {
namespace {

// The members depend on their order: core is built on *service and is declared after it, so it is
// destroyed first, and http is declared before files because files is constructed with it.
class ProfileValidationTest : public EngineTest {
protected:
    // Called by each case itself, not from SetUp, so that a case can change the environment before
    // the service comes up, as the last one does.
    void start() {
        service = startService();
        core = std::make_unique<ClashCore>(*service);
        ASSERT_TRUE(waitConnected(*service));
    }
    // Needs start() first, because core is null until then. The returned check holds the bare
    // engine pointer and must not outlive the fixture.
    ConfigValidator engineCheck() {
        ClashCore* engine = core.get();
        return [engine](QString text) { return engine->validateConfig(std::move(text)); };
    }
    QString pathOf(const Profile& profile) const { return files.filePath(profile).data.value(); }

    std::unique_ptr<ClashService> service;
    std::unique_ptr<ClashCore> core;
    LoopbackHttpServer server;
    Request http{Request::Settings{}};
    ProfileFiles files{AppPath(), http};
};

TEST_F(ProfileValidationTest, OnlyWhatTheEngineAcceptsIsSaved) {
    start();
    Profile profile = Profile::normal({.id = "engine1", .label = "From text"});
    const QDateTime earlier(QDate(2024, 1, 1), QTime(0, 0));
    // A date well in the past, so a successful save shows as a later date and a refused one as
    // this very value.
    profile.lastUpdateDate = earlier;
    writeFile(pathOf(profile), "mode: rule\n");

    // Well-formed YAML with a port above 65535, so the refusal comes from reading it as a
    // configuration and not from a syntax error.
    const QString invalid = QStringLiteral("proxies: [{name: a, type: socks5, server: h, port: 99999}]\n");
    // Asking the engine directly gives the message that the refused save must pass on unchanged.
    // An empty answer means the text is accepted.
    const QString engineSays = runTask(core->validateConfig(invalid));
    ASSERT_FALSE(engineSays.isEmpty());
    const Result<Profile> refused = runTask(files.saveFileWithString(profile, invalid, engineCheck()));
    EXPECT_TRUE(refused.isError());
    EXPECT_EQ(refused.message, engineSays);
    EXPECT_EQ(readFile(pathOf(profile)), "mode: rule\n");
    EXPECT_EQ(profile.lastUpdateDate, earlier);

    const QString valid = QStringLiteral("mode: global\nrules:\n  - MATCH,DIRECT\n");
    const Result<Profile> saved = runTask(files.saveFileWithString(profile, valid, engineCheck()));
    ASSERT_TRUE(saved.isSuccess()) << saved.message.toStdString();
    EXPECT_EQ(readFile(pathOf(profile)), valid.toUtf8());
    EXPECT_GT(saved.data->lastUpdateDate, earlier);
}

TEST_F(ProfileValidationTest, ADownloadTheEngineRefusesKeepsTheFormerFile) {
    start();
    const QList<QPair<QByteArray, QByteArray>> headers = {
        {"subscription-userinfo", "upload=10; download=20; total=1000; expire=1900000000"},
        {"content-disposition", "attachment; filename=Office.yaml"}};
    // The bracket is never closed, so this body is not even valid YAML. Both answers carry the
    // same headers, which leaves the body as the difference between refusal and success.
    server.answer("/bad", CannedAnswer{200, "rules: [MATCH\n", headers});
    server.answer("/good", CannedAnswer{200, "mode: rule\nrules:\n  - MATCH,DIRECT\n", headers});

    Profile profile = Profile::normal({.id = "engine2", .url = server.url("/bad").toString()});
    writeFile(pathOf(profile), "mode: direct\n");
    const Result<Profile> refused = runTask(files.update(profile, engineCheck()));
    EXPECT_TRUE(refused.isError());
    EXPECT_FALSE(refused.message.isEmpty());
    EXPECT_EQ(readFile(pathOf(profile)), "mode: direct\n");

    // The id stays the same, so the second download goes to the file that the refused one left
    // alone.
    profile.url = server.url("/good").toString();
    const Result<Profile> updated = runTask(files.update(profile, engineCheck()));
    ASSERT_TRUE(updated.isSuccess()) << updated.message.toStdString();
    // The profile was created without a label, and the file name of the content-disposition header
    // supplies it.
    EXPECT_EQ(updated.data->label, "Office.yaml");
    EXPECT_EQ(updated.data->subscriptionInfo, (SubscriptionInfo{10, 20, 1000, 1900000000}));
    EXPECT_EQ(readFile(pathOf(profile)), "mode: rule\nrules:\n  - MATCH,DIRECT\n");
}

TEST_F(ProfileValidationTest, AnEngineThatDoesNotAnswerSavesNothing) {
    // The scale and the fault are both set before start(), so they are in place when the service
    // comes up.
    timeScale = 0.01;
    EnvVar drop("NUVORA_ENGINE_FAULT_DROP", "validateConfig");
    start();
    const Profile profile = Profile::normal({.id = "engine3"});
    writeFile(pathOf(profile), "mode: rule\n");

    const Result<Profile> refused =
        runTask(files.saveFileWithString(profile, QStringLiteral("mode: global\n"), engineCheck()), 10s);
    EXPECT_TRUE(refused.isError());
    // The missing answer has to become a text of its own: an empty message from the check would
    // count as acceptance and let the save go through.
    EXPECT_EQ(refused.message, QString::fromLatin1(engineNoAnswer));
    EXPECT_EQ(readFile(pathOf(profile)), "mode: rule\n");
}

} // namespace
} // namespace nuvora::test
