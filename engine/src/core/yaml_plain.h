#pragma once

#include "core/json.h"

#include <optional>
#include <string_view>

namespace nuvora::engine {

// Reads the plain YAML that profiles are written in, many times faster than the
// general reader: block mappings and sequences, one-line flow collections, plain
// and one-line quoted scalars, comments. Anything else (aliases, tags, block or
// multi-line scalars, tabs, several documents, carriage returns, unusual
// escapes, malformed text) answers none, and the caller takes the general
// reader, so every document it accepts reads exactly as the general reader
// would read it.
std::optional<Json> readPlainYaml(std::string_view text);

} // namespace nuvora::engine
