/*
 * Helpers for tests that watch processes and servers from outside: files and scratch folders, raw
 * HTTP over loopback, forked children and state read from /proc. rawRequest gets its socket from
 * connectTo, and rawRequestAs runs rawRequest inside inChild, so the change of user ends with that
 * child. residentKiB builds on processStatus, which parses what readFile returns. Many failures
 * come back as values (status 0, -1, false, an empty map) that the caller has to check.
 */
#include "support.h"

#include "service/hub/sha256.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nuvora::test {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string sha256Of(const std::filesystem::path& path) {
    const std::string bytes = readFile(path);
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.hexDigest();
}

void copyWithMode(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), mode);
}

ScratchDir::ScratchDir() {
    // mkdtemp writes the real name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/nuvora-helper-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    _path = pattern;
    ::chmod(pattern, 0755);
}

ScratchDir::~ScratchDir() {
    // The error_code overload does not throw on a failed removal; an exception leaving a
    // destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
}

bool processExists(pid_t pid) {
    // Signal 0 only checks. EPERM means the process exists under another user, so ESRCH alone
    // counts as gone.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

RawResponse rawRequest(int port, const std::string& request) {
    RawResponse response;
    const int fd = connectTo(port);
    if (fd < 0)
        return response;
    for (std::size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would kill
        // the test.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    // Until the server closes or the first answer is complete (a kept-alive connection stays open).
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        all.append(buffer, static_cast<std::size_t>(n));
        const auto end = all.find("\r\n\r\n");
        const auto length = all.find("Content-Length: ");
        // With the blank line at offset 60 and "Content-Length: 5", reading stops at 60 + 4 + 5 =
        // 69 bytes. The length < end test ignores a match inside the body.
        if (end != std::string::npos && length != std::string::npos && length < end &&
            all.size() >= end + 4 + std::stoul(all.substr(length + 16)))
            break;
    }
    ::close(fd);
    const auto split = all.find("\r\n\r\n");
    response.headers = all.substr(0, split);
    if (split != std::string::npos)
        response.body = all.substr(split + 4);
    // In "HTTP/1.1 200 OK" the code starts at offset 9 and atoi stops at the space; anything else
    // leaves status 0.
    if (all.rfind("HTTP/1.", 0) == 0 && all.size() > 12)
        response.status = std::atoi(all.c_str() + 9);
    return response;
}

std::string inChild(const std::function<std::string()>& body, std::chrono::milliseconds limit) {
    int channel[2];
    // Without O_CLOEXEC a program started by the body could hold the write end open and delay end
    // of file.
    if (::pipe2(channel, O_CLOEXEC) != 0)
        return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        const std::string out = body();
        ssize_t ignored = ::write(channel[1], out.data(), out.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string all;
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pollfd ready{channel[0], POLLIN, 0};
        // The limit covers the whole run, not each read, so the remaining time is computed afresh.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            all += "\n(watchdog: the child hung)";
            break;
        }
        // Zero is end of file, seen once no write end is left open; the parent has closed its own
        // above.
        const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    ::waitpid(pid, nullptr, 0);
    return all;
}

RawResponse rawRequestAs(uid_t uid, gid_t gid, int port, const std::string& request) {
    const std::string all = inChild([&]() -> std::string {
        // The order matters: after setuid the process may no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            return "cannot change user";
        const RawResponse response = rawRequest(port, request);
        return std::to_string(response.status) + "\n" + response.body;
    });
    RawResponse response;
    // "200\nhello" splits into status 200 and body "hello"; later newlines stay in the body, and
    // headers are not carried over. "cannot change user" has no newline and so leaves status 0.
    const auto newline = all.find('\n');
    if (newline != std::string::npos) {
        response.status = std::atoi(all.c_str());
        response.body = all.substr(newline + 1);
    }
    return response;
}

std::map<std::string, std::string> processStatus(pid_t pid) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // "Uid:\t0\t0\t0\t0" is stored under "Uid" as "0 0 0 0".
        std::istringstream words(line.substr(colon + 1));
        std::string value;
        for (std::string word; words >> word;)
            value += (value.empty() ? "" : " ") + word;
        fields[line.substr(0, colon)] = value;
    }
    return fields;
}

bool enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        std::cerr << "no network namespace of its own: " << std::strerror(errno) << "\n";
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // A new namespace starts with its loopback down. The flags are read first so that adding
    // IFF_UP keeps the others.
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0)
        ::close(fd);
    if (!up)
        std::cerr << "loopback not up: " << std::strerror(errno) << "\n";
    return up;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // After 5 s without data recv fails, which ends the loop in rawRequest.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool closedWithin(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The remainder is cut to whole milliseconds, so less than 1 ms counts as expired.
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Zero is an orderly close, and an error such as ECONNRESET counts as closed too; EAGAIN
        // and EINTR just poll again.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
}

long residentKiB(pid_t pid) {
    const auto fields = processStatus(pid);
    const auto rss = fields.find("VmRSS"); // "<n> kB"
    // atol stops at the blank, so "5120 kB" gives 5120; -1 means no such field, as for a zombie.
    return rss == fields.end() ? -1 : std::atol(rss->second.c_str());
}

std::optional<std::string> reportValue(const std::string& text, const std::string& key) {
    std::optional<std::string> last;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The "=" keeps key "rss" from matching "rssMax=20". A later match overwrites an earlier
        // one, and "rss=" gives an empty string, not nullopt.
        if (line.rfind(key + "=", 0) == 0)
            last = line.substr(key.size() + 1);
    }
    return last;
}

} // namespace nuvora::test
