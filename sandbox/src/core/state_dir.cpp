/*
 * Chooses the state folder, makes it private to the effective user and writes files atomically.
 * prepareStateDir creates what is missing and then inspects the result, since a folder that
 * already existed may have another owner or wider permissions. writePrivateFile does not create
 * folders, so the target's folder must exist first.
 */
#include "core/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nuvora::sandbox {

std::string defaultStateDir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A variable that is set but empty counts as unset.
    if (runtime && *runtime) {
        return std::string(runtime) + "/nuvora-sandbox";
    }
    return "/tmp/nuvora-sandbox-" + std::to_string(::geteuid());
}

bool prepareStateDir(const std::string& dir, std::string& error) {
    if (dir.empty()) {
        error = "empty state folder";
        return false;
    }
    // Parents as `mkdir -p` would make them, each private when this creates it.
    for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
        // For "/run/a/b" this makes "/run" and then "/run/a"; the last part is left to the call
        // below.
        const std::string parent = dir.substr(0, at);
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
            error = parent + ": " + std::strerror(errno);
            return false;
        }
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    // lstat does not follow links, so a symbolic link to a folder fails the type check.
    if (::lstat(dir.c_str(), &info) != 0) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = dir + ": not a folder (or a symbolic link)";
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        error = dir + ": owned by another user";
        return false;
    }
    if ((info.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool writePrivateFile(const std::string& path, const std::string& content, std::string& error) {
    // Placed beside the target because rename cannot cross file systems; the process id keeps two
    // processes from sharing a name.
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    // write may accept only part of the data, so the loop continues from what is done.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = temporary + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, 0600);
    ::fsync(fd);
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace nuvora::sandbox
