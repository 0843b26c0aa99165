// The controller's part of start-up in a whole client process: once the
// sequence before the first frame is done, the entry makes the controller and
// runs its start-up, which ends the client when the settings file is unusable.
#include "support/files.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace nuvora::test {
namespace {

QString clientHome() {
    return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Nuvora/Nuvora");
}

QString logText() {
    QString text;
    const QDir logs(clientHome() + QStringLiteral("/logs"));
    for (const QString& name : logs.entryList(QDir::Files))
        text += QString::fromUtf8(readFile(logs.filePath(name)));
    return text;
}

// Engine processes started under this test's HOME.
int enginesOfThisTest() {
    return enginesUnder(TempEnv::current()->home());
}

TEST(ControllerStart, AnUnusableSettingsFileEndsTheClientOnceStartUpIsDone) {
    // A folder where the settings file belongs: the store cannot open it,
    // copy it aside or replace it.
    ASSERT_TRUE(QDir().mkpath(clientHome() + QStringLiteral("/shared_preferences.json")));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // the secrets' private file
    QProcess client;
    client.setProgram(QStringLiteral(NUVORA_TEST_CLIENT_PATH));
    client.setArguments({QStringLiteral("main")});
    client.setProcessEnvironment(environment);
    client.start();
    const bool ended = client.waitForFinished(30000);
    if (!ended) {
        client.kill();
        client.waitForFinished(2000);
    }
    const std::string error = client.readAllStandardError().toStdString();
    ASSERT_TRUE(ended) << error;

    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0) << error;
    const QString log = logText();
    // The whole sequence ran first; there is no window yet to ask the person.
    EXPECT_TRUE(log.contains(QStringLiteral("app run false，版本: "))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("the unusable settings file could not be reported")))
        << log.toStdString();
    EXPECT_TRUE(spinUntil([] { return enginesOfThisTest() == 0; }, 3s));
}

} // namespace
} // namespace nuvora::test
