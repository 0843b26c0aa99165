/*
 * Fixes the layout of the application's files and the rules for ids that become part of a path.
 * One group of paths hangs off the per-test home folder, the other off the folder of the
 * executable. Getters that take an id return a Result, so a refused id comes back as an error with
 * a message and no path.
 */
#include "common/app_path.h"

#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace nuvora;
using nuvora::test::TempEnv;

TEST(AppPathTest, HomeBasedPathsCreateNothing) {
    const AppPath paths;
    const QString home = TempEnv::current()->appData();
    ASSERT_TRUE(home.endsWith(QStringLiteral("/Nuvora")));
    EXPECT_EQ(paths.homeDirPath(), home);
    EXPECT_EQ(paths.profilesPath(), home + "/profiles");
    EXPECT_EQ(paths.getProfilePath("1714000000000").data, home + "/profiles/1714000000000.yaml");
    EXPECT_EQ(paths.getProvidersDirPath("12").data, home + "/profiles/providers/12");
    EXPECT_EQ(paths.sharedPreferencesPath(), home + "/shared_preferences.json");
    EXPECT_EQ(paths.lockFilePath(), home + "/Bramblet.lock");
    // Checked last, after the getters have run: working out a path must not create the folder.
    EXPECT_FALSE(QFileInfo::exists(home));
}

TEST(AppPathTest, ProviderFileIsNamedByTheMd5OfItsUrl) {
    const AppPath paths;
    const QString dir = TempEnv::current()->appData() + "/profiles/providers/12/proxies/";
    const auto file = paths.getProvidersFilePath("12", "proxies", "https://example.com/sub?token=1");
    ASSERT_TRUE(file.isSuccess()) << file.message.toStdString();
    EXPECT_EQ(file.data, dir + "daa4f459649d8e2b0bfd3193283a5081");
    // This is the MD5 of empty input, so an empty URL still gets a file name and is not refused.
    EXPECT_EQ(paths.getProvidersFilePath("12", "proxies", "").data, dir + "d41d8cd98f00b204e9800998ecf8427e");
    // One changed character in the query gives another file, while the same URL always leads back
    // to the same one.
    EXPECT_NE(paths.getProvidersFilePath("12", "proxies", "https://example.com/sub?token=2").data, file.data);
    EXPECT_EQ(paths.getProvidersFilePath("12", "proxies", "https://example.com/sub?token=1").data, file.data);
}

TEST(AppPathTest, UnsafeIdsAreRefused) {
    const AppPath paths;
    // Besides separators and "..", a blank, a single dot and a non-ASCII letter are refused too,
    // so "1.yaml" fails although it would stay inside the folder.
    for (const QString& bad :
         {QString(), QString(".."), QString("../1"), QString("1/2"), QString("1\\2"), QString("a b"),
          QString("1.yaml"), QString::fromUtf8("\xc3\xbc"), QString("/etc")}) {
        SCOPED_TRACE(bad.toStdString());
        // getProvidersFilePath appears twice because both its id and its type become folder names
        // and need the same check.
        for (const Result<QString>& result :
             {paths.getProfilePath(bad), paths.getProvidersDirPath(bad),
              paths.getProvidersFilePath(bad, "rules", "u"), paths.getProvidersFilePath("1", bad, "u")}) {
            EXPECT_TRUE(result.isError());
            EXPECT_FALSE(result.data.has_value());
            EXPECT_TRUE(result.message.startsWith(QStringLiteral("refused ")));
        }
    }
    // Letters of both cases, digits, hyphen and underscore are accepted.
    EXPECT_TRUE(paths.getProvidersFilePath("a-Z_9", "rule-set_2", "u").isSuccess());
}

TEST(AppPathTest, EnginePathsLieNextToTheExecutableWhateverTheWorkingDirectory) {
    const AppPath paths;
    const QString exeDir = QCoreApplication::applicationDirPath();
    const QString before = paths.corePath();
    const QString cwd = QDir::currentPath();
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QDir::setCurrent(elsewhere.path()));
    // The paths are collected while the other folder is current and compared after the return. The
    // working directory belongs to the whole process, so it is restored before the checks and
    // before the temporary folder is removed.
    const QString core = paths.corePath();
    const QString helper = paths.helperPath();
    QDir::setCurrent(cwd);

    EXPECT_EQ(core, before);
    EXPECT_EQ(core, exeDir + "/BrambletCore");
    EXPECT_EQ(helper, exeDir + "/BrambletHelperService");
    EXPECT_TRUE(QFileInfo(core).isAbsolute());
    EXPECT_EQ(AppPath::executableExtension(), QString());
    EXPECT_EQ(&appPath(), &appPath());
}
