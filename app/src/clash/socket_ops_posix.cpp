/*
 * Half-closes a POSIX socket: receiving still works and the descriptor stays open.
 */
#include "clash/socket_ops.h"

#include <sys/socket.h>

namespace nuvora {

void shutdownSending(std::intptr_t descriptor) {
    ::shutdown(int(descriptor), SHUT_WR);
}

} // namespace nuvora
