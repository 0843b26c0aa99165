/*
 * Keeps one directory under a mutex and turns caller-supplied paths into canonical paths that must
 * lie below it. Reads and writes both begin with `resolve`, which needs a directory stored by an
 * earlier successful `set`. A read then opens the resolved path and gathers its bytes up to a
 * limit, while a write fills a new temporary file beside the target and renames it into place.
 */
#include "core/home_dir.h"

#include "core/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace nuvora::engine {

namespace fs = std::filesystem;

namespace {

// Compares whole path components: with home "/data/app", "/data/app/x" passes, but
// "/data/application" has an 'l' where the slash must be. Home itself does not count as inside,
// and `home` must not be empty.
bool inside(const fs::path& candidate, const std::string& home) {
    const std::string text = candidate.string();
    // A home of "/" already ends in the separator, so "/etc" has no further slash to look for.
    return text.size() > home.size() && text.compare(0, home.size(), home) == 0 &&
           (home.back() == '/' || text[home.size()] == '/');
}

} // namespace

bool HomeDir::set(const std::string& path, std::string& error) {
    if (path.empty()) {
        error = "home directory is empty";
        return false;
    }
    std::error_code ec;
    fs::create_directories(path, ec);
    // This overwrites the `ec` of the call above; a directory that could not be created fails here
    // instead.
    fs::path canonical = fs::canonical(path, ec);
    if (ec || !fs::is_directory(canonical)) {
        error = "home directory " + path + " is not usable";
        return false;
    }
    // Locked only for the assignment, so the file system calls above do not hold up `path` or
    // `isSet`. A failed call leaves the earlier home in place.
    std::lock_guard lock(_mutex);
    _home = canonical.string();
    return true;
}

bool HomeDir::isSet() const {
    std::lock_guard lock(_mutex);
    return !_home.empty();
}

std::string HomeDir::path() const {
    std::lock_guard lock(_mutex);
    return _home;
}

std::optional<std::string> HomeDir::resolve(const std::string& path, std::string& error) const {
    // A copy, so a concurrent `set` cannot change home between the join and the check.
    const std::string home = this->path();
    if (home.empty()) {
        error = "engine is not initialised: no home directory";
        return std::nullopt;
    }
    // An embedded NUL would end the C string given to open early, and the path opened would differ
    // from the one checked.
    if (path.empty() || path.find('\0') != std::string::npos) {
        error = "invalid path";
        return std::nullopt;
    }
    fs::path full = fs::path(path).is_absolute() ? fs::path(path) : fs::path(home) / path;
    std::error_code ec;
    // Existing parts are followed through their links; the rest is normalised.
    fs::path resolved = fs::weakly_canonical(full, ec);
    if (ec) {
        error = "cannot resolve path " + path + ": " + ec.message();
        return std::nullopt;
    }
    if (!inside(resolved, home)) {
        error = "path " + path + " is outside the home directory";
        return std::nullopt;
    }
    return resolved.string();
}

std::optional<std::string> HomeDir::readFile(const std::string& path, std::string& error,
                                             size_t limit) const {
    auto resolved = resolve(path, error);
    if (!resolved) {
        return std::nullopt;
    }
    // Non-blocking, so a FIFO or device put here cannot hold the caller at open;
    // then only a regular file is read.
    int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat info {};
    // Checked on the descriptor rather than the path, so the file examined is the one that is
    // read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "cannot read " + path + ": not a regular file";
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = io::retry([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
        // A file of exactly `limit` bytes is accepted; `content` can pass the limit by at most one
        // buffer before the read gives up.
        if (content.size() > limit) {
            error = "file " + path + " is too large";
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return content;
}

bool HomeDir::writeFile(const std::string& path, const std::string& content, std::string& error) const {
    auto resolved = resolve(path, error);
    if (!resolved) {
        return false;
    }
    fs::path target(*resolved);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        error = "cannot create folder for " + path + ": " + ec.message();
        return false;
    }
    // The folders may have been links created meanwhile: check the real parent again.
    fs::path parent = fs::canonical(target.parent_path(), ec);
    const std::string home = this->path();
    // `inside` rejects home itself, yet home is the valid parent of a file such as "a.txt", so
    // equality is accepted separately.
    if (ec || (parent.string() != home && !inside(parent, home))) {
        error = "path " + path + " is outside the home directory";
        return false;
    }
    std::random_device random;
    // Placed in the target's own folder, because rename cannot move a file to another file system.
    fs::path temp = parent / ("." + target.filename().string() + ".tmp" + std::to_string(random()));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // Empty content makes no write call and still succeeds, leaving an empty file to rename.
    const bool written = io::transferAll(
        content.size(), [&](size_t done, size_t left) { return ::write(fd, content.data() + done, left); });
    if (!written) {
        // errno is read before close and unlink, which may change it.
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    ::fsync(fd);
    ::close(fd);
    // rename replaces a link at the target itself instead of writing through it.
    if (::rename(temp.c_str(), (parent / target.filename()).c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace nuvora::engine
