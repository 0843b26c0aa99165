/*
 * Runs the address check of `DetectionState` against a loopback HTTP server and reads the outcome
 * from `state()` and from the recorded `stateChanged` signals. The fixture wires state, client,
 * debouncer and clock into the check. A test then picks the answers and the application state, and
 * either runs `_checkIp` to its end or goes through the debounced `startCheck` and
 * `tryStartCheck`. The delay before an empty result follows the manual clock, while waits for the
 * network and the debouncer take real time.
 */
#include "common/clock.h"
#include "common/debouncer.h"
#include "common/request.h"
#include "state/detection_state.h"
#include "support/loopback_http.h"
#include "support/task.h"

#include "state_fixture.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace nuvora::test {
namespace {

const char* const foundBody = R"({"ip":"192.0.2.10","country_code":"CH","country":"CH"})";

// The check over a state of its own, a client whose lookups go to `sources`,
// a debouncer of its own and a clock the test moves.
class Detection : public StateTest {
protected:
    ManualClock clock;
    Debouncer debounce;
    // Read through lambdas by both the client and the check, so a change takes effect without
    // building either again.
    bool allowed = true;
    LoopbackHttpServer server;
    std::unique_ptr<Request> client;
    std::unique_ptr<DetectionState> detection;
    QList<NetworkDetectionState> changes;

    void SetUp() override {
        answerFound();
        lookupsAt({server.url(), server.url(), server.url(), server.url()});
        app(true, std::nullopt);
    }
    void TearDown() override {
        // The check holds raw pointers to the state and the client, so it goes before the base
        // fixture is torn down.
        detection.reset();
        StateTest::TearDown();
    }

