// Windows: the peer's process from the TCP table, its token for the group check.
#include "service/http/peer.h"

// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

namespace nuvora {

std::optional<Caller> callerOf(const Connection& connection) {
    IN_ADDR peer{}, local{};
    if (InetPtonA(AF_INET, connection.peerAddress.c_str(), &peer) != 1 ||
        InetPtonA(AF_INET, connection.localAddress.c_str(), &local) != 1)
        return std::nullopt;
    ULONG size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    std::vector<char> buffer(size);
    if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) !=
        NO_ERROR)
        return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        // The peer's own row: local end is the peer, remote end is us.
        if (row.dwLocalAddr == peer.S_un.S_addr &&
            ntohs(static_cast<u_short>(row.dwLocalPort)) == connection.peerPort &&
            row.dwRemoteAddr == local.S_un.S_addr &&
            ntohs(static_cast<u_short>(row.dwRemotePort)) == connection.localPort)
            return Caller{-1, row.dwOwningPid};
    }
    return std::nullopt;
}

namespace {

bool tokenHas(HANDLE token, PSID sid) {
    BOOL member = FALSE;
    return CheckTokenMembership(token, sid, &member) && member;
}

} // namespace

bool isAllowedCaller(const Caller& caller, const std::string& group) {
    if (caller.processId == 0)
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, caller.processId);
    if (!process)
        return false;
    HANDLE token = nullptr, impersonation = nullptr;
    const bool opened = OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE, &token) &&
                        DuplicateToken(token, SecurityIdentification, &impersonation);
    CloseHandle(process);
    if (token)
        CloseHandle(token);
    if (!opened)
        return false;
    bool allowed = false;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    if (AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &sid)) {
        allowed = tokenHas(impersonation, sid);
        FreeSid(sid);
    }
    if (!allowed && AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                             0, 0, 0, 0, 0, &sid)) {
        allowed = tokenHas(impersonation, sid);
        FreeSid(sid);
    }
    if (!allowed && !group.empty()) {
        DWORD sidSize = 0, domainSize = 0;
        SID_NAME_USE use;
        LookupAccountNameA(nullptr, group.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
        std::vector<char> groupSid(sidSize), domain(domainSize);
        if (sidSize && LookupAccountNameA(nullptr, group.c_str(), groupSid.data(), &sidSize, domain.data(),
                                          &domainSize, &use))
            allowed = tokenHas(impersonation, groupSid.data());
    }
    CloseHandle(impersonation);
    return allowed;
}

} // namespace nuvora
