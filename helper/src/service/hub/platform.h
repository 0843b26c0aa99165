#pragma once

// The operating-system side of the hub, one implementation per platform
// (platform_posix.cpp, platform_win.cpp) behind these few types.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nuvora {

// Who sent the request. The engine file is opened with this identity, so the helper never
// hashes or runs a file the caller could not have read itself.
struct Caller {
    // POSIX user id of the caller; -1: the helper's own identity.
    std::int64_t uid = -1;
    // Windows: the calling process; 0: the helper's own identity.
    std::uint32_t processId = 0;
    // Linux: the inode of the caller's socket (0: unknown), to tell a connection the engine relays.
    std::uint64_t socketInode = 0;
};

// An executable read exactly once: its digest and the very bytes that were hashed, held so that
// what runs is what was checked, whatever happens to the file afterwards.
class EngineImage {
public:
    // Largest file that is read; bigger ones count as unreadable.
    static constexpr std::uint64_t maxSize = 256ull << 20;

    struct Loaded;

    virtual ~EngineImage() = default;

    // Reads `path` (taken as given) with the caller's identity, the whole read ending by `deadline`.
    // No image when the file cannot be opened or read, is not a regular file, is larger than maxSize
    // or was not read in time (then `timedOut`).
    static Loaded load(const std::string& path, const Caller& caller,
                       std::chrono::steady_clock::time_point deadline);

    // 64 lower-case hexadecimal characters.
    virtual const std::string& sha256() const = 0;
};

struct EngineImage::Loaded {
    std::unique_ptr<EngineImage> image;
    bool timedOut = false;
};

// Who the engine runs as, resolved before anything is started: on POSIX the caller's user and
// groups with only the network capabilities; on Windows the service's own account.
class EngineIdentity {
public:
    virtual ~EngineIdentity() = default;
    // Null when the caller cannot be identified (no account entry for its user id).
    static std::unique_ptr<EngineIdentity> resolve(const Caller& caller);
    // What the engine will lack because the helper itself lacks it; empty when nothing.
    const std::string& shortfall() const { return _shortfall; }

protected:
    std::string _shortfall;
};

// A started child that the hub owns until it is killed.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // Kills the child and waits for it to end; failures (already ended) are ignored.
    virtual void killAndWait() = 0;
    // Whether the child has the socket with this inode open. Cheap; callable from any thread while
    // the child is owned.
    virtual bool holdsSocket(std::uint64_t inode) const = 0;
};

// Read end of a child's error-output pipe; closed on destruction.
class PipeReader {
public:
    virtual ~PipeReader() = default;
    // Up to `size` bytes; 0 at end of stream, -1 on a failed read (interrupted reads are repeated).
    virtual long read(char* buffer, std::size_t size) = 0;
};

struct SpawnResult {
    std::unique_ptr<ChildProcess> child; // null when starting failed
    std::unique_ptr<PipeReader> errorOutput;
    int error = 0; // operating-system error number when starting failed
};

// Starts `image` as `identity` with argv[0] = `path` and the single argument `arg` (no NUL in it),
// standard input and output inherited, standard error piped, the broken-pipe signal at its default
// and no other descriptor of the helper. The original file's execute permission is checked first,
// for that identity.
SpawnResult spawnEngine(const EngineImage& image, const EngineIdentity& identity, const std::string& path,
                        const std::string& arg);

// "<system description> (os error <code>)".
std::string osErrorText(int code);

} // namespace nuvora