    void answerFound(std::chrono::milliseconds delay = 0ms) {
        for (const QByteArray path : {"/", "/geoip/", "/json/"})
            server.answer(path, CannedAnswer{200, foundBody, {}, delay});
    }
    void lookupsAt(const QList<QUrl>& sources) {
        // The old check points at the old client and must be gone before `client` is assigned. Its
        // successor starts over in the loading state, but `changes` keeps what was recorded so
        // far.
        detection.reset();
        Request::Settings settings;
        settings.helperBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:1"));
        settings.ipSources = sources;
        settings.canFetchIp = [this] { return allowed; };
        settings.clock = &clock;
        client = std::make_unique<Request>(std::move(settings));
        detection = std::make_unique<DetectionState>(DetectionState::Dependencies{
            state.get(), client.get(), &debounce, &clock, [this] { return allowed; }});
        QObject::connect(detection.get(), &DetectionState::stateChanged,
                         [this](const NetworkDetectionState& next) { changes << next; });
    }
    void app(bool isInit, std::optional<qint64> runTime) {
        AppState next = state->appState();
        next.isInit = isInit;
        next.runTime = runTime;
        StateMirrorAccess::writeAppState(*state, next);
    }
    // Bypasses the debouncer. An empty result may still be waiting on the clock when this returns.
    void check() { runTask(detection->_checkIp()); }
    QString shownIp() const {
        const auto& info = detection->state().ipInfo;
        return info ? info->value().ip : QString();
    }
};

QUrl refusing() {
    // Nothing listens on a closed port, so the connection is refused and the lookup fails without
    // waiting for a timeout.
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
}

TEST_F(Detection, StartsLoadingAndShowsTheFoundAddress) {
    EXPECT_TRUE(detection->state().isLoading);
    EXPECT_FALSE(detection->state().ipInfo);

    check();

    EXPECT_FALSE(detection->state().isLoading);
    EXPECT_EQ(shownIp(), "192.0.2.10");
    EXPECT_EQ(detection->state().ipInfo->value().countryCode, "CH");
    EXPECT_EQ(changes.size(), 1);
}

TEST_F(Detection, NothingFoundShowsLoadingFor300MillisecondsThenNothing) {
    lookupsAt({refusing(), refusing(), refusing(), refusing()});

    check();
    EXPECT_EQ(detection->state(), (NetworkDetectionState{true, std::nullopt}));
    // At 299 ms the state still shows loading; one more millisecond completes the 300 and ends it.
    clock.advance(DetectionState::emptyResultDelay - 1ms);
    EXPECT_TRUE(detection->state().isLoading);
    clock.advance(1ms);

    EXPECT_EQ(detection->state(), (NetworkDetectionState{false, std::nullopt}));
    // The check left the loading state as it was at the start, so the one signal is the change at
    // 300 ms.
    EXPECT_EQ(changes.size(), 1);
}

TEST_F(Detection, AfterAnAddressFoundWhileStoppedAnotherCheckWhileStoppedAsksNothing) {
    check();
    const auto found = detection->state();
    const auto asked = server.requests().size();

    check();
    EXPECT_EQ(server.requests().size(), asked);
    EXPECT_EQ(detection->state(), found);

    // Once the proxy runs the route has changed: the address is looked up again.
    app(true, 1000);
    check();
    EXPECT_GT(server.requests().size(), asked);
    EXPECT_EQ(shownIp(), "192.0.2.10");
    // Both lookups got the same body, yet the states differ: the comparison tells a fresh result
    // from the former one, not just one address from another.
    EXPECT_NE(detection->state(), found);
}

TEST_F(Detection, ANewerCheckCancelsTheOlderOneWhichShowsLoading) {
    answerFound(1h);
    QCoro::Task<> older = detection->_checkIp();
    // The older check must have its four requests out, one per source, before the newer one
    // starts, or there would be no lookup under way to cancel.
    ASSERT_TRUE(spinUntil([&] { return server.requests().size() == 4; }));

    answerFound();
    app(true, 1000);
    QCoro::Task<> newer = detection->_checkIp();
    // This ends despite the hour's delay because starting the newer check cancelled the older one.
    // The cancelled check leaves the state loading.
    runTask(std::move(older));
    EXPECT_EQ(detection->state(), (NetworkDetectionState{true, std::nullopt}));

    runTask(std::move(newer));
    EXPECT_FALSE(detection->state().isLoading);
    EXPECT_EQ(shownIp(), "192.0.2.10");
    for (const auto& change : changes.first(changes.size() - 1))
        EXPECT_TRUE(change.isLoading) << "the cancelled check showed a result";
}

TEST_F(Detection, WithoutPermissionOrBeforeInitNothingIsAsked) {
    struct Case {
        const char* name;
        bool allowed;
        bool isInit;
    };
    for (const Case& c :
         {Case{"lookups not allowed", false, true}, Case{"app not initialised", true, false}}) {
        SCOPED_TRACE(c.name);
        allowed = c.allowed;
        app(c.isInit, std::nullopt);
        detection->startCheck();
        detection->tryStartCheck();
        // Without permission not even a debounced call may be queued. The row before init makes no
        // claim about the queue; the cancel below drops what may be waiting, so it can't run
        // during the spin at the end.
        if (!c.allowed) {
            EXPECT_FALSE(debounce.isPending(FunctionTag::checkIp));
        }
        debounce.cancel(FunctionTag::checkIp);
        check();
        EXPECT_EQ(detection->state(), (NetworkDetectionState{true, std::nullopt}));
    }
    // Gives a stray request or signal time to arrive before their absence is checked.
    spin(50ms);
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(changes.isEmpty());
}

TEST_F(Detection, TryStartCheckStartsOnlyWhenNeitherLoadingNorHoldingAnAddress) {
    detection->tryStartCheck(); // loading at first
    EXPECT_FALSE(debounce.isPending(FunctionTag::checkIp));

    check();
    detection->tryStartCheck(); // holding an address
    EXPECT_FALSE(debounce.isPending(FunctionTag::checkIp));

    lookupsAt({refusing(), refusing(), refusing(), refusing()});
    check();
    // Moves from loading to no address, the one situation of the three in this test that lets
    // `tryStartCheck` queue a check.
    clock.advance(DetectionState::emptyResultDelay);
    detection->tryStartCheck(); // nothing found
    EXPECT_TRUE(debounce.isPending(FunctionTag::checkIp));
    debounce.cancel(FunctionTag::checkIp);
}

TEST_F(Detection, StartCheckRunsOneCheckOnceCallsAreQuiet) {
    app(true, 1000); // running: every check that ran would look up again
    detection->startCheck();
    detection->startCheck();
    detection->startCheck();
    // The three calls have sent nothing yet: the check waits for the debouncer, which needs the
    // event loop to run.
    EXPECT_TRUE(server.requests().isEmpty());
    ASSERT_TRUE(spinUntil([&] { return !detection->state().isLoading; }, 5s));
    spin(50ms);
    EXPECT_FALSE(debounce.isPending(FunctionTag::checkIp));
    EXPECT_LE(server.requests().size(), 4);
    EXPECT_EQ(changes.size(), 1) << "more than one check ran";
    EXPECT_EQ(shownIp(), "192.0.2.10");
}

} // namespace
} // namespace nuvora::test
