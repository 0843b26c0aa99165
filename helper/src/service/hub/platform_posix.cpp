#include "service/hub/platform.h"
#include "service/hub/sha256.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <algorithm>
#include <dirent.h>

#ifdef __linux__
#include <linux/capability.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

extern char** environ;

namespace nuvora {

namespace {

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    std::abort();
}

class Fd final {
public:
    Fd() = default;
    explicit Fd(int fd)
        : _fd(fd) {}
    Fd(Fd&& other) noexcept
        : _fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return _fd; }
    int release() {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (_fd >= 0)
            ::close(_fd);
        _fd = fd;
    }

private:
    int _fd = -1;
};

// A user's primary group and every group it belongs to, from the account databases; null when the
// user id has no account entry.
struct Account {
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

std::optional<Account> lookUpAccount(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int status;
    while ((status = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (status != 0 || found == nullptr)
        return std::nullopt;
    Account account{entry.pw_gid, std::vector<gid_t>(32)};
    int count = static_cast<int>(account.groups.size());
    while (::getgrouplist(entry.pw_name, entry.pw_gid, account.groups.data(), &count) < 0) {
        account.groups.resize(static_cast<std::size_t>(count) + 32);
        count = static_cast<int>(account.groups.size());
    }
    account.groups.resize(static_cast<std::size_t>(count));
    return account;
}

// Switches the calling thread's file-system identity (user, group, supplementary groups) to the
// caller's for one open, and back. Only this thread changes: the raw system calls are used because
// the C library would apply set*groups to every thread of the process.
class CallerFsIdentity final {
public:
    CallerFsIdentity(const CallerFsIdentity&) = delete;
    CallerFsIdentity& operator=(const CallerFsIdentity&) = delete;

    // Nothing to switch when the caller is the helper's own user or root, which reads everything anyway.
    static bool needed(const Caller& caller) {
        return caller.uid >= 0 && caller.uid != 0 && static_cast<uid_t>(caller.uid) != ::geteuid();
    }

    explicit CallerFsIdentity(uid_t uid) {
#ifdef __linux__
        const auto account = lookUpAccount(uid);
        if (!account)
            return;
        const std::vector<gid_t>& groups = account->groups;

        const int saved = ::getgroups(0, nullptr);
        if (saved < 0)
            return;
        _savedGroups.resize(static_cast<std::size_t>(saved));
        if (::getgroups(saved, _savedGroups.data()) != saved)
            return;
        if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0)
            return;
        _groupsChanged = true;
        _savedGid = static_cast<gid_t>(::syscall(SYS_setfsgid, account->gid));
        _savedUid = static_cast<uid_t>(::syscall(SYS_setfsuid, uid));
        _switched = true;
        // setfs*id report the previous value only; asking with an invalid id reads the current one.
        _active = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) == account->gid &&
                  static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == uid;
#else
        (void)uid;
#endif
    }

    ~CallerFsIdentity() {
#ifdef __linux__
        if (_switched) {
            ::syscall(SYS_setfsuid, _savedUid);
            ::syscall(SYS_setfsgid, _savedGid);
            if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != _savedUid ||
                static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != _savedGid)
                fatal("cannot restore the file-system identity");
        }
        if (_groupsChanged && ::syscall(SYS_setgroups, _savedGroups.size(), _savedGroups.data()) != 0)
            fatal("cannot restore the supplementary groups");
#endif
    }

    bool active() const {
        return _active;
    }

private:
    std::vector<gid_t> _savedGroups;
    uid_t _savedUid = 0;
    gid_t _savedGid = 0;
    bool _groupsChanged = false;
    bool _switched = false;
    bool _active = false;
};

Fd openAsCaller(const std::string& path, const Caller& caller) {
    // Non-blocking so a named pipe without a writer cannot hold the request.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (!CallerFsIdentity::needed(caller))
        return Fd(::open(path.c_str(), flags));
    CallerFsIdentity identity(static_cast<uid_t>(caller.uid));
    if (!identity.active())
        return Fd();
    return Fd(::open(path.c_str(), flags));
}

class PosixImage final : public EngineImage {
public:
    PosixImage(std::string digest, Fd sealed, const struct stat& original, bool noexecMount)
        : _digest(std::move(digest))
        , _sealed(std::move(sealed))
        , _original(original)
        , _noexecMount(noexecMount) {}

