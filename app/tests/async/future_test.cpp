/*
 * Pins down the timing and failure rules of the coroutine helpers: retries, time limits,
 * completers, worker threads and detached tasks. Delays of a few milliseconds stand in for slow
 * work, and the elapsed times are checked against lower bounds, which a slow machine cannot break.
 * Where something should happen after the answer, the test keeps the event loop turning with spin
 * or spinUntil.
 */
#include "async/future.h"
#include "async/worker.h"

#include "support/task.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

using namespace nuvora;
using namespace std::chrono_literals;
using nuvora::test::runTask;
using nuvora::test::spin;
using nuvora::test::spinUntil;

namespace {

using Items = std::vector<int>;

// The list is taken by value, so it lives in the coroutine's frame and outlasts the caller's
// temporary during the sleep.
QCoro::Task<Items> answerLater(Items items) {
    co_await QCoro::sleepFor(5ms);
    co_return items;
}

QCoro::Task<Items> failLater() {
    co_await QCoro::sleepFor(5ms);
    throw std::runtime_error("broken");
}

// A task that answers the given results one run after the other.
std::function<QCoro::Task<Items>()> answers(std::vector<Items> results, int* runs) {
    // Each run takes the next result and counts itself. at() throws when there are more runs than
    // results, so a surplus run cannot go unnoticed.
    return [results = std::move(results), runs] { return answerLater(results.at(std::size_t((*runs)++))); };
}

// True asks retry for another run.
const std::function<bool(const Items&)> whileEmpty = [](const Items& items) { return items.empty(); };

} // namespace

TEST(RetryTest, AnswersTheFirstResultThatNeedsNoRetry) {
    int runs = 0;
    // The two empty lists are rejected and the third result, {7}, is accepted, so the count ends
    // at 3.
    EXPECT_EQ(runTask(retry<Items>(answers({{}, {}, {7}}, &runs), whileEmpty)), Items{7});
    EXPECT_EQ(runs, 3);

    runs = 0;
    EXPECT_EQ(runTask(retry<Items>(answers({{1}}, &runs), whileEmpty)), Items{1});
    EXPECT_EQ(runs, 1);
}

TEST(RetryTest, FailsAfterThreeRunsOrAtTheFirstError) {
    int runs = 0;
    try {
        // The fourth result, {9}, would be accepted. Failing without reaching it shows that the
        // limit of three runs ends the retries, not a lack of results.
        runTask(retry<Items>(answers({{}, {}, {}, {9}}, &runs), whileEmpty));
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "unknown error");
    }
    EXPECT_EQ(runs, 3);

    runs = 0;
    const auto failing = [&runs] {
        ++runs;
        return failLater();
    };
    // An exception is not retried: it passes straight through after the first run, although
    // whileEmpty was never asked.
    EXPECT_THROW(runTask(retry<Items>(failing, whileEmpty)), std::runtime_error);
    EXPECT_EQ(runs, 1);
}

TEST(WithTimeoutTest, ResultInTimeOtherwiseFallback) {
    EXPECT_EQ(runTask(withTimeout<Items>(answerLater({1}), 500ms, [] { return Items{0}; })), Items{1});

    {
        // Has to live through both waits: a dropped completer fails its waiters with
        // AbandonedError before the limit could be seen to act.
        Completer<Items> never;
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(runTask(withTimeout<Items>(never.future(), 50ms, [] { return Items{0}; })), Items{0});
        EXPECT_GE(clock.elapsed(), 50);

        // With an empty fallback the limit raises TimeoutError instead of giving a value.
        EXPECT_THROW(runTask(withTimeout<Items>(never.future(), 10ms, {})), TimeoutError);
    }
    // Dropping the completer releases the abandoned waiters through the event loop.
    spin(20ms);
    // An error of the operation itself comes through.
    EXPECT_THROW(runTask(withTimeout<Items>(failLater(), 500ms, [] { return Items{0}; })),
                 std::runtime_error);
}

TEST(SafeFutureTest, AnswersTheFallbackAtTheLimitAndCallsTheFinalActionLater) {
    Completer<int> completer;
    // Completes at 200 ms, past the 100 ms limit below, so the fallback has to answer. The
    // lambda's copy of the completer shares its state with the one outside.
    QTimer::singleShot(200ms, [completer]() mutable { completer.complete(5); });
    QElapsedTimer clock;
    clock.start();
    // -1 means that the final action has not run; a clock reading is never negative.
    qint64 lastAt = -1;
    QObject context;
    const int answer = runTask(safeFuture<int>(
        &context, completer, [] { return -1; }, [&] { lastAt = clock.elapsed(); }, 100ms));
    const qint64 answeredAt = clock.elapsed();
    EXPECT_EQ(answer, -1);
    EXPECT_GE(answeredAt, 100);
    EXPECT_EQ(lastAt, -1);
    ASSERT_TRUE(spinUntil([&] { return lastAt >= 0; }, 2s));
    EXPECT_GE(lastAt, 400);
    // The late result still reached the completer, but the answer given at the limit stayed -1.
    EXPECT_TRUE(completer.isCompleted());
}

TEST(SafeFutureTest, AnswersTheResultInTimeAndStillCallsTheFinalAction) {
    Completer<int> completer;
    QTimer::singleShot(10ms, [completer]() mutable { completer.complete(5); });
    bool last = false;
    QObject context;
    EXPECT_EQ(runTask(safeFuture<int>(
                  &context, completer, [] { return -1; }, [&] { last = true; }, 50ms)),
              5);
    // Even with the result in time, the final action is not run before the answer is handed back.
    EXPECT_FALSE(last);
    ASSERT_TRUE(spinUntil([&] { return last; }, 2s));

    // The first completion wins.
    completer.complete(6);
    EXPECT_EQ(runTask(completer.future()), 5);
}

