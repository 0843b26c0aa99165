#include "service/hub/platform.h"
#include "service/hub/sha256.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifdef __linux__
#include <linux/close_range.h>
#include <sys/mman.h>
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
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
            return;
        std::vector<gid_t> groups(32);
        int count = static_cast<int>(groups.size());
        while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count) + 32);
            count = static_cast<int>(groups.size());
        }
        groups.resize(static_cast<std::size_t>(count));

        const int saved = ::getgroups(0, nullptr);
        if (saved < 0)
            return;
        _savedGroups.resize(static_cast<std::size_t>(saved));
        if (::getgroups(saved, _savedGroups.data()) != saved)
            return;
        if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0)
            return;
        _groupsChanged = true;
        _savedGid = static_cast<gid_t>(::syscall(SYS_setfsgid, entry.pw_gid));
        _savedUid = static_cast<uid_t>(::syscall(SYS_setfsuid, uid));
        _switched = true;
        // setfs*id report the previous value only; asking with an invalid id reads the current one.
        _active = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) == entry.pw_gid &&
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

    // What exec of the original would have said about its permissions.
    int executeError() const {
        if (_noexecMount)
            return EACCES;
        const mode_t mode = _original.st_mode;
        const uid_t euid = ::geteuid();
        if (euid == 0)
            return (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? 0 : EACCES;
        if (_original.st_uid == euid)
            return (mode & S_IXUSR) ? 0 : EACCES;
        bool inGroup = _original.st_gid == ::getegid();
        if (!inGroup) {
            const int count = ::getgroups(0, nullptr);
            std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
            if (count > 0 && ::getgroups(count, groups.data()) == count) {
                for (gid_t g : groups)
                    inGroup = inGroup || g == _original.st_gid;
            }
        }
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

private:
    pid_t _pid;
};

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

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(int imageFd, int errorWrite, int statusWrite, char* const argv[]) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (errorWrite == STDERR_FILENO) {
        ::fcntl(STDERR_FILENO, F_SETFD, 0);
    } else if (::dup2(errorWrite, STDERR_FILENO) < 0) {
        goto failed;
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
    ::fexecve(imageFd, argv, environ);
failed:
    const int error = errno;
    ssize_t ignored = ::write(statusWrite, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

} // namespace

std::unique_ptr<EngineImage> EngineImage::load(const std::string& path, const Caller& caller) {
    if (path.find('\0') != std::string::npos)
        return nullptr;
    Fd source = openAsCaller(path, caller);
    if (source.get() < 0)
        return nullptr;
    struct stat info {};
    if (::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > maxSize)
        return nullptr;
    struct statvfs fs {};
    const bool noexecMount = ::fstatvfs(source.get(), &fs) == 0 && (fs.f_flag & ST_NOEXEC);

#ifdef __linux__
    Fd sealed(::memfd_create("BrambletCore", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (sealed.get() < 0)
        return nullptr;
#else
#error "the sealed copy needs memfd_create"
#endif
    Sha256 digest;
    std::vector<char> buffer(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return nullptr;
        if (n == 0)
            break;
        total += static_cast<std::uint64_t>(n);
        if (total > maxSize) // grew while being read
            return nullptr;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
        if (!writeAll(sealed.get(), buffer.data(), static_cast<std::size_t>(n)))
            return nullptr;
    }
    if (::fcntl(sealed.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return nullptr;
    return std::make_unique<PosixImage>(digest.hexDigest(), std::move(sealed), info, noexecMount);
}

SpawnResult spawnEngine(const EngineImage& image, const std::string& path, const std::string& arg) {
    SpawnResult result;
    const auto& posixImage = static_cast<const PosixImage&>(image);
    if (const int error = posixImage.executeError()) {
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
        execChild(posixImage.sealedFd(), errorWrite.get(), statusWrite.get(), argv);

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
