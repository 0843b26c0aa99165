// The exit in a whole process of its own, measured from outside: it ends
// shortly after the hard-exit delay even when the engine, the helper or the
// event loop hangs, with the settings file whole and no engine left behind.
#include "controller/app_controller.h"

#include "support/files.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

namespace nuvora::test {

// The watchdog ends the process 300 ms after the exit began; the rest is the
// child's wake-up and our wait, slower under the sanitizers.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kExitBound = 1000;
#else
constexpr int kExitBound = 450;
#endif
namespace {

// Whether the process is gone (an unreaped zombie counts as gone).
bool processGone(qint64 pid) {
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty())
        return true;
    const qsizetype end = stat.lastIndexOf(')');
    return end > 0 && stat.mid(end + 2, 1) == "Z";
}

struct ExitCase {
    const char* name;
    bool blockLoop; // the event loop hangs right after the exit began
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class HardExitTest : public testing::TestWithParam<ExitCase> {};

TEST_P(HardExitTest, EndsWithinTheDelayWithTheSettingsWholeAndNoEngineLeft) {
    const QString settings = TempEnv::current()->root() + QStringLiteral("/client/shared_preferences.json");
    const QByteArray before = R"({"config":{"overrideDns":true}})";
    writeFile(settings, before);

    QProcess client;
    client.setProgram(QStringLiteral(NUVORA_TEST_EXIT_CLIENT_PATH));
    QStringList arguments{settings};
    if (GetParam().blockLoop)
        arguments << QStringLiteral("block");
    client.setArguments(arguments);
    client.start();
    QByteArray out;
    const auto line = [&](const char* prefix) -> std::optional<QByteArray> {
        out += client.readAllStandardOutput();
        for (const QByteArray& each : out.split('\n'))
            if (each.startsWith(prefix) && out.contains(each + '\n'))
                return each.mid(qsizetype(std::strlen(prefix)));
        return std::nullopt;
    };
    ASSERT_TRUE(spinUntil([&] { return line("engine ") || client.state() == QProcess::NotRunning; }, 20s))
        << "no engine";
    ASSERT_TRUE(line("engine ")) << client.readAllStandardError().toStdString();
    const qint64 engine = line("engine ")->toLongLong();
    ASSERT_GT(engine, 0);
    // Whatever the test finds, no stopped engine outlives it.
    const std::unique_ptr<void, std::function<void(void*)>> reaper(
        reinterpret_cast<void*>(1), [engine](void*) { ::kill(pid_t(engine), SIGKILL); });
    // The engine hangs: it answers nothing and does not end by itself.
    ASSERT_EQ(::kill(pid_t(engine), SIGSTOP), 0);

    client.write("exit\n");
    ASSERT_TRUE(spinUntil([&] { return line("exiting ").has_value(); }, 10s));
    const std::chrono::nanoseconds began(line("exiting ")->toLongLong());
    ASSERT_TRUE(client.waitForFinished(5000)) << "the exit hangs";
    const auto ended = std::chrono::steady_clock::now().time_since_epoch();
    out += client.readAllStandardOutput();

    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - began);
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0);
    // The hard exit ended it: the normal path never reached the window's close.
    EXPECT_FALSE(out.contains("closed")) << out.toStdString();
    RecordProperty("exit_ms", int(took.count()));
    EXPECT_GE(took.count(), 250);
    EXPECT_LT(took.count(), kExitBound);
    EXPECT_TRUE(spinUntil([&] { return processGone(engine); }, 2s)) << "the engine outlived the client";

    // Whole: the settings before the exit, or the ones it saved.
    const QByteArray after = readFile(settings);
    const auto stored =
        nlohmann::json::parse(after.constData(), after.constData() + after.size(), nullptr, false);
    ASSERT_FALSE(stored.is_discarded()) << after.left(200).toStdString();
    if (after != before) {
        EXPECT_EQ(stored.at("config").at("profiles").size(), 2000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Exit, HardExitTest,
                         testing::Values(ExitCase{"hung_engine_and_helper", false},
                                         ExitCase{"blocked_event_loop", true}),
                         [](const testing::TestParamInfo<ExitCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace nuvora::test
