#pragma once

#include "service/hub/log_ring.h"
#include "service/hub/platform.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nuvora {

// The operations behind the helper's routes: start the one allowed engine, stop it, and keep its
// recent error output. Thread-safe; the process slot and the log ring each have their own lock,
// always taken in that order.
class Hub final {
public:
    // `allowedSha256`: the digest of the only executable this hub starts.
    explicit Hub(std::string allowedSha256);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    const std::string& allowedSha256() const { return _allowedSha256; }

    // Empty when the engine was started; otherwise the refusal text (digest mismatch, nothing else
    // changes) or the start-error text (logged; no child runs afterwards).
    std::string start(const std::string& path, const std::string& arg, const Caller& caller = {});
    // Kills, reaps and forgets the stored child, if any. Always the empty text.
    std::string stop();
    // Appends msg plus "\n" to the log ring.
    void logMessage(std::string msg);
    // The log ring's entries, oldest first.
    std::vector<std::string> getLogs() const;

private:
    void stopLocked();

    const std::string _allowedSha256;
    std::mutex _processMutex;
    std::unique_ptr<ChildProcess> _process;
    // Shared with the reader threads, which may outlive a start or a stop.
    std::shared_ptr<LogRing> _logs;
};

// "The SHA256 hash of the program requesting execution is: ...".
std::string refusalText(const std::string& digest, const std::string& allowed);

} // namespace nuvora
