// Windows: the peer's process from the TCP table; its user's groups from the group database.
#include "service/http/peer.h"

// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <lm.h>
// clang-format on

#include <string>
#include <vector>

namespace nuvora {

// Returns the process that owns the other end of the connection. Windows lists both ends of a
// loopback connection as separate rows, so the match needs the row whose local end is the peer.
// Only the process id is filled in, with uid -1; isAllowedCaller later turns that id into a user.
std::optional<Caller> callerOf(const Connection& connection) {
    IN_ADDR peer{}, local{};
    if (InetPtonA(AF_INET, connection.peerAddress.c_str(), &peer) != 1 ||
        InetPtonA(AF_INET, connection.localAddress.c_str(), &local) != 1)
        return std::nullopt;
    ULONG size = 0;
    // With no buffer this call only reports the bytes needed; the second call fills a buffer of
    // that size.
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    std::vector<char> buffer(size);
    if (GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) !=
        NO_ERROR)
        return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        // Addresses compare directly because both sides are in network byte order. A port sits in
        // the low 16 bits of its DWORD, also in network order, so it needs the cast and ntohs:
        // port 8080 (0x1F90) is stored as 0x901F.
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

// The caller process's user, from its token: only who it is, never the groups it logged on with.
std::vector<char> processUserSid(DWORD processId) {
    // Stays empty on every failure below, which isAllowedCaller takes as a refusal.
    std::vector<char> sid;
    // The limited query right is enough to open the token, and is granted for more processes than
    // the full one.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!process)
        return sid;
    HANDLE token = nullptr;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<char> buffer(size);
        if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            // The SID pointer leads into buffer, which dies with this block, so the SID's own
            // bytes are copied out.
            const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
            sid.assign(static_cast<const char*>(user), static_cast<const char*>(user) + GetLengthSid(user));
        }
        CloseHandle(token);
    }
    CloseHandle(process);
    return sid;
}

// "DOMAIN\\name" of an account.
std::wstring accountName(PSID sid) {
    DWORD nameSize = 0, domainSize = 0;
    SID_NAME_USE use;
    // This sizing call counts the terminating null; the successful call below reports lengths
    // without it. A name "user" gives 5 here and 4 afterwards, so the resizes cut the null off.
    LookupAccountSidW(nullptr, sid, nullptr, &nameSize, nullptr, &domainSize, &use);
    if (nameSize == 0)
        return {};
    std::wstring name(nameSize, L'\0'), domain(domainSize, L'\0');
    if (!LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize, &use))
        return {};
    name.resize(nameSize);
    domain.resize(domainSize);
    return domain.empty() ? name : domain + L"\\" + name;
}

// The SID of a named account or group, or an empty vector when the lookup fails. The domain text
// is not used, but the second call needs a buffer for it.
std::vector<char> accountSid(const std::wstring& name) {
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use;
    LookupAccountNameW(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
    std::vector<char> sid(sidSize);
    std::wstring domain(domainSize, L'\0');
    if (sidSize == 0 ||
        !LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use))
        sid.clear();
    return sid;
}

// UTF-8 to UTF-16 for the wide account functions. The length is passed explicitly, so no
// terminating null is counted in the result.
std::wstring widen(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

} // namespace

// Allows the local system account first, then members of the local Administrators group or of the
// configured group. Any step that cannot establish the user or the groups refuses.
bool isAllowedCaller(const Caller& caller, const std::string& group) {
    if (caller.processId == 0)
        return false;
    std::vector<char> user = processUserSid(caller.processId);
    if (user.empty())
        return false;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr, admins = nullptr;
    bool allowed = false;
    // Builds S-1-5-18, the local system account. It is checked before the group lookup, so this
    // account needs no membership.
    if (AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) {
        allowed = EqualSid(user.data(), system);
        FreeSid(system);
    }
    if (allowed)
        return true;
    // The local groups of the account as the group database holds them now, nested ones
    // included, so a member added at install needs no new logon and one removed is refused at once.
    const std::wstring name = accountName(user.data());
    if (name.empty())
        return false;
    // The call below allocates this array, and NetApiBufferFree must release it.
    // MAX_PREFERRED_LENGTH asks for all the groups in one go.
    LOCALGROUP_USERS_INFO_0* groups = nullptr;
    DWORD read = 0, total = 0;
    if (NetUserGetLocalGroups(nullptr, name.c_str(), 0, LG_INCLUDE_INDIRECT,
                              reinterpret_cast<LPBYTE*>(&groups), MAX_PREFERRED_LENGTH, &read,
                              &total) != NERR_Success)
        return false;
    // An empty setting or an unknown group leaves this empty, and then only administrators can
    // match.
    std::vector<char> helperGroup = group.empty() ? std::vector<char>{} : accountSid(widen(group));
    // Builds S-1-5-32-544. Administrators is compared by SID because its name depends on the
    // system language; if this fails, the null pointer just turns that half of the test off.
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                  0, &admins))
        admins = nullptr;
    for (DWORD i = 0; i < read && !allowed; ++i) {
        // Group names are turned into SIDs so that spelling and letter case play no part. A name
        // that does not resolve is skipped and grants nothing.
        std::vector<char> sid = accountSid(groups[i].lgrui0_name);
        if (sid.empty())
            continue;
        allowed = (admins && EqualSid(sid.data(), admins)) ||
                  (!helperGroup.empty() && EqualSid(sid.data(), helperGroup.data()));
    }
    if (admins)
        FreeSid(admins);
    NetApiBufferFree(groups);
    return allowed;
}

} // namespace nuvora
