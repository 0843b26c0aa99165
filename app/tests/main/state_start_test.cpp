// The global state's steps of start-up in a whole client process: the stored
// settings are taken, with an older client's engine patch moved into them.
#include "support/files.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <nlohmann/json.hpp>

namespace nuvora::test {
namespace {

TEST(StateStart, StartUpMovesTheOlderEnginePatchIntoTheStoredSettings) {
    const QString settings =
        qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Nuvora/Nuvora/shared_preferences.json");
    writeFile(settings, R"({"config":{"overrideDns":true},"clash_config":{"mixed-port":7555}})");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // the secrets' private file
    QProcess client;
    client.setProgram(QStringLiteral(NUVORA_TEST_CLIENT_PATH));
    client.setArguments({QStringLiteral("prepare")});
    client.setProcessEnvironment(environment);
    client.start();
    QByteArray out;
    const bool ready = spinUntil(
        [&] {
            out += client.readAllStandardOutput();
            return out.contains("ready ") || client.state() == QProcess::NotRunning;
        },
        15s);
    client.kill();
    client.waitForFinished(2000);
    ASSERT_TRUE(ready && out.contains("ready ")) << client.readAllStandardError().toStdString();

    const QByteArray bytes = readFile(settings);
    const auto stored = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
    EXPECT_FALSE(stored.contains("clash_config"));
    EXPECT_EQ(stored.at("config").at("patchClashConfig").at("mixed-port"), 7555);
    EXPECT_EQ(stored.at("config").at("overrideDns"), true);
}

} // namespace
} // namespace nuvora::test
