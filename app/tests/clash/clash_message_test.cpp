/*
 * Feeds JSON messages to a ClashMessage dispatcher and checks which listener was told what, and in
 * which order. Both recorders write to one shared list, so it shows the order across listeners as
 * well as across messages. A test first adds its messages and then spins the event loop until the
 * expected number of events has come, since adding a message delivers nothing by itself.
 */
#include "clash/clash_message.h"
#include "log/common_print.h"
#include "support/task.h"

#include <gtest/gtest.h>

#include <functional>

namespace nuvora::test {
namespace {

class Recorder final : public AppMessageListener {
public:
    Recorder(QStringList* events, QString name)
        : _events(events)
        , _name(std::move(name)) {}
    void onLog(const Log& log) override { record(QStringLiteral("log ") + log.payload); }
    void onDelay(const Delay& delay) override {
        record(QStringLiteral("delay %1 %2").arg(delay.name).arg(delay.value.value_or(-1)));
    }
    void onRequest(const TrackerInfo& info) override { record(QStringLiteral("request ") + info.id); }
    void onLoaded(const QString& name) override { record(QStringLiteral("loaded ") + name); }
    // Runs after each recorded event, still inside the listener's callback, so a test can change
    // the listener list in mid-dispatch.
    std::function<void()> after;

private:
    void record(const QString& what) {
        *_events << _name + u':' + what;
        if (after)
            after();
    }
    QStringList* _events;
    QString _name;
};

Json pushed(const char* text) {
    return Json::parse(text);
}

// A dispatcher with two listeners, registered as "1" then "2".
class ClashMessageTest : public testing::Test {
protected:
    ClashMessageTest() {
        messages.addListener(&first);
        messages.addListener(&second);
    }
    ClashMessage messages;
    QStringList events;
    Recorder first{&events, QStringLiteral("1")};
    Recorder second{&events, QStringLiteral("2")};
};

TEST_F(ClashMessageTest, MessagesReachEveryListenerInOrderLaterOnTheLoop) {
    messages.add(Json::object()); // empty: no listener sees it
    messages.add(pushed(R"({"type": "log", "data": {"LogLevel": "info", "Payload": "hello"}})"));
    messages.add(pushed(R"({"type": "nonsense", "data": 1})")); // dropped; the next still arrives
    messages.add(pushed(R"({"type": "delay", "data": {"name": "a", "url": "http://t", "value": 42}})"));
    messages.add(pushed(R"({"type": "loaded", "data": "remote"})"));
    EXPECT_TRUE(events.isEmpty()) << "never inside the reply handling";
    ASSERT_TRUE(spinUntil([&] { return events.size() == 6; }));
    EXPECT_EQ(events, (QStringList{"1:log hello", "2:log hello", "1:delay a 42", "2:delay a 42",
                                   "1:loaded remote", "2:loaded remote"}));
}

TEST_F(ClashMessageTest, AListenerChangeDuringADispatchEndsThatDispatchOnly) {
    // Removing listener 1 while "a" is being delivered stops that delivery before listener 2 hears
    // it. The message "b" is a dispatch of its own and finds listener 2 alone.
    first.after = [&] {
        messages.removeListener(&first);
        first.after = nullptr;
    };
    messages.add(pushed(R"({"type": "loaded", "data": "a"})"));
    messages.add(pushed(R"({"type": "loaded", "data": "b"})"));
    ASSERT_TRUE(spinUntil([&] { return events.size() == 2; }));
    // Two events are already there; the extra time lets a surplus one show up before the list is
    // compared.
    spin(50ms);
    EXPECT_EQ(events, (QStringList{"1:loaded a", "2:loaded b"}));
}

} // namespace
} // namespace nuvora::test
