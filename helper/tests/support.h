#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace nuvora::test {

std::string readFile(const std::filesystem::path& path);
std::string sha256Of(const std::filesystem::path& path);
// Copies `from` to `to` with the given permissions.
void copyWithMode(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode);

// A fresh directory under /tmp that every user may enter, removed on destruction.
class ScratchDir final {
public:
    ScratchDir();
    ~ScratchDir();
    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

// Whether a process with this id still exists (a zombie counts as existing).
bool processExists(pid_t pid);
// Polls `condition` every 10 ms until it holds or `limit` passes.
template <typename F>
bool waitFor(F condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct RawResponse {
    int status = 0;
    std::string headers; // status line and headers
    std::string body;
};

// Runs `body` in a forked child and returns what it returned; a child that hangs is killed
// after `limit` and the text says so.
std::string inChild(const std::function<std::string()>& body,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sends `request` as is to 127.0.0.1:port and reads until the server closes (5 s limit).
RawResponse rawRequest(int port, const std::string& request);
// The same from a child process running as uid/gid (needs root).
RawResponse rawRequestAs(uid_t uid, gid_t gid, int port, const std::string& request);
// Moves this process (and the children it starts later) into a network namespace of its own with
// its loopback up, so a fixed port never meets another run. False (with a message) without root.
bool enterPrivateNetwork();
// A connected loopback TCP socket to 127.0.0.1:port (receive limit 5 s), or -1.
int connectTo(int port);
// Whether the server closed `fd` within `limit`: reads (and drops) what arrives until then.
bool closedWithin(int fd, std::chrono::milliseconds limit);
// "/proc/<pid>/status" as key -> value, runs of blanks made one space.
std::map<std::string, std::string> processStatus(pid_t pid);
// Resident memory of a process in KiB, from /proc/<pid>/status.
long residentKiB(pid_t pid);
// The last value of "key=value" lines in text, e.g. the fixture engine's report.
std::optional<std::string> reportValue(const std::string& text, const std::string& key);

} // namespace nuvora::test
