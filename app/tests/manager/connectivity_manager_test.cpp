/*
 * Feeds a ConnectivityManager from a hand-driven monitor and checks which link lists it passes on
 * and when the engine's connections are closed. A change goes from the monitor through the manager
 * to a callback that records the list and hands it to the production reaction. The running engine
 * answers closes with pushes, which are counted as one running total, so the steps depend on their
 * order.
 */
#include "manager/connectivity_manager.h"

#include "controller/controller_fixture.h"

#include "support/env_var.h"

#include <vector>

namespace nuvora::test {
namespace {

// A monitor whose changes the test reports.
class FakeConnectivity final : public Connectivity {
public:
    QList<ConnectivityKind> kinds() const override { return _kinds; }
    void change(QList<ConnectivityKind> kinds) {
        _kinds = std::move(kinds);
        // Emits even for a list equal to the last one, so dropping repeats is left to the manager.
        emit kindsChanged(_kinds);
    }

private:
    QList<ConnectivityKind> _kinds{ConnectivityKind::none};
};

class ConnectivityManagerTest : public ControllerTest {
protected:
    FakeConnectivity source;
};

TEST_F(ConnectivityManagerTest, ALinkListWithoutAVpnClosesTheEnginesConnections) {
    // The engine answers each close with a push line the test counts.
    EnvVar pending("NUVORA_ENGINE_FAULT_PENDING_PUSH", "closeConnections");
    startEngine();
    QList<QList<ConnectivityKind>> seen;
    const ConnectivityManager::Callback root =
        ConnectivityManager::rootReaction(container, *controller, [this]() -> ClashCore& { return *core; });
    auto manager = std::make_unique<ConnectivityManager>(source, [&](const QList<ConnectivityKind>& kinds) {
        seen << kinds;
        root(kinds);
    });
    const auto closes = [this] { return pushes.count(QStringLiteral("closeConnections")); };

    using K = ConnectivityKind;
    struct Step {
        QList<K> kinds;
        bool reported;
        // Total since the start of the test, not the closes of this step alone.
        int closes;
    };
    const std::vector<Step> steps = {
        {{K::wifi, K::vpn}, true, 0}, {{K::wifi}, true, 1}, {{K::wifi}, false, 1}, // the same list again
        {{K::ethernet}, true, 2},     {{K::vpn}, true, 2},  {{K::none}, true, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(toString(step.kinds).toStdString());
        const qsizetype before = seen.size();
        source.change(step.kinds);
        EXPECT_EQ(seen.size(), before + (step.reported ? 1 : 0));
        // Holds at once when no new close is expected, so an unwanted one shows up only after the
        // pause below.
        EXPECT_TRUE(spinUntil([&] { return closes() >= step.closes; }, 5s));
        spin(100ms); // a close too many would have arrived by now
        EXPECT_EQ(closes(), step.closes);
    }

    manager.reset();
    source.change({K::wifi});
    spin(200ms);
    EXPECT_EQ(closes(), 3) << "a gone manager still reacted";
}

} // namespace
} // namespace nuvora::test
