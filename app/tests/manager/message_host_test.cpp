/*
 * Checks when a MessageHost shows and removes queued messages, on a clock that moves only when the
 * test advances it. Messages go in through the host, and the list on show is read back both
 * directly and from its change signal, while a sink collects the printed lines. No real time
 * passes, so the limits can be tested to the millisecond.
 */
#include "manager/message_host.h"

#include "log/common_print.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <chrono>
#include <functional>
#include <vector>

namespace nuvora::test {
namespace {

using namespace std::chrono_literals;

QStringList texts(const QList<CommonMessage>& messages) {
    QStringList found;
    for (const CommonMessage& message : messages)
        found << message.text;
    return found;
}

class MessageHostTest : public testing::Test {
protected:
    ManualClock clock;
    CommonPrint print;
    QStringList printed;
    // Declared after the clock and the printer it refers to, so it is destroyed before them.
    std::unique_ptr<MessageHost> host;
    QList<QStringList> changes; // the list on show at each change

    void SetUp() override {
        print.setSink([this](const QString& line) { printed << line; });
        host = std::make_unique<MessageHost>(
            MessageHost::Dependencies{&clock, [this]() -> CommonPrint& { return print; }},
            MessageHost::Settings{});
        QObject::connect(host.get(), &MessageHost::messagesChanged,
                         [this](const QList<CommonMessage>& shown) { changes << texts(shown); });
    }
};

// Queued messages come on show one per second and each stays about four.
TEST_F(MessageHostTest, MessagesComeOnShowOnePerSecondAndStayFourSeconds) {
    struct Step {
        qint64 at; // ms since the start
        const char* message;
        QStringList shown;
    };
    // "c" arrives at 1500 but waits until 2000, one second after "b" came on show, and leaves at
    // 6000. "d" finds no queue at 5500, so it shows at once and leaves at 9500.
    const std::vector<Step> steps = {
        {0, "a", {"a"}},
        {0, "b", {"a"}},
        {999, nullptr, {"a"}},
        {1000, nullptr, {"a", "b"}},
        {1500, "c", {"a", "b"}},
        {2000, nullptr, {"a", "b", "c"}},
        {3999, nullptr, {"a", "b", "c"}},
        {4000, nullptr, {"b", "c"}},
        {5000, nullptr, {"c"}},
        {5500, "d", {"c", "d"}}, // the queue was idle: shown at once
        {6000, nullptr, {"d"}},
        {9499, nullptr, {"d"}},
        {9500, nullptr, {}},
    };
    qint64 now = 0;
    for (const Step& step : steps) {
        // Step times are absolute, so the clock moves by the difference; two steps at 0 ms leave
        // it where it is.
        clock.advance(std::chrono::milliseconds(step.at - now));
        now = step.at;
        if (step.message)
            host->message(QString::fromLatin1(step.message));
        EXPECT_EQ(texts(host->messages()), step.shown) << "at " << step.at << " ms";
    }
    // Four messages give eight changes, one for each arrival on show and one for each removal;
    // waiting in the queue reports nothing.
    EXPECT_EQ(changes, (QList<QStringList>{
                           {"a"}, {"a", "b"}, {"a", "b", "c"}, {"b", "c"}, {"c"}, {"c", "d"}, {"d"}, {}}));
    EXPECT_EQ(printed, (QStringList{"[APP] a", "[APP] b", "[APP] c", "[APP] d"}));
    EXPECT_EQ(clock.activeTimers(), 0);
}

TEST_F(MessageHostTest, EachMessageIsItsOwnAndAGoneHostLeavesNoTimers) {
    host->message(QStringLiteral("same"));
    host->message(QStringLiteral("same"));
    clock.advance(1s);
    ASSERT_EQ(host->messages().size(), 2);
    EXPECT_NE(host->messages()[0].id, host->messages()[1].id);
    EXPECT_EQ(host->messages()[0].duration, 3s);

    // The second "same" has only just come on show, so this one is still queued when the host
    // goes.
    host->message(QStringLiteral("late"));
    EXPECT_GT(clock.activeTimers(), 0);
    host.reset();
    EXPECT_EQ(clock.activeTimers(), 0);
    // A callback left on the clock would run here, against a host that no longer exists.
    clock.advance(10s);
}

} // namespace
} // namespace nuvora::test
