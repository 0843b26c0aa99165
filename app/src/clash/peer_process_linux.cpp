/*
 * Identifies the owner of the far end of a loopback TCP connection on Linux. findLoopbackPeer asks
 * the kernel through a netlink socket first and turns to the /proc tables just when that query is
 * unavailable. Both routes pass a match through peerIfLive, so a returned peer has a live state
 * and a nonzero inode. processHoldsPeer then looks for that inode among a process's descriptors,
 * while ownedByHelperEngine judges by the user id alone.
 */
#include "clash/peer_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace nuvora {

namespace {

// Kernel TCP states (include/net/tcp_states.h): only a live endpoint is let in.
constexpr unsigned tcpEstablished = 1;
// In close-wait the other side has finished sending, but the socket's owner still holds it open.
constexpr unsigned tcpCloseWait = 8;

bool liveState(unsigned state) {
    return state == tcpEstablished || state == tcpCloseWait;
}

std::optional<LoopbackPeer> peerIfLive(unsigned state, std::int64_t uid, std::uint64_t inode) {
    // An orphaned or closing socket reports uid 0 and inode 0: it says nothing about who opened it.
    if (!liveState(state) || inode == 0)
        return std::nullopt;
    // The process id stays empty, which makes processHoldsPeer search by inode.
    return LoopbackPeer{uid, inode, std::nullopt, false};
}

// Owns one descriptor and closes it at the end of the scope. A negative value from a failed call
// is left alone, and copying is barred because two owners would close the same number twice.
class Fd final {
public:
    explicit Fd(int fd)
        : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

// `absent` is a final answer, while `unavailable` sends findLoopbackPeer to the /proc tables.
// `found` can still come with an empty peer, when the socket exists but is not live.
enum class Lookup { found, absent, unavailable };

// Asks the kernel for the one socket with this exact address pair.
Lookup askSockDiag(std::uint16_t peerPort, std::uint16_t serverPort, std::optional<LoopbackPeer>& out) {
    const Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0)
        return Lookup::unavailable;
    // Without a limit a missing reply would block recv forever. After one second recv fails and
    // the lookup counts as unavailable.
    const timeval limit{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST; // no dump: the exact socket only
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u; // judged below, so a closing socket is told apart from none
    // The source is the peer's end, since its socket is wanted and not the one we accepted. Ports
    // and addresses go out in network byte order.
    message.request.id.idiag_sport = htons(peerPort);
    message.request.id.idiag_dport = htons(serverPort);
    message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    message.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    // No cookie is known beforehand, so the address pair alone selects the socket.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The port id stays 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != ssize_t(sizeof message))
        return Lookup::unavailable;

    // The headers are read in place, so the bytes need the alignment of nlmsghdr.
    alignas(nlmsghdr) std::array<char, 8192> buffer;
    const ssize_t length = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (length <= 0)
        return Lookup::unavailable;
    int remaining = int(length);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            // ENOENT means the kernel looked and found no such socket. Another error says nothing
            // about the connection, so the tables are tried.
            return error->error == -ENOENT ? Lookup::absent : Lookup::unavailable;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY)
            continue;
        const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (ntohs(entry->id.idiag_sport) != peerPort || ntohs(entry->id.idiag_dport) != serverPort)
            continue;
        // A closing socket leaves `out` empty but still counts as found, so the tables are not
        // searched for a second opinion.
        out = peerIfLive(entry->idiag_state, entry->idiag_uid, entry->idiag_inode);
        return Lookup::found;
    }
    return Lookup::absent;
}

// The whole file: a /proc table comes in pieces of about a page, up to its end.
std::string readWhole(const char* path) {
    std::string text;
    const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    // An unopened file gives an empty text, in which findInProcNetTcp finds no entry.
    if (fd.get() < 0)
        return text;
    std::vector<char> chunk(65536);
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
        // A signal can interrupt the read before any data arrives; trying again keeps the table
        // from being cut short.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(chunk.data(), std::size_t(got));
    }
    return text;
}

