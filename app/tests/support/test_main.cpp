#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#ifdef NUVORA_TEST_WIDGETS
#include <QApplication>
#endif

namespace {

// A fresh temporary HOME/XDG tree for every test case.
class TempEnvListener final : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { _env = std::make_unique<nuvora::test::TempEnv>(); }
    void OnTestEnd(const testing::TestInfo&) override { _env.reset(); }
    std::unique_ptr<nuvora::test::TempEnv> _env;
};

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    // The application exists before any test so QStandardPaths and timers work.
    // Its paths follow the per-test environment set by the listener.
    nuvora::test::TempEnv startupEnv;
#ifdef NUVORA_TEST_WIDGETS
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    // The names the client's start-up gives (setUpAppIdentity), so the tests
    // resolve the same folders as a client program run by a test.
    QCoreApplication::setOrganizationName("Nuvora");
    QCoreApplication::setApplicationName("Nuvora");
    testing::UnitTest::GetInstance()->listeners().Append(new TempEnvListener);
    return RUN_ALL_TESTS();
}