    const std::string& sha256() const override { return _digest; }
    int sealedFd() const { return _sealed.get(); }

    // What exec of the original would have said about its permissions to `uid` in these groups.
    int executeError(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) const {
        if (_noexecMount)
            return EACCES;
        const mode_t mode = _original.st_mode;
        if (uid == 0)
            return (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? 0 : EACCES;
        if (_original.st_uid == uid)
            return (mode & S_IXUSR) ? 0 : EACCES;
        const bool inGroup = _original.st_gid == gid ||
                             std::find(groups.begin(), groups.end(), _original.st_gid) != groups.end();
        return (mode & (inGroup ? S_IXGRP : S_IXOTH)) ? 0 : EACCES;
    }

private:
    std::string _digest;
    Fd _sealed;
    struct stat _original;
    bool _noexecMount;
};

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

class PosixChild final : public ChildProcess {
public:
    explicit PosixChild(pid_t pid)
        : _pid(pid) {}
    void killAndWait() override {
        ::kill(_pid, SIGKILL);
        int status = 0;
        while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }

    bool holdsSocket(std::uint64_t inode) const override {
        if (inode == 0)
            return false;
        char dirPath[48];
        std::snprintf(dirPath, sizeof dirPath, "/proc/%d/fd", static_cast<int>(_pid));
        DIR* dir = ::opendir(dirPath);
        if (dir == nullptr)
            return false;
        char wanted[48];
        const int wantedLength =
            std::snprintf(wanted, sizeof wanted, "socket:[%llu]", static_cast<unsigned long long>(inode));
        char target[64];
        bool found = false;
        while (!found) {
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr)
                break;
            const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
            found = n == wantedLength && std::memcmp(target, wanted, static_cast<std::size_t>(n)) == 0;
        }
        ::closedir(dir);
        return found;
    }

private:
    pid_t _pid;
};

// The capabilities the engine keeps: it configures interfaces and routes, uses raw sockets and may
// bind low ports; nothing else.
constexpr int engineCapabilities[] = {CAP_NET_BIND_SERVICE, CAP_NET_ADMIN, CAP_NET_RAW};
constexpr const char* engineCapabilityNames[] = {"CAP_NET_BIND_SERVICE", "CAP_NET_ADMIN", "CAP_NET_RAW"};

constexpr std::uint64_t capabilityBit(int cap) {
    return std::uint64_t{1} << cap;
}

constexpr std::uint64_t engineCapabilityMask() {
    std::uint64_t mask = 0;
    for (int cap : engineCapabilities)
        mask |= capabilityBit(cap);
    return mask;
}

struct OwnCapabilities {
    std::uint64_t permitted = 0;
    std::uint64_t effective = 0;
};

OwnCapabilities ownCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    OwnCapabilities own;
    if (::syscall(SYS_capget, &header, data) != 0)
        return own;
    own.permitted = data[0].permitted | (std::uint64_t{data[1].permitted} << 32);
    own.effective = data[0].effective | (std::uint64_t{data[1].effective} << 32);
    return own;
}

// The highest capability number this kernel knows.
int lastCapability() {
    int last = CAP_LAST_CAP;
    if (std::FILE* file = std::fopen("/proc/sys/kernel/cap_last_cap", "re")) {
        int read = 0;
        if (std::fscanf(file, "%d", &read) == 1 && read >= 0 && read < 64)
            last = read;
        std::fclose(file);
    }
    return last;
}

std::vector<gid_t> sortedGroups(std::vector<gid_t> groups) {
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

std::vector<gid_t> ownGroups() {
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && ::getgroups(count, groups.data()) != count)
        groups.clear();
    return groups;
}

