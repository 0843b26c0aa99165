#pragma once

#include <string>

namespace nuvora::sandbox {

// "$XDG_RUNTIME_DIR/nuvora-sandbox", or "/tmp/nuvora-sandbox-<uid>" without a runtime directory.
std::string defaultStateDir();

// Creates the folder (and missing parents) so that only this user can enter it: mode 0700, owned by the
// effective user, not a symbolic link. False with `error` set when that cannot be ensured.
bool prepareStateDir(const std::string& dir, std::string& error);

// Replaces `path` atomically with `content`, mode 0600.
bool writePrivateFile(const std::string& path, const std::string& content, std::string& error);

} // namespace nuvora::sandbox
