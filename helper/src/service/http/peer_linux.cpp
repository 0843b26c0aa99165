#include "service/http/peer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace nuvora {

namespace {

// A socket that a process holds and that still talks to us. An orphaned socket (its owner
// closed it: FIN_WAIT, TIME_WAIT, LAST_ACK) reports uid 0 and inode 0 and names nobody.
bool isLiveSocket(unsigned state, std::uint64_t inode) {
    return (state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT) && inode != 0;
}

struct NetlinkSocket {
    NetlinkSocket()
        : fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        if (fd >= 0) {
            // The kernel answers while handling the request; the limit only guards the helper.
            timeval limit{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
    }
    ~NetlinkSocket() {
        if (fd >= 0)
            ::close(fd);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    // Sends one request and receives the first reply datagram; its length, or -1.
    ssize_t exchange(const void* request, std::size_t size, char* buffer, std::size_t capacity) const {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (fd < 0 || ::sendto(fd, request, size, 0, reinterpret_cast<const sockaddr*>(&kernel),
                               sizeof kernel) != static_cast<ssize_t>(size))
            return -1;
        ssize_t n;
        do {
            n = ::recv(fd, buffer, capacity, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    int fd;
};

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

DiagRequest diagRequest(std::uint16_t flags, std::uint32_t states) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = flags;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = states;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// Whether this kernel answers TCP sock_diag requests at all: a small dump of listening sockets.
// A kernel without it answers every lookup "not found", which must not read as "no such peer".
bool sockDiagAvailable() {
    static const bool available = [] {
        const NetlinkSocket netlink;
        const DiagRequest request = diagRequest(NLM_F_REQUEST | NLM_F_DUMP, 1u << TCP_LISTEN);
        alignas(nlmsghdr) char buffer[16384];
        const ssize_t n = netlink.exchange(&request, sizeof request, buffer, sizeof buffer);
        const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr)) || !NLMSG_OK(header, static_cast<unsigned>(n)))
            return false;
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            return error->error == 0;
        }
        return true;
    }();
    return available;
}

enum class Lookup { found, absent, unavailable };

// The peer's own socket, asked of the kernel by its exact four addresses.
Lookup diagLookup(in_addr peer, in_addr local, const Connection& connection, Caller& caller) {
    const NetlinkSocket netlink;
    if (netlink.fd < 0)
        return Lookup::unavailable;
    DiagRequest request = diagRequest(NLM_F_REQUEST, ~0u);
    // The peer's socket: its source is the peer's end, its destination ours.
    request.body.id.idiag_sport = htons(static_cast<std::uint16_t>(connection.peerPort));
    request.body.id.idiag_dport = htons(static_cast<std::uint16_t>(connection.localPort));
    request.body.id.idiag_src[0] = peer.s_addr;
    request.body.id.idiag_dst[0] = local.s_addr;
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n = netlink.exchange(&request, sizeof request, buffer, sizeof buffer);
    if (n < 0)
        return Lookup::unavailable;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_ERROR)
            return Lookup::absent;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return Lookup::absent;
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (msg->idiag_family != AF_INET || msg->id.idiag_sport != request.body.id.idiag_sport ||
            msg->id.idiag_dport != request.body.id.idiag_dport || msg->id.idiag_src[0] != peer.s_addr ||
            msg->id.idiag_dst[0] != local.s_addr || !isLiveSocket(msg->idiag_state, msg->idiag_inode))
            return Lookup::absent;
        caller = Caller{static_cast<std::int64_t>(msg->idiag_uid), 0, msg->idiag_inode};
        return Lookup::found;
    }
    return Lookup::absent;
}

bool parseHex(const std::string& text, std::uint32_t& value) {
    if (text.empty() || text.size() > 8)
        return false;
    char* end = nullptr;
    value = static_cast<std::uint32_t>(std::strtoul(text.c_str(), &end, 16));
    return *end == '\0';
}

// "0100007F:1F90" of /proc/net/tcp (the address as the kernel holds it, printed as a number),
// or its 32-digit form in /proc/net/tcp6, where only the IPv4-mapped form can be ours.
bool parseEndpoint(const std::string& field, in_addr& address, std::uint32_t& port) {
    const auto colon = field.find(':');
    if (colon == std::string::npos || !parseHex(field.substr(colon + 1), port))
        return false;
    const std::string host = field.substr(0, colon);
    std::uint32_t word = 0;
    if (host.size() == 8) {
        if (!parseHex(host, word))
            return false;
    } else if (host.size() == 32) {
        std::uint32_t w0, w1, w2;
        if (!parseHex(host.substr(0, 8), w0) || !parseHex(host.substr(8, 8), w1) ||
            !parseHex(host.substr(16, 8), w2) || !parseHex(host.substr(24, 8), word))
            return false;
        in6_addr mapped{};
        mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
        std::uint32_t prefix[3];
        std::memcpy(prefix, mapped.s6_addr, sizeof prefix);
        if (w0 != prefix[0] || w1 != prefix[1] || w2 != prefix[2])
            return false;
    } else {
        return false;
    }
    address.s_addr = word;
    return true;
}

} // namespace

std::optional<Caller> callerFromSocketTable(const std::string& tablePath, const Connection& connection) {
    in_addr peer{}, local{};
    if (::inet_pton(AF_INET, connection.peerAddress.c_str(), &peer) != 1 ||
        ::inet_pton(AF_INET, connection.localAddress.c_str(), &local) != 1)
        return std::nullopt;
    // Line by line to the very end: a /proc file arrives in pieces, and its size says nothing.
    std::ifstream table(tablePath);
    std::string line;
    std::getline(table, line); // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localField, remoteField, state, queues, timer, retransmits;
        std::int64_t uid = -1;
        std::string timeout;
        std::uint64_t inode = 0;
        if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        in_addr source{}, destination{};
        std::uint32_t sourcePort = 0, destinationPort = 0, stateCode = 0;
        if (!parseEndpoint(localField, source, sourcePort) ||
            !parseEndpoint(remoteField, destination, destinationPort) || !parseHex(state, stateCode))
            continue;
        if (source.s_addr == peer.s_addr && sourcePort == static_cast<std::uint32_t>(connection.peerPort) &&
            destination.s_addr == local.s_addr &&
            destinationPort == static_cast<std::uint32_t>(connection.localPort)) {
            // Four addresses name one socket at a time; a dead one does not hide a live one.
            if (isLiveSocket(stateCode, inode))
                return Caller{uid, 0, inode};
        }
    }
    return std::nullopt;
}

std::optional<Caller> callerOf(const Connection& connection) {
    in_addr peer{}, local{};
    if (::inet_pton(AF_INET, connection.peerAddress.c_str(), &peer) != 1 ||
        ::inet_pton(AF_INET, connection.localAddress.c_str(), &local) != 1)
        return std::nullopt;
    if (sockDiagAvailable()) {
        Caller caller;
        switch (diagLookup(peer, local, connection, caller)) {
        case Lookup::found:
            return caller;
        case Lookup::absent:
            return std::nullopt;
        case Lookup::unavailable:
            break;
        }
    }
    // A kernel without sock_diag for TCP: the whole socket tables.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (auto caller = callerFromSocketTable(table, connection))
            return caller;
    }
    return std::nullopt;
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