TEST(SafeFutureTest, TheFinalActionEndsWithItsContext) {
    Completer<int> completer;
    completer.complete(5);
    bool last = false;
    auto context = std::make_unique<QObject>();
    EXPECT_EQ(runTask(safeFuture<int>(
                  context.get(), completer, [] { return -1; }, [&] { last = true; }, 10ms)),
              5);
    // The context goes after the answer but before the delayed final action, which must then be
    // cancelled.
    context.reset();
    spin(400ms);
    EXPECT_FALSE(last) << "the final action ran after its owner was gone";
}

// The completer is held by value in the frame; events is a bare pointer and must outlive the
// waiter.
QCoro::Task<> noteResumption(Completer<int> completer, std::vector<std::string>* events) {
    const int value = co_await completer.future();
    events->push_back("resumed with " + std::to_string(value));
}

TEST(CompleterTest, WaitersResumeFromTheEventLoopNeverInsideComplete) {
    Completer<int> completer;
    std::vector<std::string> events;
    // QCoro tasks start at once, so both waiters are already suspended on the future when
    // complete(7) is called. If it resumed them directly, their entries would come before
    // "complete returned".
    auto first = noteResumption(completer, &events);
    auto second = noteResumption(completer, &events);
    completer.complete(7);
    events.push_back("complete returned");
    completer.complete(8); // ignored, and resumes nobody again
    ASSERT_TRUE(spinUntil([&] { return events.size() == 3; }, 2s));
    EXPECT_EQ(events, (std::vector<std::string>{"complete returned", "resumed with 7", "resumed with 7"}));
    // Once completed, a new waiter does not suspend at all.
    EXPECT_EQ(runTask(completer.future()), 7);
}

TEST(CompleterTest, ADroppedCompleterFailsItsWaitersInsteadOfLeavingThemWaiting) {
    // The optional lets the test destroy the last completer at a chosen moment while both futures
    // are still waited for.
    std::optional<Completer<int>> completer(std::in_place);
    auto waiting = completer->future();
    // The 5 s limit is far off, so the error must come from the drop and pass through withTimeout
    // rather than become the fallback -1.
    auto limited = withTimeout<int>(completer->future(), 5s, [] { return -1; });
    completer.reset();
    EXPECT_THROW(runTask(std::move(waiting), 2s), AbandonedError);
    EXPECT_THROW(runTask(std::move(limited), 2s), AbandonedError);
}

TEST(RunInWorkerTest, AnswersOnTheUiThreadOrItsFallbackAtTheLimit) {
    const auto uiThread = std::this_thread::get_id();
    std::function<std::thread::id()> whereItRan = [] { return std::this_thread::get_id(); };
    EXPECT_NE(runTask(runInWorker<std::thread::id>(whereItRan)), uiThread);

    // Past the limit the fallback answers; the work runs on and its result is dropped.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Two runs of this go on after their answers were given, until release is set. The flag is
    // shared so that it stays valid for them.
    std::function<int()> slow = [release] {
        while (!*release)
            std::this_thread::sleep_for(5ms);
        return 1;
    };
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(runTask(runInWorker<int>(slow, 50ms, [] { return -1; }), 2s), -1);
    EXPECT_GE(clock.elapsed(), 50);
    EXPECT_THROW(runTask(runInWorker<int>(slow, 20ms), 2s), TimeoutError);
    *release = true;

    // In time, the result (or the error) of the work comes through the limit.
    std::function<int()> quick = [] { return 2; };
    EXPECT_EQ(runTask(runInWorker<int>(quick, 2s, [] { return -1; })), 2);
    // The return type is spelled out because a lambda that just throws would be deduced as void,
    // which std::function<int()> does not accept.
    std::function<int()> failing = []() -> int { throw std::runtime_error("broken"); };
    EXPECT_THROW(runTask(runInWorker<int>(failing, 2s)), std::runtime_error);
    // Gives the pool's threads up to 2 s to finish before the test ends.
    QThreadPool::globalInstance()->waitForDone(2000);
}

QCoro::Task<> setAfter(std::chrono::milliseconds delay, bool* flag) {
    co_await QCoro::sleepFor(delay);
    *flag = true;
}

// Throws after a suspension, when the code that started the task has already moved on and cannot
// catch it.
QCoro::Task<int> throwAfter(std::chrono::milliseconds delay) {
    co_await QCoro::sleepFor(delay);
    throw std::runtime_error("the detached failure");
}

// A global, because a Qt message handler is a plain function and cannot capture the test's list.
QStringList* warnings = nullptr;

void collectWarning(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (warnings && type == QtWarningMsg)
        *warnings << text;
}

TEST(DetachedTest, RunsToItsEndByItselfAndLogsAFailure) {
    bool done = false;
    detached(setAfter(10ms, &done));
    EXPECT_FALSE(done);
    EXPECT_TRUE(spinUntil([&] { return done; }, 2s));

    QStringList seen;
    warnings = &seen;
    const QtMessageHandler previous = qInstallMessageHandler(collectWarning);
    detached(throwAfter(5ms));
    const bool logged = spinUntil([&] { return !seen.isEmpty(); }, 2s);
    // The handler and the pointer are put back before the ASSERT, which may leave the test early;
    // otherwise a later warning would be written to the destroyed list.
    qInstallMessageHandler(previous);
    warnings = nullptr;
    ASSERT_TRUE(logged);
    EXPECT_TRUE(seen.front().contains("the detached failure")) << seen.front().toStdString();
}
