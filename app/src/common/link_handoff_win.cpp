/*
 * Names the link pipe after the SID of the process's user and decides whether a pipe client runs
 * as that same user, by reading both process tokens and comparing their SIDs.
 */
#include "common/link_handoff_platform.h"
#include "common/win_helpers.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <vector>

namespace nuvora::handoff {

namespace {

using win::Handle;

// The TOKEN_USER of a process, empty when it cannot be read.
std::vector<unsigned char> tokenUser(HANDLE process) {
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken))
        return {};
    const Handle token(rawToken);
    DWORD size = 0;
    // Called without a buffer just to learn the size: it fails by design, and only a size of 0
    // means that there is nothing to read.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0)
        return {};
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return {};
    return buffer;
}

// The result points into `user`, so the buffer must outlive it and must not be empty.
PSID sidOf(std::vector<unsigned char>& user) {
    return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

} // namespace

std::string endpointName(const std::string&) {
    std::vector<unsigned char> user = tokenUser(GetCurrentProcess());
    if (user.empty())
        return {};
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(sidOf(user), &text))
        return {};
    std::string name = std::string("nuvora-links-") + text;
    // The system allocated `text`; it is released only after `name` has copied it.
    LocalFree(text);
    return name;
}

std::string prepareEndpoint(const std::string& runtimeDir) {
    // A pipe lies in no folder; the server restricts the pipe itself to this user.
    return endpointName(runtimeDir).empty() ? "the user's SID cannot be read" : std::string();
}

bool peerIsSameUser(std::intptr_t descriptor) {
    ULONG pid = 0;
    // Asks for the client's process, so `descriptor` has to be a handle of the pipe.
    if (!GetNamedPipeClientProcessId(reinterpret_cast<HANDLE>(descriptor), &pid))
        return false;
    const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.get())
        return false;
    std::vector<unsigned char> peer = tokenUser(process.get());
    std::vector<unsigned char> own = tokenUser(GetCurrentProcess());
    // The emptiness checks come first because sidOf reads through the buffer. An unreadable token
    // on either side counts as another user.
    return !peer.empty() && !own.empty() && EqualSid(sidOf(peer), sidOf(own)) != FALSE;
}

} // namespace nuvora::handoff
