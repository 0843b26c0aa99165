/*
 * Checks how the transport chooses between an engine started by the helper service and one it
 * starts itself. A loopback HTTP server plays the helper: its answers to ping, start and stop are
 * set per test, and its request callback starts a real engine process where the helper would. The
 * tests then read the outcome from the service's state, the captured print lines and the requests
 * the server recorded. Together they cover the first start, the fallback when a helper's engine
 * never connects, a restart that changes sides, and shutdown. The helper address must be set
 * before the service is started, since the fixture copies it into the request client at that
 * point.
 */
#include "engine_fixture.h"
#include "support/loopback_http.h"

#include "common/app_path.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <memory>

#include <unistd.h>

namespace nuvora::test {
namespace {

// One row of the table below: the canned answers to ping and start, and whether the engine is then
// expected to come from the helper.
struct HelperCase {
    const char* name;
    CannedAnswer ping;
    CannedAnswer start;
    bool byHelper;
};

void PrintTo(const HelperCase& c, std::ostream* os) {
    *os << c.name;
}

class HelperPathTest : public EngineTest, public testing::WithParamInterface<HelperCase> {};

const QByteArray expected = expectedHelperReply().toLatin1();

TEST_P(HelperPathTest, TheEngineStartsThroughTheHelperOnlyWhenItsPingMatchesAndItStartsIt) {
    LoopbackHttpServer helper;
    helper.answer("/ping", GetParam().ping);
    helper.answer("/start", GetParam().start);
    helper.answer("/stop", {});
    helperUrl = QUrl(helper.url());
    // Like the helper service, start the engine as a process of its own.
    QProcess helperEngine;
    // The callback refers to locals of the test, so it uses the row's expectation to decide
    // whether a process really starts. The argument passed on is the one the service posted, which
    // the checks below compare with its port.
    helper.onRequest = [&](const ReceivedRequest& r) {
        if (r.path == "/start" && GetParam().byHelper) {
            const QString arg =
                QJsonDocument::fromJson(r.body).object().value(QStringLiteral("arg")).toString();
            helperEngine.start(QStringLiteral(NUVORA_TEST_ENGINE_PATH), {arg});
        }
    };
    auto service = startService();
    runTask(service->preload());
    // Either sign ends the wait, so a wrong choice shows up in the two expectations below and not
    // as a timeout.
    ASSERT_TRUE(spinUntil([&] { return service->startedByHelper() || service->enginePid(); }, 8s));
    EXPECT_EQ(service->startedByHelper(), GetParam().byHelper);
    EXPECT_EQ(service->enginePid().has_value(), !GetParam().byHelper);
    if (!GetParam().byHelper) {
        EXPECT_TRUE(waitConnected(*service));
        EXPECT_TRUE(runTask(service->forceGc()));
        return;
    }
    ASSERT_TRUE(helper.got("/start"));
    const QJsonObject body = QJsonDocument::fromJson(helper.requests().back().body).object();
    EXPECT_EQ(body.value(QStringLiteral("path")).toString(), appPath().corePath());
    EXPECT_EQ(body.value(QStringLiteral("arg")).toString(), QString::number(service->port()));
    if (::getuid() != 0) {
        // Only an engine of the (root) helper service is let in.
        EXPECT_TRUE(
            spinUntil([&] { return print.contains(QStringLiteral("refused a loopback connection")); }));
        return;
    }
    ASSERT_TRUE(waitConnected(*service));
    EXPECT_TRUE(runTask(service->forceGc()));
    // An engine of the helper that goes away is noticed through its connection.
    helperEngine.kill();
    EXPECT_TRUE(spinUntil([&] { return !service->isConnected(); }));
    EXPECT_FALSE(runTask(service->isInit(), 1s));
    EXPECT_TRUE(print.contains(QStringLiteral("closed its connection")));
}

// A right ping needs status 200, the exact expected body and a timely answer: the slow row sends
// the right text after 2600 ms and still gets a direct start. For the start call, status 200 is
// not enough either, as a body with text in it counts as a refusal.
INSTANTIATE_TEST_SUITE_P(
    Helper, HelperPathTest,
    testing::Values(HelperCase{"matching_ping", {200, expected}, {200, ""}, true},
                    HelperCase{"empty_ping", {200, ""}, {200, ""}, false},
                    HelperCase{"wrong_ping", {200, "0000"}, {200, ""}, false},
                    HelperCase{"ping_with_error_status", {500, expected}, {200, ""}, false},
                    HelperCase{
                        "refusal_text", {200, expected}, {200, "The SHA256 hash of the program ..."}, false},
                    HelperCase{"slow_helper", {200, expected, {}, 2600ms}, {200, ""}, false}),
    [](const testing::TestParamInfo<HelperCase>& info) { return std::string(info.param.name); });

TEST_F(EngineTest, AHelperStartWhoseEngineNeverConnectsCountsAsDownAndFallsBackToADirectStartOnce) {
    LoopbackHttpServer helper;
    helper.answer("/ping", {200, expected});
    helper.answer("/start", {200, ""}); // says it started one, starts nothing
    helper.answer("/stop", {});
    helperUrl = QUrl(helper.url());
    ClashService::Settings settings = settingsFor();
    // Short enough that the wait for the missing engine ends well inside the 3 s allowed to the
    // call below.
    settings.helperConnectLimit = 500ms;
    auto service = startService(settings);
    ASSERT_TRUE(spinUntil([&] { return helper.got("/start"); }));
    // Waits for the helper's engine; fails once it is given up, long before its own limit.
    EXPECT_FALSE(runTask(service->isInit(), 3s));
    EXPECT_TRUE(print.contains(QStringLiteral("did not connect"))) << print.all().toStdString();
    ASSERT_TRUE(waitConnected(*service));
    EXPECT_TRUE(service->enginePid().has_value());
    EXPECT_FALSE(service->startedByHelper());
    EXPECT_TRUE(helper.got("/stop")) << "whatever the helper started is stopped";
    EXPECT_TRUE(runTask(service->forceGc()));
    // One start request in total shows that the fallback did not go back to the helper for a
    // second try.
    int starts = 0;
    for (const ReceivedRequest& r : helper.requests())
        starts += r.path == "/start";
    EXPECT_EQ(starts, 1);
}

TEST_F(EngineTest, ARestartFromTheHelpersEngineToADirectStartStopsTheHelpersEngineFirst) {
    LoopbackHttpServer helper;
    helper.answer("/ping", {200, expected});
    helper.answer("/start", {200, ""});
    helper.answer("/stop", {});
    helperUrl = QUrl(helper.url());
    QProcess helperEngine;
    // Declared before the callback that captures it by reference. It is still null while
    // startService runs, hence the null check in the stop branch.
    std::unique_ptr<ClashService> service;
    bool stopped = false, directRunningAtStop = false;
    helper.onRequest = [&](const ReceivedRequest& r) {
        // Guards the single process object: a further start request while the first engine runs
        // must not start it again.
        if (r.path == "/start" && helperEngine.state() == QProcess::NotRunning) {
            const QString arg =
                QJsonDocument::fromJson(r.body).object().value(QStringLiteral("arg")).toString();
            helperEngine.start(QStringLiteral(NUVORA_TEST_ENGINE_PATH), {arg});
        } else if (r.path == "/stop") {
            // Stopping is left to the engine itself: it ends when its connection does.
            stopped = true;
            directRunningAtStop = service && service->enginePid().has_value();
        }
    };
    service = startService();
    ASSERT_TRUE(spinUntil([&] { return service->startedByHelper() && service->isConnected(); }));
    // Kept now, because the process object no longer reports this id once the engine has ended.
    const qint64 helpersPid = helperEngine.processId();
    // Now the helper refuses: the restart starts the engine directly.
    helper.answer("/start", {200, "The SHA256 hash of the program ..."});
    runTask(service->reStart());
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(directRunningAtStop) << "the helper's engine is stopped before the direct start";
    // Nothing in the test kills this process, so its end within 5 s has to come from the service
    // dropping the connection.
    EXPECT_TRUE(helperEngine.waitForFinished(5000)) << "its connection was closed";
    ASSERT_TRUE(waitConnected(*service));
    ASSERT_TRUE(service->enginePid().has_value());
    EXPECT_NE(*service->enginePid(), helpersPid);
    EXPECT_TRUE(runTask(service->forceGc()));
}

TEST_F(EngineTest, ShutdownKillsTheEngineBeforeAskingTheHelperToStop) {
    LoopbackHttpServer helper;
    helper.answer("/stop", {200, "", {}, 1500ms}); // slow: the engine must already be gone
    helperUrl = QUrl(helper.url());                // no ping answer: the engine is started directly
    auto service = startService();
    ASSERT_TRUE(waitConnected(*service));
    // Read before shutdown, while the service still has an engine to report.
    const qint64 pid = *service->enginePid();
    bool goneAtStop = false;
    helper.onRequest = [&](const ReceivedRequest& r) {
        // The state is sampled while the stop request is being handled. The extra 500 ms lets a
        // kill already sent take effect; a process waiting to be reaped counts as gone.
        if (r.path == "/stop")
            goneAtStop = processGone(pid) || spinUntil([&] { return processGone(pid); }, 500ms);
    };
    EXPECT_TRUE(runTask(service->shutdown()));
    EXPECT_TRUE(helper.got("/stop"));
    EXPECT_TRUE(goneAtStop);
}

TEST_F(EngineTest, ShutdownWithoutAnEngineStillAsksTheHelper) {
    LoopbackHttpServer helper;
    helper.answer("/stop", {200, "refused"});
    helperUrl = QUrl(helper.url());
    auto service = startService(QStringLiteral("/nonexistent/BrambletCore"));
    runTask(service->preload());
    // The start-up's own checks (service manager, ping, the failed start) end
    // first, so nothing of them is left waiting when the test ends.
    EXPECT_TRUE(spinUntil([&] { return helper.got("/ping"); }));
    // The condition never holds, so this just runs the event loop for 300 ms.
    spinUntil([] { return false; }, 300ms);
    // The helper's stop answer carries a refusal text here, and shutdown is still expected to
    // succeed.
    EXPECT_TRUE(runTask(service->shutdown()));
    EXPECT_TRUE(helper.got("/stop"));
}

} // namespace
} // namespace nuvora::test
