#pragma once

// Plain C++ on purpose: the Windows halves of the platform channels use it too.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace nuvora {

// A small text file of named values, one "name=value" line each (the value
// escaped so that it stays on its line). It holds a user's own desktop settings
// while ours are in force, so that they outlive a crash of the client.
using SavedValues = std::map<std::string, std::string>;

// The values in `file`; nothing when it is missing or cannot be read.
std::optional<SavedValues> readSavedValues(const std::filesystem::path& file);

// Replaces `file` as a whole (written beside it, then renamed), readable by its
// owner only; makes its folder when missing. Answers whether it was written.
bool writeSavedValues(const std::filesystem::path& file, const SavedValues& values);

} // namespace nuvora