// Everything the child needs, prepared before fork so the child only makes system calls.
class PosixIdentity final : public EngineIdentity {
public:
    PosixIdentity(uid_t uid, gid_t gid, std::vector<gid_t> groups)
        : uid(uid)
        , gid(gid)
        , groups(std::move(groups)) {
        setGroups = sortedGroups(this->groups) != sortedGroups(ownGroups());
        const OwnCapabilities own = ownCapabilities();
        raised = engineCapabilityMask() & own.permitted;
        // Narrowing the bounding set needs CAP_SETPCAP; without it the engine still gains nothing at
        // exec beyond what it is given, as no-new-privileges holds it to its permitted set.
        lastCap = (own.effective & capabilityBit(CAP_SETPCAP)) ? lastCapability() : -1;
        std::string missing;
        for (std::size_t i = 0; i < std::size(engineCapabilities); ++i) {
            if (!(raised & capabilityBit(engineCapabilities[i])))
                missing += std::string(missing.empty() ? "" : ", ") + engineCapabilityNames[i];
        }
        if (!missing.empty())
            _shortfall = "The engine runs without " + missing + ": the helper does not hold them.";
        if (lastCap < 0)
            _shortfall += std::string(_shortfall.empty() ? "" : " ") +
                          "The engine's capability bounding set stays the helper's: the helper lacks "
                          "CAP_SETPCAP.";
    }

    const uid_t uid;
    const gid_t gid;
    const std::vector<gid_t> groups;
    bool setGroups = false; // they differ from the helper's (setting them needs CAP_SETGID)
    std::uint64_t raised = 0;
    int lastCap = -1; // -1: the bounding set is left alone
};

int setProcessOption(int option, unsigned long value, unsigned long extra = 0) {
    // Every argument a full unsigned long: the kernel refuses stray bits in the unused ones.
    return ::prctl(option, value, extra, 0ul, 0ul);
}

// In the child between fork and exec: only async-signal-safe calls, and for the credentials the
// raw system calls (the C library's wrappers would try to reach other threads). Becomes the
// engine's identity step by step; the order matters: the bounding set while it may still be
// changed, keep-caps before the user changes, capset before the ambient raise, no-new-privileges
// last.
int becomeEngine(const PosixIdentity& identity) {
    constexpr std::uint64_t kept = engineCapabilityMask();
    for (int cap = 0; cap <= identity.lastCap; ++cap) {
        if (!(kept & capabilityBit(cap)) &&
            setProcessOption(PR_CAPBSET_DROP, static_cast<unsigned long>(cap)) != 0)
            return errno;
    }
    if (setProcessOption(PR_SET_KEEPCAPS, 1) != 0)
        return errno;
    if (identity.setGroups && ::syscall(SYS_setgroups, identity.groups.size(), identity.groups.data()) != 0)
        return errno;
    if (::syscall(SYS_setresgid, identity.gid, identity.gid, identity.gid) != 0 ||
        ::syscall(SYS_setresuid, identity.uid, identity.uid, identity.uid) != 0)
        return errno;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        const auto bits = static_cast<std::uint32_t>(identity.raised >> (32 * i));
        data[i].permitted = data[i].effective = data[i].inheritable = bits;
    }
    if (::syscall(SYS_capset, &header, data) != 0)
        return errno;
    for (int cap : engineCapabilities) {
        if ((identity.raised & capabilityBit(cap)) &&
            setProcessOption(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, static_cast<unsigned long>(cap)) != 0)
            return errno;
    }
    if (setProcessOption(PR_SET_NO_NEW_PRIVS, 1) != 0)
        return errno;
    return 0;
}

class PosixPipe final : public PipeReader {
public:
    explicit PosixPipe(Fd fd)
        : _fd(std::move(fd)) {}
    long read(char* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::read(_fd.get(), buffer, size);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }

private:
    Fd _fd;
};

// The child's steps up to exec; the error number of the step that failed (exec returns only then).
int prepareAndExec(int imageFd, const PosixIdentity& identity, int errorWrite, char* const argv[]) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (errorWrite == STDERR_FILENO) {
        ::fcntl(STDERR_FILENO, F_SETFD, 0);
    } else if (::dup2(errorWrite, STDERR_FILENO) < 0) {
        return errno;
    }
#ifdef __linux__
    // Whatever descriptor the helper holds (sockets of other connections, files) closes at exec.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
#endif
    {
        const long max = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (const int error = becomeEngine(identity))
        return error;
    ::fexecve(imageFd, argv, environ);
    return errno;
}

