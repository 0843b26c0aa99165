/*
 * Gives the calling thread a network namespace of its own and switches on the loopback interface
 * in it.
 */
#include "support/private_network.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nuvora::test {

bool enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "no network namespace of its own: %s\n", std::strerror(errno));
        return false;
    }
    // A new namespace starts with loopback down. This socket carries no traffic; the ioctls just
    // need a descriptor.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        // Added to the flags just read, so the others keep their values.
        request.ifr_flags |= IFF_UP;
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!up)
        std::fprintf(stderr, "loopback not up: %s\n", std::strerror(errno));
    if (fd >= 0)
        ::close(fd);
    return up;
}

} // namespace nuvora::test
