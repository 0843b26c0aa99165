/*
 * Identifies the process at the far end of a loopback TCP connection on Windows. findLoopbackPeer
 * reads the system's connection table, picks the live row seen from the peer's side and checks at
 * once whether its process runs as LocalSystem. The two predicates below then answer from the
 * stored peer without asking the system again.
 */
#include "clash/peer_process.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include "common/win_helpers.h"

#include <vector>

namespace nuvora {

namespace {

using win::Handle;

// Whether the process's token names LocalSystem (S-1-5-18), the account of the helper service.
bool processIsLocalSystem(DWORD pid) {
    // The limited right is enough to open the token. A process that cannot be opened counts as not
    // LocalSystem.
    const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.get())
        return false;
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY, &rawToken))
        return false;
    const Handle token(rawToken);
    DWORD size = 0;
    // This call just asks for the size, which varies with the length of the SID.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0)
        return false;
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return false;
    // User.Sid points into `buffer`, which must therefore outlive the check.
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    return IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != FALSE;
}

} // namespace

std::optional<LoopbackPeer> findLoopbackPeer(std::uint16_t peerPort, std::uint16_t serverPort) {
    std::vector<unsigned char> buffer;
    // Starting with this value lets the loop run its first attempt.
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between asking its size and reading it.
    for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        ULONG size = 0;
        GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        // The 4096 spare bytes leave room for connections added between the two calls.
        buffer.assign(size + 4096, 0);
        size = ULONG(buffer.size());
        result =
            GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    // Four attempts with too small a buffer also end here.
    if (result != NO_ERROR)
        return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    const DWORD loopback = htonl(INADDR_LOOPBACK);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr != loopback || row.dwRemoteAddr != loopback ||
            ntohs(static_cast<u_short>(row.dwLocalPort)) != peerPort ||
            ntohs(static_cast<u_short>(row.dwRemotePort)) != serverPort)
            continue;
        // A row that is closing or names no process is skipped, and later rows are still examined.
        if ((row.dwState != MIB_TCP_STATE_ESTAB && row.dwState != MIB_TCP_STATE_CLOSE_WAIT) ||
            row.dwOwningPid == 0)
            continue;
        LoopbackPeer peer;
        peer.pid = std::int64_t(row.dwOwningPid);
        peer.localSystem = processIsLocalSystem(row.dwOwningPid);
        return peer;
    }
    return std::nullopt;
}

bool processHoldsPeer(std::int64_t pid, const LoopbackPeer& peer) {
    return peer.pid && *peer.pid == pid;
}

bool ownedByHelperEngine(const LoopbackPeer& peer) {
    return peer.localSystem;
}

} // namespace nuvora
