#pragma once

namespace nuvora::test {

// Moves the calling thread into a network namespace of its own with only its loopback
// interface, up, so a fixed port (the helper's 47890) never meets another run. Call it before
// any thread starts: threads and child processes made later share it. Needs root; false (and
// a message on the error output) when it cannot be had.
bool enterPrivateNetwork();

} // namespace nuvora::test
