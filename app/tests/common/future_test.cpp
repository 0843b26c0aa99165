/*
 * Checks the helpers for waiting on asynchronous results: retrying while a result is unsatisfying,
 * limiting a wait, and completing a future by hand. Small coroutines that sleep 5 ms play the slow
 * operation, and runTask drives each task to its result from ordinary code. The time checks set
 * lower bounds on a real clock, so a slow machine does not break them.
 */
#include "common/future.h"

#include "support/task.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>

using namespace nuvora;
using namespace std::chrono_literals;
using nuvora::test::runTask;
using nuvora::test::spin;
using nuvora::test::spinUntil;

namespace {

using Items = std::vector<int>;

// Takes the items by value, so the coroutine frame owns them while it sleeps and the caller's list
// may be gone by then.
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
    // The counter picks the result and then rises: run 0 gets results[0], run 1 results[1]. A run
    // past the end of the list throws from at(), so an unplanned extra run shows up. The counter
    // must outlive the returned function.
    return [results = std::move(results), runs] { return answerLater(results.at(std::size_t((*runs)++))); };
}

const std::function<bool(const Items&)> whileEmpty = [](const Items& items) { return items.empty(); };

} // namespace

TEST(RetryTest, AnswersTheFirstResultThatNeedsNoRetry) {
    int runs = 0;
    EXPECT_EQ(runTask(retry<Items>(answers({{}, {}, {7}}, &runs), whileEmpty)), Items{7});
    EXPECT_EQ(runs, 3);

    runs = 0;
    EXPECT_EQ(runTask(retry<Items>(answers({{1}}, &runs), whileEmpty)), Items{1});
    EXPECT_EQ(runs, 1);
}

TEST(RetryTest, FailsAfterThreeRunsOrAtTheFirstError) {
    int runs = 0;
    try {
        // Three empty answers use up the runs, so the {9} waiting in fourth place is not reached
        // and the counter stays at 3.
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
    // An exception is not put to whileEmpty: it ends the retry at once, hence one run.
    EXPECT_THROW(runTask(retry<Items>(failing, whileEmpty)), std::runtime_error);
    EXPECT_EQ(runs, 1);
}

TEST(WithTimeoutTest, ResultInTimeOtherwiseFallback) {
    EXPECT_EQ(runTask(withTimeout<Items>(answerLater({1}), 500ms, [] { return Items{0}; })), Items{1});

    {
        Completer<Items> never;
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(runTask(withTimeout<Items>(never.future(), 50ms, [] { return Items{0}; })), Items{0});
        EXPECT_GE(clock.elapsed(), 50);

        // Without a fallback function the limit is reported as TimeoutError instead of a value.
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
    // The lambda completes a copy, yet the original reports the completion below: copies share one
    // state.
    QTimer::singleShot(200ms, [completer]() mutable { completer.complete(5); });
    QElapsedTimer clock;
    clock.start();
    qint64 lastAt = -1;
    const int answer = runTask(safeFuture<int>(
        completer, [] { return -1; }, [&] { lastAt = clock.elapsed(); }, 100ms));
    const qint64 answeredAt = clock.elapsed();
    EXPECT_EQ(answer, -1);
    EXPECT_GE(answeredAt, 100);
    EXPECT_EQ(lastAt, -1);
    ASSERT_TRUE(spinUntil([&] { return lastAt >= 0; }, 2s));
    // The final action comes well after the answer at 100 ms, and also after the completion at 200
    // ms.
    EXPECT_GE(lastAt, 400);
    EXPECT_TRUE(completer.isCompleted());
}

TEST(SafeFutureTest, AnswersTheResultInTimeAndStillCallsTheFinalAction) {
    Completer<int> completer;
    QTimer::singleShot(10ms, [completer]() mutable { completer.complete(5); });
    bool last = false;
    EXPECT_EQ(runTask(safeFuture<int>(
                  completer, [] { return -1; }, [&] { last = true; }, 50ms)),
              5);
    EXPECT_FALSE(last);
    ASSERT_TRUE(spinUntil([&] { return last; }, 2s));

    // The first completion wins.
    completer.complete(6);
    EXPECT_EQ(runTask(completer.future()), 5);
}

TEST(CompleterTest, ADroppedCompleterFailsItsWaitersInsteadOfLeavingThemWaiting) {
    // The optional lets the test destroy the completer at a chosen moment, after both futures were
    // taken from it.
    std::optional<Completer<int>> completer(std::in_place);
    auto waiting = completer->future();
    // The 5 s limit lies beyond the 2 s given to runTask, so the fallback cannot be what ends this
    // wait.
    auto limited = withTimeout<int>(completer->future(), 5s, [] { return -1; });
    completer.reset();
    EXPECT_THROW(runTask(std::move(waiting), 2s), AbandonedError);
    EXPECT_THROW(runTask(std::move(limited), 2s), AbandonedError);
}
