/*
 * Builds the link socket's path, readies the folder it lies in and compares a connected peer's
 * user id with this process's effective one; failures come back as an empty name, a reason text or
 * false.
 */
#include "common/link_handoff_platform.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvora::handoff {

namespace {

std::string folderOf(const std::string& runtimeDir) {
    return runtimeDir + "/Nuvora";
}

} // namespace

std::string endpointName(const std::string& runtimeDir) {
    // A relative path would depend on the working directory, so it counts as none;
    // "/run/user/1000" gives "/run/user/1000/Nuvora/links".
    if (runtimeDir.empty() || runtimeDir.front() != '/')
        return {};
    return folderOf(runtimeDir) + "/links";
}

std::string prepareEndpoint(const std::string& runtimeDir) {
    if (endpointName(runtimeDir).empty())
        return "the runtime folder is unknown";
    const std::string folder = folderOf(runtimeDir);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot make " + folder + ": " + std::strerror(errno);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return "cannot inspect " + folder + ": " + std::strerror(errno);
    // Not a link elsewhere, nor a folder someone else made for us.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return folder + " is not a folder of this user";
    // An existing folder keeps its old mode and mkdir's mode is cut by the umask, so the mode is
    // compared, special bits included, and set if it differs.
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return "cannot restrict " + folder + ": " + std::strerror(errno);
    return {};
}

bool peerIsSameUser(std::intptr_t descriptor) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        return false;
    return peer.uid == ::geteuid();
}

} // namespace nuvora::handoff
