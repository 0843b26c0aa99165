/*
 * Checks that a VpnManager shows one restart tip for a burst of VPN-related changes, and only when
 * a run is on as the burst ends. Changes to the TUN stack and to IPv6 go through the container to
 * the manager, which waits in the shared debouncer before it posts a notice. The quiet time is set
 * to 200 ms, and the pauses in the tests are chosen around it.
 */
#include "manager/vpn_manager.h"

#include "controller/controller_fixture.h"

#include <memory>

namespace nuvora::test {
namespace {

class VpnManagerTest : public ControllerTest {
protected:
    // Built together with the fixture, so it is already listening before SetUp runs.
    std::unique_ptr<VpnManager> manager = std::make_unique<VpnManager>(
        container, VpnManager::Dependencies{[this]() -> Debouncer& { return debouncer; }},
        VpnManager::Settings{200ms});

    void TearDown() override {
        manager.reset();
        ControllerTest::TearDown();
    }
    void setStack(TunStack stack) {
        container.hold(patchClashConfigProvider)->updateState([stack](const ClashConfig& patch) {
            return patch.copyWithTun([stack](Tun& tun) { tun.stack = stack; });
        });
    }
    void setIpv6(bool on) {
        auto setting = container.hold(vpnSettingProvider);
        VpnProps next = setting->value();
        next.ipv6 = on;
        setting->set(next);
    }
    void setRunning(bool running) {
        // Only the presence of a run time counts: 0 is running, empty is stopped.
        container.hold(runTimeProvider)->set(running ? std::optional<qint64>(0) : std::nullopt);
    }
};

const QString tip = QStringLiteral("Changes take effect after restarting the VPN");

TEST_F(VpnManagerTest, ABurstOfChangesDuringARunShowsOneTip) {
    setStack(TunStack::gvisor);
    setIpv6(true);
    spin(400ms);
    EXPECT_TRUE(notices.notices.isEmpty()) << "a tip while stopped";

    setRunning(true);
    setStack(TunStack::system);
    // Shorter than the 200 ms of quiet, so each change restarts the wait: with changes at about 0,
    // 100 and 200 ms the tip is due near 400 ms.
    spin(100ms);
    setIpv6(false);
    spin(100ms);
    setStack(TunStack::mixed);
    EXPECT_TRUE(spinUntil([&] { return !notices.notices.isEmpty(); }, 3s));
    spin(400ms);
    EXPECT_EQ(notices.notices, QStringList{tip});

    // The run is looked at when the burst ends, not when it starts.
    setStack(TunStack::gvisor);
    setRunning(false);
    spin(400ms);
    EXPECT_EQ(notices.notices.size(), 1);
}

TEST_F(VpnManagerTest, AGoneManagerShowsNoPendingTip) {
    setRunning(true);
    setStack(TunStack::gvisor);
    // Lets the change reach the manager, which then starts the wait that the next line checks.
    QCoreApplication::processEvents();
    ASSERT_TRUE(debouncer.isPending(FunctionTag::vpnTip));
    // The debouncer belongs to the fixture and lives on, so the manager must cancel its own entry
    // when it goes.
    manager.reset();
    EXPECT_FALSE(debouncer.isPending(FunctionTag::vpnTip));
    setStack(TunStack::system);
    spin(400ms);
    EXPECT_TRUE(notices.notices.isEmpty());
}

} // namespace
} // namespace nuvora::test
