// The install tool (its testing build) as a real child process, against a temporary root
// with stand-in systemctl, groupadd and usermod that note each call.
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace nuvora::test {
namespace {

namespace fs = std::filesystem;

// Notes "<tool> <arguments> | <first line of the installed unit, or absent>" and exits with
// the status in <tool>.status when there is one.
const char* const standIn = R"sh(#!/bin/sh
dir=$(dirname "$0")
name=$(basename "$0")
unit="$dir/etc/systemd/system/bramblet-helper.service"
first=absent
[ -e "$unit" ] && first=$(head -n 1 "$unit")
echo "$name $* | $first" >> "$dir/calls"
[ -e "$dir/$name.status" ] && exit "$(cat "$dir/$name.status")"
exit 0
)sh";

// The status is the exit code, or -1 when the tool didn't start, hung or died from a signal. The
// errors are its whole standard error.
struct ToolRun {
    int status = -1;
    std::string errors;
};

// A temporary root with the installed files as `cmake --install` leaves them.
struct InstallRoot {
    InstallRoot() {
        fs::create_directories(lib());
        fs::create_directories(etc());
        // The modes are set explicitly because the umask decides what create_directories leaves,
        // and the tool refuses folders that others may change.
        for (const auto& dir :
             {root / "usr", root / "usr/lib", lib(), root / "etc", root / "etc/systemd", etc()})
            ::chmod(dir.c_str(), 0755);
        copyWithMode(HELPER_UNIT, lib() / "bramblet-helper.service", 0644);
        std::ofstream(lib() / "BrambletHelperService") << "#!/bin/sh\n";
        ::chmod((lib() / "BrambletHelperService").c_str(), 0755);
        for (const char* tool : {"systemctl", "groupadd", "usermod"}) {
            // The temporary stream closes at the end of the statement, so the script is complete
            // and no longer open for writing when it is executed.
            std::ofstream(root / tool) << standIn;
            ::chmod((root / tool).c_str(), 0755);
        }
    }

    fs::path lib() const { return root.path() / "usr/lib/nuvora"; }
    fs::path etc() const { return root.path() / "etc/systemd/system"; }
    fs::path installed() const { return etc() / "bramblet-helper.service"; }

    // Runs the tool with `arguments`, PKEXEC_UID = `pkexecUid` (none when empty) and the root
    // and tools of this test; nothing else of this process's environment.
    ToolRun runTool(const std::string& pkexecUid, std::vector<std::string> arguments = {}) {
        std::vector<std::string> env = {
            "NUVORA_INSTALL_ROOT=" + root.path().string(),
            "NUVORA_INSTALL_SYSTEMCTL=" + (root / "systemctl").string(),
            "NUVORA_INSTALL_GROUPADD=" + (root / "groupadd").string(),
            "NUVORA_INSTALL_USERMOD=" + (root / "usermod").string(),
        };
        // An empty value leaves the variable out altogether, which is how a run without pkexec
        // looks to the tool.
        if (!pkexecUid.empty())
            env.push_back("PKEXEC_UID=" + pkexecUid);
        arguments.insert(arguments.begin(), INSTALL_TOOL);
        // argv and envp only point into the strings of arguments and env, so neither vector may
        // change between here and the spawn.
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        const fs::path errors = root / "errors";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The file is opened in the child as descriptor 2 and truncated, so a second run in the
        // same root doesn't see the errors of the first.
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        ToolRun result;
        // posix_spawn returns an error number instead of setting errno, and 0 means the child
        // exists. Otherwise the status keeps its initial -1.
        if (posix_spawn(&pid, INSTALL_TOOL, &actions, nullptr, argv.data(), envp.data()) == 0) {
            // The stand-ins return at once: a tool still running after this is hung.
            const bool ended = waitFor([&] { return ::waitpid(pid, &result.status, WNOHANG) == pid; });
            // After the kill a blocking wait reaps the child, so no zombie is left and nothing
            // writes to the error file while it is read.
            if (!ended) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                result.status = -1;
            } else {
                // The raw wait status becomes an exit code: exit 1 arrives as 256 and is stored as
                // 1, and death by a signal becomes -1.
                result.status = WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
            }
        }
        posix_spawn_file_actions_destroy(&actions);
        result.errors = readFile(errors);
        return result;
    }

    std::vector<std::string> calls() const {
        std::istringstream text(readFile(root / "calls"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }

    ScratchDir root;
};

// Inheriting the root gives each test a fresh one and lets it call runTool() and calls() directly.
class InstallTool : public testing::Test, public InstallRoot {
protected:
    // A failed assertion in SetUp keeps the test body from running, so without root these tests
    // fail rather than being skipped.
    void SetUp() override { ASSERT_EQ(::geteuid(), 0u) << "the tool's checks need root"; }
};

std::string firstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST_F(InstallTool, StopsOurUnitThenCopiesItAddsTheInvokingUserAndStartsIt) {
    // An older install is replaced: it is stopped while its unit is still the old one.
    std::ofstream(installed()) << "# old unit\n";
    const std::string unit = firstLine(HELPER_UNIT);
    const std::string group = HELPER_GROUP;

    struct Case {
        const char* name;
        const char* pkexecUid;
        std::vector<std::string> calls;
    };
    // The order of the cases matters, as both share one root: the second finds the unit the first
    // installed. In the first case, stop still sees the old unit and groupadd already sees the new
    // one, which places the copy between those two steps.
    const std::vector<Case> cases = {
        {"a user (daemon)",
         "1",
         {"systemctl stop bramblet-helper.service | # old unit", "groupadd -r -f " + group + " | " + unit,
          "usermod -a -G " + group + " daemon | " + unit, "systemctl daemon-reload | " + unit,
          "systemctl enable bramblet-helper.service | " + unit,
          "systemctl restart bramblet-helper.service | " + unit}},
        // Root needs no membership; the unit is reinstalled over the first one.
        {"root",
         "0",
         {"systemctl stop bramblet-helper.service | " + unit, "groupadd -r -f " + group + " | " + unit,
          "systemctl daemon-reload | " + unit, "systemctl enable bramblet-helper.service | " + unit,
          "systemctl restart bramblet-helper.service | " + unit}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root / "calls");
        const ToolRun run = runTool(c.pkexecUid);
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(readFile(installed()), readFile(HELPER_UNIT));
        struct stat info {};
        // lstat doesn't follow links, so a symlink to a correct unit would fail the regular file
        // check.
        ASSERT_EQ(::lstat(installed().c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, 0u);
        // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be
        // set.
        EXPECT_EQ(info.st_mode & 07777, 0644u);
    }
    // No temporary copy may stay behind next to the installed unit.
    EXPECT_FALSE(fs::exists(installed().string() + ".nuvora-new"));
}

TEST_F(InstallTool, RefusesBeforeAnyStepWhenTheUserOrTheFilesCannotBeTrusted) {
    // arrange spoils one thing in an otherwise valid root, and is empty when the root stays as it
    // is. says is a piece of text the tool's errors must contain, so that a refusal for some other
    // reason doesn't pass.
    struct Case {
        const char* name;
        std::function<void(InstallRoot&)> arrange;
        const char* pkexecUid;
        std::vector<std::string> arguments;
        const char* says;
    };
    // A lenient parser would read "1x" as user 1. 3999999999 fits an unsigned 32-bit uid but not a
    // signed one, and has to fail as an unknown user.
    const std::vector<Case> cases = {
        {"run without pkexec", {}, "", {}, "PKEXEC_UID"},
        {"PKEXEC_UID not a number", {}, "1x", {}, "PKEXEC_UID"},
        {"PKEXEC_UID of nobody known", {}, "3999999999", {}, "PKEXEC_UID"},
        // The user to add never comes from an argument.
        {"a user given as an argument", {}, "1", {"root"}, "no arguments"},
        {"install folder writable by all",
         [](InstallRoot& t) { ::chmod(t.lib().c_str(), 0777); },
         "1",
         {},
         "usr/lib/nuvora is missing or may be changed"},
        {"a folder above it owned by a user",
         [](InstallRoot& t) { ::chown((t.root / "usr").c_str(), 1, 1); },
         "1",
         {},
         "/usr is missing or may be changed"},
        {"unit owned by a user",
         [](InstallRoot& t) { ::chown((t.lib() / "bramblet-helper.service").c_str(), 1, 1); },
         "1",
         {},
         "bramblet-helper.service is missing or may be changed"},
        {"helper program writable by its group",
         [](InstallRoot& t) { ::chmod((t.lib() / "BrambletHelperService").c_str(), 0775); },
         "1",
         {},
         "BrambletHelperService is missing or may be changed"},
        {"unit a link to a file a user can replace",
         [](InstallRoot& t) {
             // The linked file itself is root's with mode 0644 and would pass if only the target
             // were checked. Its folder is open to all, so anyone could swap the file.
             const fs::path open = t.root / "open";
             fs::create_directory(open);
             ::chmod(open.c_str(), 0777);
             copyWithMode(HELPER_UNIT, open / "unit", 0644);
             fs::remove(t.lib() / "bramblet-helper.service");
             fs::create_symlink(open / "unit", t.lib() / "bramblet-helper.service");
         },
         "1",
         {},
         "bramblet-helper.service is missing or may be changed"},
        {"no helper program",
         [](InstallRoot& t) { fs::remove(t.lib() / "BrambletHelperService"); },
         "1",
         {},
         "BrambletHelperService is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root, so the damage of one can't cause the refusal of the next.
        InstallRoot fresh;
        // Calling an empty std::function would throw, so the cases without a change skip this.
        if (c.arrange)
            c.arrange(fresh);
        const ToolRun run = fresh.runTool(c.pkexecUid, c.arguments);
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.status, 126); // pkexec's own statuses must stay unambiguous
        EXPECT_NE(run.status, 127);
        EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
        EXPECT_TRUE(fresh.calls().empty()) << "no step may run";
        EXPECT_FALSE(fs::exists(fresh.installed()));
    }
}

TEST_F(InstallTool, AFailedStepEndsTheInstallBeforeTheUnitIsStarted) {
    std::ofstream(root / "groupadd.status") << "9";
    const ToolRun run = runTool("1");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find("groupadd -r -f"), std::string::npos) << run.errors;
    const auto made = calls();
    // Only stop and groupadd may have run. The size is asserted first because the next line reads
    // the second entry, where rfind from position 0 tests for a prefix.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1].rfind("groupadd ", 0), 0u);
}

} // namespace
} // namespace nuvora::test
