// The client against the real helper program on its fixed port, in a network of this process's own.
#include "common/request.h"
#include "support/private_network.h"
#include "support/task.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>

using namespace std::chrono_literals;
using nuvora::test::runTask;

namespace nuvora {
namespace {

// Before main, so before any thread: the helper's port is then this run's alone.
const bool privateNetwork = test::enterPrivateNetwork();

TEST(RealHelper, PingsRefusesAStrangerAndStops) {
    ASSERT_TRUE(privateNetwork);
    QProcess helper;
    helper.setProgram(QStringLiteral(HELPER_PROGRAM_PATH));
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start();
    ASSERT_TRUE(helper.waitForStarted(5000)) << helper.errorString().toStdString();

    // The helper of this build answers the digest of this build's engine.
    bool running = false;
    QElapsedTimer clock;
    clock.start();
    while (!running && clock.elapsed() < 5000 && helper.state() == QProcess::Running) {
        running = runTask(request().pingHelper());
        if (!running)
            test::spin(50ms);
    }
    EXPECT_TRUE(running);
    // No engine lies next to the test program: the helper refuses the file's digest with a
    // text, which is no start.
    EXPECT_FALSE(runTask(request().startCoreByHelper("40123")));
    EXPECT_TRUE(runTask(request().stopCoreByHelper()));

    helper.kill();
    helper.waitForFinished(5000);
}

} // namespace
} // namespace nuvora
