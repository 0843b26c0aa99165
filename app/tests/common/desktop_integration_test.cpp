// URL schemes and start at login on Linux: desktop entries under the per-test
// XDG folders, read back as the desktop reads them.
#include "common/auto_launch.h"
#include "common/desktop_entry.h"
#include "common/url_scheme.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <QFile>

#include <sys/stat.h>

namespace nuvora::test {
namespace {

// Every rule at once: a blank, a quote, a dollar, a backslash and a percent sign.
const QString awkwardExecutable = QStringLiteral("/opt/My Apps/nu\"v$o\\ra%1/Nuvora");
// Two layers of escaping: quoting puts a backslash before a quote, dollar or backslash, then the
// string rule doubles every backslash. So " becomes \" and then \\", $ becomes \\$, and one
// backslash becomes four. The percent sign is doubled, and the blank needs just the surrounding
// quotes.
const QString awkwardExec = QStringLiteral(R"("/opt/My Apps/nu\\"v\\$o\\\\ra%%1/Nuvora")");

QString dataHome() {
    return qEnvironmentVariable("XDG_DATA_HOME");
}
QString configHome() {
    return qEnvironmentVariable("XDG_CONFIG_HOME");
}

Protocol protocolFor(const QString& executable) {
    return Protocol({executable.toStdString(), dataHome().toStdString(), configHome().toStdString()});
}

AutoLaunch autoLaunchFor(const QString& executable) {
    return AutoLaunch({executable.toStdString(), configHome().toStdString()});
}

// Identifies one version of a file: a rewrite (atomic, so a new inode) changes it.
struct FileVersion {
    ino_t inode = 0;
    timespec modified{};
    // timespec has no equality operator, so its two parts are compared one by one.
    bool operator==(const FileVersion& o) const {
        return inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};
// Gives no value when stat fails, as for a missing file. Two missing files would compare equal, so
// a case that relies on equality must know that the file exists.
std::optional<FileVersion> versionOf(const QString& path) {
    // The struct keyword is required here because stat is also the name of the function called
    // next.
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return FileVersion{info.st_ino, info.st_mtim};
}

TEST(DesktopEntry, ExecArgumentFollowsTheQuotingAndStringRules) {
    // The second column is the literal text in the file. For /a\b, quoting turns the one backslash
    // into two and the string rule turns these into four; a percent sign is doubled once, since it
    // belongs to neither layer.
    const struct {
        const char* argument;
        const char* written;
    } cases[] = {
        {"/usr/bin/nuvora", R"("/usr/bin/nuvora")"},
        {"/a b/c", R"("/a b/c")"},
        {"/a\"b`c", R"("/a\\"b\\`c")"},
        {"/a$HOME", R"("/a\\$HOME")"},
        {"/a\\b", R"("/a\\\\b")"},
        {"/100%", R"("/100%%")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktop_entry::execArgument(QString::fromUtf8(c.argument)), QString::fromUtf8(c.written))
            << c.argument;
}

TEST(UrlScheme, RegistersTheSchemesInOneEntryAndMakesItTheirDefault) {
    const QString list = configHome() + "/mimeapps.list";
    // The user's own lines, one of which named another handler for "clash".
    writeFile(list, "# mine\n"
                    "[Added Associations]\n"
                    "text/html=firefox.desktop;\n"
                    "\n"
                    "[Default Applications]\n"
                    "text/html=firefox.desktop\n"
                    "x-scheme-handler/clash = other.desktop\n"
                    "\n"
                    "[Removed Associations]\n"
                    "image/png=gimp.desktop;\n");

    const Protocol protocol = protocolFor(awkwardExecutable);
    // One call per scheme, yet all of them must end up in a single entry: each call adds its type
    // to those already in the file. An empty return means success.
    for (const std::string_view scheme : urlSchemes)
        EXPECT_EQ(protocol.registerScheme(scheme), "");

    // The %u stands outside the quotes, where the desktop replaces it with the opened URL; field
    // codes are not allowed inside a quoted argument.
    EXPECT_EQ(QString::fromUtf8(readFile(dataHome() + "/applications/nuvora-url-handler.desktop")),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Nuvora\n"
              "Exec=" +
                  awkwardExec +
                  " %u\n"
                  "Terminal=false\n"
                  "NoDisplay=true\n"
                  "MimeType=x-scheme-handler/clash;x-scheme-handler/clashmeta;x-scheme-handler/bramblet;\n");
    // The existing clash line is replaced where it stands, losing the blanks around its equals
    // sign. The other two schemes are added at the end of the same group, before the blank line.
    // The comment and the other groups come through unchanged.
    EXPECT_EQ(readFile(list), "# mine\n"
                              "[Added Associations]\n"
                              "text/html=firefox.desktop;\n"
                              "\n"
                              "[Default Applications]\n"
                              "text/html=firefox.desktop\n"
                              "x-scheme-handler/clash=nuvora-url-handler.desktop\n"
                              "x-scheme-handler/clashmeta=nuvora-url-handler.desktop\n"
                              "x-scheme-handler/bramblet=nuvora-url-handler.desktop\n"
                              "\n"
                              "[Removed Associations]\n"
                              "image/png=gimp.desktop;\n");

    // The next start from another folder moves the command and keeps the types.
    EXPECT_EQ(protocolFor("/usr/lib/nuvora/Nuvora").registerScheme("clash"), "");
    // Just "clash" was registered from the new folder, so the other two types can only come from
    // the entry written before.
    const QString entry =
        QString::fromUtf8(readFile(dataHome() + "/applications/nuvora-url-handler.desktop"));
    EXPECT_EQ(desktop_entry::value(entry, "Desktop Entry", "Exec"), R"("/usr/lib/nuvora/Nuvora" %u)");
    EXPECT_EQ(desktop_entry::value(entry, "Desktop Entry", "MimeType"),
              "x-scheme-handler/clash;x-scheme-handler/clashmeta;x-scheme-handler/bramblet;");
}

// With no list to edit, the group header has to be written as well, and the one scheme asked for
// is the only line below it.
TEST(UrlScheme, StartsAMimeappsListWhenThereIsNone) {
    EXPECT_EQ(protocolFor("/usr/bin/nuvora").registerScheme("bramblet"), "");
    EXPECT_EQ(readFile(configHome() + "/mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/bramblet=nuvora-url-handler.desktop\n");
}

TEST(UrlScheme, AFolderThatCannotBeWrittenIsAnErrorValue) {
    // A file where the applications folder belongs.
    writeFile(dataHome() + "/applications", "");
    // The failure comes back as a non-empty text, not as an exception.
    EXPECT_NE(protocolFor("/usr/bin/nuvora").registerScheme("clash"), "");
}

TEST(AutoLaunch, OnWritesTheEntryOffRemovesItAndNoChangeWritesNothing) {
    const AutoLaunch launch = autoLaunchFor(awkwardExecutable);
    const QString path = configHome() + "/autostart/nuvora.desktop";
    EXPECT_FALSE(launch.isEnable());
    // Switching off what is already off must not leave an entry behind, not even a disabled one.
    launch.updateStatus(false);
    EXPECT_FALSE(QFile::exists(path));

    launch.updateStatus(true);
    // Unlike the URL handler, the command carries no %u, because a start at login has no URL to
    // pass.
    EXPECT_EQ(QString::fromUtf8(readFile(path)), "[Desktop Entry]\n"
                                                 "Type=Application\n"
                                                 "Name=Nuvora\n"
                                                 "Exec=" +
                                                     awkwardExec +
                                                     "\n"
                                                     "Terminal=false\n"
                                                     "X-GNOME-Autostart-enabled=true\n");
    EXPECT_TRUE(launch.isEnable());
    // Rewriting identical content would still change the inode or the time, so equal versions
    // below show that nothing was written, which comparing the content could not.
    const auto written = versionOf(path);
    ASSERT_TRUE(written);
    launch.updateStatus(true);
    EXPECT_EQ(versionOf(path), written);

    launch.updateStatus(false);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(launch.isEnable());
    // Disabling when there is no entry counts as success.
    EXPECT_TRUE(launch.disable());
}

// The cases fail for different reasons: the entry is hidden, its GNOME switch is off, or its
// command differs. The command is compared as written, so the unquoted /usr/bin/nuvora counts as
// off although it names the same program. The blanks around the equals sign of the GNOME line must
// not hide its value.
TEST(AutoLaunch, AnEntryTheUserSwitchedOffOrAnOlderCommandCountsAsOffAndIsRewrittenOnce) {
    const struct {
        const char* name;
        const char* lines; // after the Exec line
        const char* exec;
    } cases[] = {
        {"hidden", "Hidden=true\n", R"("/usr/bin/nuvora")"},
        {"gnome_switch_off", "X-GNOME-Autostart-enabled = false\n", R"("/usr/bin/nuvora")"},
        {"unquoted_older_command", "", "/usr/bin/nuvora"},
        {"another_executable", "", R"("/opt/old/Nuvora")"},
    };
    const AutoLaunch launch = autoLaunchFor("/usr/bin/nuvora");
    const QString path = configHome() + "/autostart/nuvora.desktop";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces whatever the previous round left, so the cases do not depend on each other.
        writeFile(path, QByteArray("[Desktop Entry]\nType=Application\nName=Nuvora\nExec=") + c.exec + "\n" +
                            c.lines);
        EXPECT_FALSE(launch.isEnable());
        // Off is what is wanted: the user's entry stays as it is.
        const auto users = versionOf(path);
        launch.updateStatus(false);
        // Already counted as off, so an entry the user disabled by hand is not deleted, unlike an
        // active one.
        EXPECT_EQ(versionOf(path), users);

        launch.updateStatus(true);
        EXPECT_TRUE(launch.isEnable());
        const auto rewritten = versionOf(path);
        // The rewrite must also drop the lines that switched the entry off, or it would still
        // count as off and be written again at each start.
        EXPECT_NE(rewritten, users);
        launch.updateStatus(true);
        EXPECT_EQ(versionOf(path), rewritten);
    }
}

} // namespace
} // namespace nuvora::test
