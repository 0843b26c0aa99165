#pragma once

#include <optional>
#include <string>

namespace nuvora::engine {

// Reads the one command-line argument: a decimal port 1-65535.
std::optional<int> parsePortArgument(int argc, char** argv, std::string& error);

// The BrambletCore program: connects to the client's loopback port, serves the
// control protocol on that connection and exits when it closes.
int runProgram(int argc, char** argv);

} // namespace nuvora::engine
