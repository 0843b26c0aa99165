#pragma once

#include "service/hub/log_ring.h"
#include "service/hub/platform.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nuvora {

// How long a start may spend on the engine file. An image is a copy of up to 256 MiB, so loads run
// one at a time: these bound what a burst of starts can pin and how long one can be held up.
struct HubLimits {
    // The whole read of one engine file.
    std::chrono::milliseconds load{std::chrono::seconds(10)};
    // A start waiting for the load in progress to end.
    std::chrono::milliseconds loadWait{std::chrono::seconds(10)};
};

// Reads the engine file for a start; EngineImage::load unless a test supplies its own.
using ImageLoader = std::function<EngineImage::Loaded(const std::string& path, const Caller& caller,
                                                      std::chrono::steady_clock::time_point deadline)>;

// The operations behind the helper's routes: start the one allowed engine, stop it, and keep its
// recent error output. Thread-safe; the load slot, the process slot and the log ring each have
// their own lock, always taken in that order.
class Hub final {
public:
    // `allowedSha256`: the digest of the only executable this hub starts.
    explicit Hub(std::string allowedSha256, HubLimits limits = {}, ImageLoader loader = {});
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    const std::string& allowedSha256() const { return _allowedSha256; }

    // Empty when the engine was started, running as the caller's user. Otherwise the refusal text
    // (digest mismatch, or a caller without an account entry; nothing else changes) or the
    // start-error text (logged; when the file was too slow to read or another load held the slot
    // too long a running child is left alone, else no child runs afterwards).
    std::string start(const std::string& path, const std::string& arg, const Caller& caller = {});
    // Kills, reaps and forgets the stored child, if any. Always the empty text.
    std::string stop();
    // Appends msg plus "\n" to the log ring.
    void logMessage(std::string msg);
    // The log ring's entries, oldest first.
    std::vector<std::string> getLogs() const;
    // Whether the running engine holds the socket with this inode (a request that reaches the
    // helper through the engine's own proxy port must not be served as the engine's user).
    // False when no engine runs or the inode is 0.
    bool engineHoldsSocket(std::uint64_t inode);

private:
    void stopLocked();
    std::string failedStart(std::string error);

    const std::string _allowedSha256;
    const HubLimits _limits;
    const ImageLoader _loader;
    // Held while an image is loaded and until it is started or dropped: one image at a time.
    std::timed_mutex _loadMutex;
    std::mutex _processMutex;
    std::unique_ptr<ChildProcess> _process;
    // Shared with the reader threads, which may outlive a start or a stop.
    std::shared_ptr<LogRing> _logs;
};

// "The SHA256 hash of the program requesting execution is: ...".
std::string refusalText(const std::string& digest, const std::string& allowed);
// The refusal for a caller whose user id has no account entry.
std::string unidentifiedCallerText(std::int64_t uid);

} // namespace nuvora
