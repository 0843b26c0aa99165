#include "service/http/peer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace nuvora {

std::optional<Caller> callerOf(const Connection& connection) {
    in_addr peer{}, local{};
    if (::inet_pton(AF_INET, connection.peerAddress.c_str(), &peer) != 1 ||
        ::inet_pton(AF_INET, connection.localAddress.c_str(), &local) != 1)
        return std::nullopt;

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    // The peer's own socket: its source is the peer's end, its destination ours.
    request.body.id.idiag_sport = htons(static_cast<uint16_t>(connection.peerPort));
    request.body.id.idiag_dport = htons(static_cast<uint16_t>(connection.localPort));
    request.body.id.idiag_src[0] = peer.s_addr;
    request.body.id.idiag_dst[0] = local.s_addr;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<Caller> caller;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof request)) {
        alignas(nlmsghdr) char buffer[8192];
        ssize_t n;
        do {
            n = ::recv(fd, buffer, sizeof buffer, 0);
        } while (n < 0 && errno == EINTR);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                break;
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (msg->id.idiag_sport == request.body.id.idiag_sport &&
                msg->id.idiag_dport == request.body.id.idiag_dport && msg->id.idiag_src[0] == peer.s_addr &&
                msg->id.idiag_dst[0] == local.s_addr)
                caller = Caller{static_cast<std::int64_t>(msg->idiag_uid), 0};
            break;
        }
    }
    ::close(fd);
    return caller;
}

bool isAllowedCaller(const Caller& caller, const std::string& group) {
    if (caller.uid == 0)
        return true;
    if (caller.uid < 0 || group.empty())
        return false;
    const long bufferSize = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 16384);
    struct group grEntry {};
    struct group* gr = nullptr;
    int grError;
    // Large groups need a larger buffer.
    while ((grError = ::getgrnam_r(group.c_str(), &grEntry, buffer.data(), buffer.size(), &gr)) == ERANGE &&
           buffer.size() < (1u << 24))
        buffer.resize(buffer.size() * 2);
    if (grError != 0 || gr == nullptr)
        return false;
    std::vector<char> pwBuffer(16384);
    passwd pwEntry{};
    passwd* pw = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(caller.uid), &pwEntry, pwBuffer.data(), pwBuffer.size(), &pw) != 0 ||
        pw == nullptr)
        return false;
    if (pw->pw_gid == gr->gr_gid)
        return true;
    for (char** member = gr->gr_mem; member && *member; ++member) {
        if (std::strcmp(*member, pw->pw_name) == 0)
            return true;
    }
    return false;
}

} // namespace nuvora