// In the child between fork and exec: only async-signal-safe calls. A failure reaches the parent
// as its error number on the status pipe, which otherwise closes at exec.
[[noreturn]] void execChild(int imageFd, const PosixIdentity& identity, int errorWrite, int statusWrite,
                            char* const argv[]) {
    const int error = prepareAndExec(imageFd, identity, errorWrite, argv);
    ssize_t ignored = ::write(statusWrite, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

} // namespace

EngineImage::Loaded EngineImage::load(const std::string& path, const Caller& caller,
                                      std::chrono::steady_clock::time_point deadline) {
    if (path.find('\0') != std::string::npos)
        return {};
    Fd source = openAsCaller(path, caller);
    if (source.get() < 0)
        return {};
    struct stat info {};
    if (::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > maxSize)
        return {};
    struct statvfs fs {};
    const bool noexecMount = ::fstatvfs(source.get(), &fs) == 0 && (fs.f_flag & ST_NOEXEC);

#ifdef __linux__
    constexpr unsigned memfdFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
#ifdef MFD_EXEC
    // Where the kernel may make memory files non-executable by default, ask for an executable one.
    Fd sealed(::memfd_create("BrambletCore", memfdFlags | MFD_EXEC));
    if (sealed.get() < 0 && errno == EINVAL) // a kernel that does not know the flag
        sealed.reset(::memfd_create("BrambletCore", memfdFlags));
#else
    Fd sealed(::memfd_create("BrambletCore", memfdFlags));
#endif
    if (sealed.get() < 0)
        return {};
#else
#error "the sealed copy needs memfd_create"
#endif
    Sha256 digest;
    std::vector<char> buffer(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            Loaded late;
            late.timedOut = true;
            return late;
        }
        const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break;
        total += static_cast<std::uint64_t>(n);
        if (total > maxSize) // grew while being read
            return {};
        digest.update(buffer.data(), static_cast<std::size_t>(n));
        if (!writeAll(sealed.get(), buffer.data(), static_cast<std::size_t>(n)))
            return {};
    }
    if (::fcntl(sealed.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return {};
    Loaded loaded;
    loaded.image = std::make_unique<PosixImage>(digest.hexDigest(), std::move(sealed), info, noexecMount);
    return loaded;
}

std::unique_ptr<EngineIdentity> EngineIdentity::resolve(const Caller& caller) {
    // The helper's own identity: the engine keeps its user and groups.
    if (caller.uid < 0)
        return std::make_unique<PosixIdentity>(::geteuid(), ::getegid(), ownGroups());
    if (caller.uid >= static_cast<std::int64_t>(static_cast<uid_t>(-1)))
        return nullptr;
    const auto uid = static_cast<uid_t>(caller.uid);
    auto account = lookUpAccount(uid);
    if (!account)
        return nullptr;
    return std::make_unique<PosixIdentity>(uid, account->gid, std::move(account->groups));
}

SpawnResult spawnEngine(const EngineImage& image, const EngineIdentity& identity, const std::string& path,
                        const std::string& arg) {
    SpawnResult result;
    const auto& posixImage = static_cast<const PosixImage&>(image);
    const auto& posixIdentity = static_cast<const PosixIdentity&>(identity);
    if (const int error =
            posixImage.executeError(posixIdentity.uid, posixIdentity.gid, posixIdentity.groups)) {
        result.error = error;
        return result;
    }
    int errorPipe[2];
    int statusPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    Fd errorRead(errorPipe[0]), errorWrite(errorPipe[1]);
    if (::pipe2(statusPipe, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    Fd statusRead(statusPipe[0]), statusWrite(statusPipe[1]);

    // Prepared before fork: the child may not allocate.
    std::string argv0 = path, argv1 = arg;
    char* const argv[] = {argv0.data(), argv1.data(), nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) {
        result.error = errno;
        return result;
    }
    if (pid == 0)
        execChild(posixImage.sealedFd(), posixIdentity, errorWrite.get(), statusWrite.get(), argv);

    statusWrite.reset();
    errorWrite.reset();
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(statusRead.get(), &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    if (n > 0) { // exec failed: the status pipe carried its errno instead of closing at exec
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.error = childError;
        return result;
    }
    result.child = std::make_unique<PosixChild>(pid);
    result.errorOutput = std::make_unique<PosixPipe>(std::move(errorRead));
    return result;
}

std::string osErrorText(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in buffer.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

} // namespace nuvora
