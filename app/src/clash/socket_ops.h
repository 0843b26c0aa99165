#pragma once

// Plain C++ on purpose: the Windows half is compiled without Qt.

#include <cstdint>

namespace nuvora {

// Closes the sending side of a connected socket; what the peer still sends is read.
void shutdownSending(std::intptr_t descriptor);

} // namespace nuvora
