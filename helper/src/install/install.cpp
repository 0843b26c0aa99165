// Installs the helper service's systemd unit, run as root by the client through pkexec:
//   pkexec /usr/lib/nuvora/nuvora-helper-install
// It takes no arguments. It stops only our unit, copies the unit that lies next to it into
// /etc/systemd/system, creates the helper's group and adds the user who ran pkexec
// (PKEXEC_UID) to it, then enables and (re)starts the unit. It copies nothing from a folder
// the user can write, and refuses a helper program the user could replace, since the unit
// runs that program as root.
//
// The testing build (NUVORA_INSTALL_TESTING) takes its root folder and its systemctl,
// groupadd and usermod from the environment; the installed tool never does.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef NUVORA_HELPER_GROUP
#error "NUVORA_HELPER_GROUP must name the helper's group"
#endif

namespace {

namespace fs = std::filesystem;

constexpr const char* unitName = "bramblet-helper.service";
constexpr const char* helperName = "BrambletHelperService";
constexpr const char* installFolder = "usr/lib/nuvora"; // under the root folder
constexpr const char* unitFolder = "etc/systemd/system";

// Exit statuses; pkexec keeps 126 and 127 for itself.
constexpr int failedStep = 1;
constexpr int usage = 2;
constexpr int refused = 3;

struct Tools {
    fs::path root = "/";
    std::string systemctl = "/usr/bin/systemctl";
    std::string groupadd = "/usr/sbin/groupadd";
    std::string usermod = "/usr/sbin/usermod";
};

Tools tools() {
    Tools t;
#ifdef NUVORA_INSTALL_TESTING
    const auto from = [](const char* name, auto& value) {
        if (const char* text = std::getenv(name); text && *text)
            value = text;
    };
    from("NUVORA_INSTALL_ROOT", t.root);
    from("NUVORA_INSTALL_SYSTEMCTL", t.systemctl);
    from("NUVORA_INSTALL_GROUPADD", t.groupadd);
    from("NUVORA_INSTALL_USERMOD", t.usermod);
#endif
    return t;
}

void say(const std::string& text) {
    std::fprintf(stderr, "nuvora-helper-install: %s\n", text.c_str());
}

// Runs a tool with a fixed argument list and a clean environment; its exit status, or -1.
int run(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {path, nullptr};
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        ::execve(program.c_str(), argv.data(), environment);
        std::_Exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool step(const std::string& program, const std::vector<std::string>& arguments) {
    const int status = run(program, arguments);
    if (status == 0)
        return true;
    std::string line = program;
    for (const auto& argument : arguments)
        line += " " + argument;
    say("\"" + line + "\" failed with status " + std::to_string(status));
    return false;
}

// Only root may change it: owned by root, writable by no group or other user.
bool rootOnly(const struct stat& info) {
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether every folder from `root` down to `folder` (both included) is a real folder that
// only root may change, so nobody else can swap what lies below.
bool trustedFolders(const fs::path& root, const fs::path& folder) {
    fs::path current = root;
    std::vector<fs::path> chain{current};
    for (const auto& part : folder.lexically_relative(root)) {
        current /= part;
        chain.push_back(current);
    }
    for (const auto& dir : chain) {
        struct stat info {};
        if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !rootOnly(info)) {
            say(dir.string() +
                " is missing or may be changed by a user other than root; nothing is installed");
            return false;
        }
    }
    return true;
}

// Opens a regular file (not a link) that only root may change; -1 else.
int openTrusted(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !rootOnly(info)) {
        if (fd >= 0)
            ::close(fd);
        say(file.string() + " is missing or may be changed by a user other than root; nothing is installed");
        return -1;
    }
    return fd;
}

std::optional<std::string> readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return text;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Writes `text` as `target`, root's and readable by all, replacing it in one step.
bool writeUnit(const fs::path& target, const std::string& text) {
    const fs::path temporary = target.string() + ".nuvora-new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        say("cannot write " + temporary.string() + ": " + std::strerror(errno));
        return false;
    }
    bool ok = ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, 0644) == 0;
    for (std::size_t written = 0; ok && written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        written += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), target.c_str()) != 0) {
        say("cannot write " + target.string() + ": " + std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The user who ran pkexec, by name; nothing when pkexec did not say or names nobody.
std::optional<std::string> invokingUser(uid_t& uid) {
    const char* text = std::getenv("PKEXEC_UID");
    if (!text || !*text)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || text[0] == '+' || value > 0xfffffffeUL)
        return std::nullopt;
    uid = static_cast<uid_t>(value);
    const passwd* user = ::getpwuid(uid);
    if (!user || !user->pw_name || !*user->pw_name)
        return std::nullopt;
    return std::string(user->pw_name);
}

} // namespace

int main(int argc, char**) {
    if (argc != 1) {
        say("takes no arguments; the user to add is the one who ran pkexec");
        return usage;
    }
    if (::geteuid() != 0) {
        say("must run as root (through pkexec)");
        return refused;
    }
    uid_t uid = 0;
    const auto user = invokingUser(uid);
    if (!user) {
        say("PKEXEC_UID does not name a user; run this tool through pkexec");
        return refused;
    }
    ::umask(022);
    const Tools t = tools();
    const fs::path folder = t.root / installFolder;
    const fs::path etc = t.root / unitFolder;

    // What the unit runs as root and what is copied must be root's alone.
    if (!trustedFolders(t.root, folder))
        return refused;
    const int helper = openTrusted(folder / helperName);
    if (helper < 0)
        return refused;
    ::close(helper);
    const int source = openTrusted(folder / unitName);
    if (source < 0)
        return refused;
    const auto unit = readAll(source);
    ::close(source);
    if (!unit) {
        say("cannot read " + (folder / unitName).string());
        return failedStep;
    }

    // Only our unit; stopping one that is not loaded yet fails harmlessly.
    run(t.systemctl, {"stop", unitName});
    if (!writeUnit(etc / unitName, *unit))
        return failedStep;
    if (!step(t.groupadd, {"-r", "-f", NUVORA_HELPER_GROUP}))
        return failedStep;
    // Root needs no membership.
    if (uid != 0 && !step(t.usermod, {"-a", "-G", NUVORA_HELPER_GROUP, *user}))
        return failedStep;
    if (!step(t.systemctl, {"daemon-reload"}) || !step(t.systemctl, {"enable", unitName}) ||
        !step(t.systemctl, {"restart", unitName}))
        return failedStep;
    std::printf("the helper service is installed and started; %s is in the group %s\n", user->c_str(),
                NUVORA_HELPER_GROUP);
    return 0;
}
