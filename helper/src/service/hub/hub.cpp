#include "service/hub/hub.h"
#include "service/hub/utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace nuvora {

namespace {

constexpr const char* nulByteText = "nul byte found in provided data";

// Logs the child's error output line by line until the pipe ends. After a line that is not valid
// UTF-8 nothing more of this child is logged, but the pipe is still drained to its end so the
// child never dies of a broken pipe.
void readErrorOutput(std::unique_ptr<PipeReader> pipe, std::shared_ptr<LogRing> logs) {
    std::vector<char> buffer(8192);
    std::string line;
    bool muted = false;
    for (;;) {
        const long n = pipe->read(buffer.data(), buffer.size());
        if (n < 0)
            return; // a failed read drops the partial line
        if (n == 0)
            break;
        if (muted)
            continue;
        const char* data = buffer.data();
        const char* end = data + n;
        while (data < end && !muted) {
            const char* newline =
                static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
            if (newline == nullptr) {
                line.append(data, end);
                break;
            }
            line.append(data, newline + 1);
            data = newline + 1;
            if (!isValidUtf8(line)) {
                muted = true;
                break;
            }
            line.pop_back();
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            logs->logMessage(std::move(line));
            line.clear();
        }
    }
    // A last line without a line feed is logged all the same.
    if (!muted && !line.empty() && isValidUtf8(line))
        logs->logMessage(std::move(line));
}

} // namespace

std::string refusalText(const std::string& digest, const std::string& allowed) {
    return "The SHA256 hash of the program requesting execution is: " + digest +
           ". The helper program only allows execution of applications with the SHA256 hash: " + allowed +
           ".";
}

std::string unidentifiedCallerText(std::int64_t uid) {
    return "The caller cannot be identified: user id " + std::to_string(uid) +
           " has no account entry, so the engine cannot run as that user.";
}

Hub::Hub(std::string allowedSha256, HubLimits limits, ImageLoader loader)
    : _allowedSha256(std::move(allowedSha256))
    , _limits(limits)
    , _loader(loader ? std::move(loader) : ImageLoader(&EngineImage::load))
    , _logs(std::make_shared<LogRing>()) {}

// The engine outlives the helper: ending the helper does not stop it.
Hub::~Hub() = default;

std::string Hub::start(const std::string& path, const std::string& arg, const Caller& caller) {
    const auto identity = EngineIdentity::resolve(caller);
    if (!identity)
        return unidentifiedCallerText(caller.uid);

    std::unique_lock loadSlot(_loadMutex, std::defer_lock);
    if (!loadSlot.try_lock_for(_limits.loadWait))
        return failedStart(osErrorText(EBUSY));
    const auto loaded = _loader(path, caller, std::chrono::steady_clock::now() + _limits.load);
    if (loaded.timedOut)
        return failedStart(osErrorText(ETIME));
    const auto& image = loaded.image;
    // An unreadable file has the empty digest, which never matches (not even an empty setting).
    if (!image || image->sha256() != _allowedSha256)
        return refusalText(image ? image->sha256() : std::string(), _allowedSha256);

    std::lock_guard lock(_processMutex);
    stopLocked();
    std::string error;
    if (arg.find('\0') != std::string::npos) {
        error = nulByteText;
    } else {
        if (!identity->shortfall().empty()) {
            std::fprintf(stderr, "%s\n", identity->shortfall().c_str());
            _logs->logMessage(identity->shortfall());
        }
        SpawnResult spawned = spawnEngine(*image, *identity, path, arg);
        if (spawned.child) {
            _process = std::move(spawned.child);
            try {
                std::thread(readErrorOutput, std::move(spawned.errorOutput), _logs).detach();
            } catch (const std::system_error& e) {
                std::fprintf(stderr, "cannot start the error-output reader: %s\n", e.what());
                std::abort();
            }
            return {};
        }
        error = osErrorText(spawned.error);
    }
    return failedStart(std::move(error));
}

std::string Hub::failedStart(std::string error) {
    _logs->logMessage(error);
    return error;
}

std::string Hub::stop() {
    std::lock_guard lock(_processMutex);
    stopLocked();
    return {};
}

void Hub::stopLocked() {
    if (auto child = std::move(_process)) {
        child->killAndWait();
    }
}

void Hub::logMessage(std::string msg) {
    _logs->logMessage(std::move(msg));
}

bool Hub::engineHoldsSocket(std::uint64_t inode) {
    if (inode == 0)
        return false;
    // Under the slot's lock so the child cannot be reaped, and its id reused, during the look.
    std::lock_guard lock(_processMutex);
    return _process && _process->holdsSocket(inode);
}

std::vector<std::string> Hub::getLogs() const {
    return _logs->getLogs();
}

} // namespace nuvora
