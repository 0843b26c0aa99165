// The Nuvora program run for real, as a child process, with a stand-in app
// library in data/ beside a copy of it.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <optional>

namespace {

// The registration names in the order the runner must call them.
const QStringList pluginOrder{"AppLinkPlugin",       "ConnectivityPlugin",  "DesktopAccentPlugin",
                              "FileSelectorPlugin",  "GlassEffectPlugin",   "JsEnginePlugin",
                              "KeychainPlugin",      "MediaGalleryPlugin",  "NativeHotKeyPlugin",
                              "NativeKvStorePlugin", "PermissionsPlugin",   "ProxyPluginCApi",
                              "ScreenListPlugin",    "SqliteLibsPlugin",    "TrayMenuPlugin",
                              "UrlLauncherPlugin",   "WindowExtPluginCApi", "WindowManagerPlugin"};

// The defaults describe a failed run, so the outcome that run returns after a timeout cannot pass
// for a normal exit with code 0.
struct Outcome {
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QStringList record;
    QByteArray errors;
};

// A program folder of its own: a copy of Nuvora (a link would make the
// program's folder the build folder) and, unless told otherwise, data/app.so.
class RunnerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_programDir.isValid() && _workDir.isValid());
        _program = _programDir.filePath("Nuvora");
        ASSERT_TRUE(QFile::copy(RUNNER_PROGRAM, _program));
        _environment = QProcessEnvironment::systemEnvironment();
        // With the offscreen platform Qt needs no display, so the window tests also run on a
        // machine without one.
        _environment.insert("QT_QPA_PLATFORM", "offscreen");
        // The child process inherits this variable; the path in it is the file that run reads back
        // after the exit.
        _environment.insert("NUVORA_FIXTURE_RECORD", recordPath());
    }

    QString recordPath() const { return _workDir.filePath("record.txt"); }
    QString libraryPath() const { return _programDir.filePath("data/app.so"); }

    // QFile::copy does not overwrite, so a second plant into the same folder fails unless data/
    // was cleared first. A failed ASSERT here leaves only this function, not the test that called
    // it.
    static void plant(const QString& library, const QString& folder) {
        ASSERT_TRUE(QDir(folder).mkpath("data"));
        ASSERT_TRUE(QFile::copy(library, folder + "/data/app.so"));
    }

    // Runs the program from `workDir` (the work folder by default), with a watchdog.
    Outcome run(const QStringList& arguments, std::optional<QString> workDir = std::nullopt) {
        QProcess process;
        process.setProcessEnvironment(_environment);
        // The work folder differs from the program's folder, so a library looked up relative to
        // the working folder would be noticed.
        process.setWorkingDirectory(workDir.value_or(_workDir.path()));
        process.start(_program, arguments);
        Outcome result;
        // Also false when the program could not be started at all, so that case is reported with
        // the same message.
        if (!process.waitForFinished(30000)) {
            process.kill();
            // Lets the killed process end before the QProcess object is destroyed.
            process.waitForFinished(5000);
            ADD_FAILURE() << "Nuvora did not end within 30 s";
            return result;
        }
        result.exitCode = process.exitCode();
        result.status = process.exitStatus();
        result.errors = process.readAllStandardError();
        // A file that does not exist leaves the record empty, which is how a test sees that the
        // app library wrote nothing.
        QFile file(recordPath());
        if (file.open(QIODevice::ReadOnly))
            result.record = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        return result;
    }

    QTemporaryDir _programDir;
    QTemporaryDir _workDir;
    QString _program;
    QProcessEnvironment _environment;
};

