#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace nuvora::engine {

// The engine's home directory (set by initClash). Every path the engine reads or
// writes is resolved canonically (symbolic links and ".." followed) and must lie
// inside it; relative paths are taken relative to it.
class HomeDir final {
public:
    // Creates the directory when missing and remembers its canonical form.
    bool set(const std::string& path, std::string& error);
    bool isSet() const;
    std::string path() const;

    // The canonical path inside home, or nothing with `error` set.
    std::optional<std::string> resolve(const std::string& path, std::string& error) const;

    // Reads a whole file inside home (at most `limit` bytes).
    std::optional<std::string> readFile(const std::string& path, std::string& error,
                                        size_t limit = 64u << 20) const;
    // Writes a file inside home atomically (temporary file, then rename), creating
    // missing parent folders.
    bool writeFile(const std::string& path, const std::string& content, std::string& error) const;

private:
    mutable std::mutex _mutex;
    std::string _home;
};

} // namespace nuvora::engine
