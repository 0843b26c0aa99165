#pragma once

#include "core/json.h"
#include "core/result.h"

#include <string>

namespace nuvora::engine {

// Reads a YAML document into ordered JSON. Plain scalars follow the YAML core
// schema (null, booleans, decimal/0x/0o integers, floats); quoted scalars stay
// texts; aliases are expanded and "<<" merge keys applied. Throws
// std::runtime_error with a readable message on malformed input.
Json parseYaml(const std::string& text);
// The general reader alone; parseYaml leaves to it what the plain reader
// (core/yaml_plain.h) declines.
Json parseYamlGeneral(const std::string& text);
// The same as a value or the reader's message: what callers at the boundary use.
Result<Json> readYaml(const std::string& text);

// The typed value of one plain scalar under the core schema.
Json coreSchemaScalar(const std::string& text);

} // namespace nuvora::engine