TEST_F(RunnerTest, RegistersPluginsInOrderThenRunsEntryWithArgumentsUnchanged) {
    plant(FIXTURE_APP, _programDir.path());
    // A library in the working folder is never the one loaded.
    plant(FIXTURE_APP, _workDir.path());

    // The four arguments cover plain text, a blank inside, an empty argument and a letter outside
    // ASCII.
    const Outcome result = run({"a", "b c", "", QString::fromUtf8("\xC3\xA9")});

    ASSERT_EQ(result.status, QProcess::NormalExit) << result.errors.constData();
    EXPECT_EQ(result.exitCode, 0) << result.errors.constData();
    // The whole record is compared, so a missing, extra or misplaced line fails the test, not just
    // a wrong one.
    QStringList expected;
    for (const QString& name : pluginOrder)
        expected << "register " + name + " " + name + " host";
    expected << "library " + QFileInfo(libraryPath()).absoluteFilePath();
    // Arguments are recorded as the hex of their UTF-8 bytes: "b c" is 62 20 63. The empty one
    // still has its line, with nothing after the blank.
    expected << "argument 61"
             << "argument 622063"
             << "argument "
             << "argument c3a9";
    // The window is still hidden while the entry runs and visible only in the next line.
    expected << "entry visible=0 title=Nuvora";
    expected << "running visible=1 title=Nuvora";
    EXPECT_EQ(result.record, expected);
}

TEST_F(RunnerTest, WindowAppearsAsTheAppSays) {
    struct Case {
        const char* start;
        QStringList afterEntry;
    };
    const Case cases[] = {
        {"", {"running visible=1 title=Nuvora"}},
        {"silent", {"running visible=0 title=Nuvora"}},
        {"wait", {"running visible=0 title=Nuvora", "ready visible=1 title=Nuvora"}},
    };
    plant(FIXTURE_APP, _programDir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        // The cases share one work folder; without this, lines of an earlier case could be read as
        // this one's.
        QFile::remove(recordPath());
        // Tells the fixture library which start to play; the empty text of the first case expects
        // the same lines as the test above, which does not set the variable.
        _environment.insert("NUVORA_FIXTURE_START", c.start);
        const Outcome result = run({});
        ASSERT_EQ(result.status, QProcess::NormalExit) << result.errors.constData();
        EXPECT_EQ(result.exitCode, 0) << result.errors.constData();
        // Only what follows the entry line differs between cases; the registrations before it are
        // checked by the test above.
        const qsizetype entry = result.record.indexOf("entry visible=0 title=Nuvora");
        ASSERT_GE(entry, 0) << result.record.join('\n').toStdString();
        EXPECT_EQ(result.record.mid(entry + 1), c.afterEntry);
    }
}

TEST_F(RunnerTest, EndsWithOneWhenTheWindowCannotBeOpened) {
    struct Case {
        const char* name;
        const char* library; // planted in data/, or none
        bool display;
        const char* displayName; // DISPLAY, when there is no usable display
    };
    const Case cases[] = {
        {"no display at all", FIXTURE_APP, false, nullptr},
        {"a display with no server", FIXTURE_APP, false, ":99"},
        {"no app library", nullptr, true, nullptr},
        {"a registration entry point missing", FIXTURE_APP_INCOMPLETE, true, nullptr},
        {"the entry missing", FIXTURE_APP_NO_ENTRY, true, nullptr},
    };
    // The second case needs a display number that nobody serves; with a server there the program
    // could open its window.
    if (QFile::exists("/tmp/.X11-unix/X99"))
        GTEST_SKIP() << "an X server serves :99 here";
    // Never taken instead of a missing or broken library.
    plant(FIXTURE_APP, _workDir.path());
    // The display cases remove variables, so each case starts again from this copy.
    const QProcessEnvironment base = _environment;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the way for plant, which cannot overwrite, and leaves the "no app library" case
        // without a library.
        QDir(_programDir.filePath("data")).removeRecursively();
        QFile::remove(recordPath());
        if (c.library)
            plant(c.library, _programDir.path());
        _environment = base;
        if (!c.display) {
            // QT_QPA_PLATFORM has to go too, or the offscreen platform from SetUp would make up
            // for the missing display.
            for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
                _environment.remove(name);
            if (c.displayName)
                _environment.insert("DISPLAY", c.displayName);
        }
        const Outcome result = run({"a"});
        // Checked apart from the code: a crash must not count as the orderly exit with 1.
        ASSERT_EQ(result.status, QProcess::NormalExit) << result.errors.constData();
        EXPECT_EQ(result.exitCode, 1) << result.errors.constData();
        // Nothing of the app ran.
        EXPECT_EQ(result.record, QStringList());
    }
}

} // namespace