template <typename T>
bool parseNumber(std::string_view text, T& value, int base) {
    // The number must fill the whole text and fit the type: in base 16 "1F90" gives 8080, while
    // "1F90x" and a five-digit port such as "11F90" fail.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

// "ADDRESS:PORT", the address as the kernel's raw words (host order) in hexadecimal.
bool isLoopbackEndpoint(std::string_view text, bool ipv6, std::uint16_t port) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::uint16_t parsedPort = 0;
    if (!parseNumber(text.substr(colon + 1), parsedPort, 16) || parsedPort != port)
        return false;
    const std::string_view address = text.substr(0, colon);
    if (!ipv6) {
        std::uint32_t word = 0;
        return address.size() == 8 && parseNumber(address, word, 16) && word == htonl(INADDR_LOOPBACK);
    }
    // Only the mapped form ::ffff:127.0.0.1 can reach our IPv4 server.
    const std::array<std::uint32_t, 4> mapped{0, 0, htonl(0xffffu), htonl(INADDR_LOOPBACK)};
    if (address.size() != 32)
        return false;
    // Each group of eight digits is one word. On a little-endian machine the mapped loopback
    // address reads "0000000000000000FFFF00000100007F".
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint32_t word = 0;
        if (!parseNumber(address.substr(i * 8, 8), word, 16) || word != mapped[i])
            return false;
    }
    return true;
}

} // namespace

std::optional<LoopbackPeer> findInProcNetTcp(std::string_view table, bool ipv6, std::uint16_t peerPort,
                                             std::uint16_t serverPort) {
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
    std::size_t lineStart = table.find('\n'); // past the header
    // lineStart is the line break before the current line. After a final line break the last line
    // is empty, has too few fields and is skipped.
    while (lineStart != std::string_view::npos && lineStart < table.size()) {
        const std::size_t lineEnd = table.find('\n', lineStart + 1);
        const std::string_view line = table.substr(
            lineStart + 1, (lineEnd == std::string_view::npos ? table.size() : lineEnd) - lineStart - 1);
        lineStart = lineEnd;
        std::array<std::string_view, 10> fields;
        std::size_t count = 0, at = 0;
        while (count < fields.size()) {
            at = line.find_first_not_of(' ', at);
            if (at == std::string_view::npos)
                break;
            // The last field has no space after it; find then gives npos, which min turns into the
            // end of the line.
            const std::size_t end = std::min(line.find(' ', at), line.size());
            fields[count++] = line.substr(at, end - at);
            at = end;
        }
        if (count < fields.size() || !isLoopbackEndpoint(fields[1], ipv6, peerPort) ||
            !isLoopbackEndpoint(fields[2], ipv6, serverPort))
            continue;
        unsigned state = 0;
        std::int64_t uid = 0;
        std::uint64_t inode = 0;
        // An entry with an unreadable number is passed over and the search goes on.
        if (!parseNumber(fields[3], state, 16) || !parseNumber(fields[7], uid, 10) ||
            !parseNumber(fields[9], inode, 10))
            continue;
        // A time-wait entry may share the address pair with the live one: look on.
        if (auto peer = peerIfLive(state, uid, inode))
            return peer;
    }
    return std::nullopt;
}

std::optional<LoopbackPeer> findLoopbackPeerInProcTables(std::uint16_t peerPort, std::uint16_t serverPort) {
    if (auto peer = findInProcNetTcp(readWhole("/proc/net/tcp"), false, peerPort, serverPort))
        return peer;
    // A peer using an IPv6 socket for an IPv4 connection is listed here, under its mapped address.
    return findInProcNetTcp(readWhole("/proc/net/tcp6"), true, peerPort, serverPort);
}

std::optional<LoopbackPeer> findLoopbackPeer(std::uint16_t peerPort, std::uint16_t serverPort) {
    std::optional<LoopbackPeer> peer;
    switch (askSockDiag(peerPort, serverPort, peer)) {
    case Lookup::found:
        return peer;
    case Lookup::absent:
        return std::nullopt;
    case Lookup::unavailable:
        break;
    }
    return findLoopbackPeerInProcTables(peerPort, serverPort);
}

bool processHoldsPeer(std::int64_t pid, const LoopbackPeer& peer) {
    if (peer.pid)
        return *peer.pid == pid;
    if (peer.socketId == 0 || pid <= 0)
        return false;
    // Each open descriptor is a link; a socket's reads "socket:[inode]".
    const std::string wanted = "socket:[" + std::to_string(peer.socketId) + ']';
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    // A process that has ended, or whose folder we may not read, counts as not holding the socket.
    if (!fds)
        return false;
    bool held = false;
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        const std::string link = folder + '/' + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        // readlink adds no terminator, so length and bytes are compared. The wanted text has at
        // most 29 characters, so a target cut at 64 cannot match by accident.
        if (length == ssize_t(wanted.size()) && std::memcmp(target, wanted.data(), wanted.size()) == 0) {
            held = true;
            break;
        }
    }
    ::closedir(fds);
    return held;
}

// A peer without a user id is refused.
bool ownedByHelperEngine(const LoopbackPeer& peer) {
    return peer.ownerUid && (*peer.ownerUid == 0 || *peer.ownerUid == std::int64_t(::getuid()));
}

} // namespace nuvora
