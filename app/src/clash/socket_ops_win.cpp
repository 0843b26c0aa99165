/*
 * Half-closes a Winsock socket: receiving still works and the handle stays open.
 */
#include "clash/socket_ops.h"

#include <winsock2.h>

namespace nuvora {

void shutdownSending(std::intptr_t descriptor) {
    ::shutdown(SOCKET(descriptor), SD_SEND);
}

} // namespace nuvora
