/*
 * Finds who is at the far end of a loopback TCP connection by searching the system's connection
 * table for the peer's own socket. The search takes the peer's point of view, so the local port
 * must be peerPort and the remote one serverPort. On Windows a matching row already names the
 * process; elsewhere it gives a user id and a socket inode, which processHoldsPeer then looks for
 * among the descriptors of a given process. Nothing is kept between calls, so an answer describes
 * the moment of the lookup.
 */
#include "clash/peer_process.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#ifdef Q_OS_WIN
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on
#include <vector>
#else
#include <arpa/inet.h>
#include <unistd.h>
#endif

namespace nuvora {

#ifdef Q_OS_WIN

std::optional<LoopbackPeer> findLoopbackPeer(quint16 peerPort, quint16 serverPort) {
    ULONG size = 0;
    // With no buffer the call just stores the needed size in `size`.
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    std::vector<unsigned char> buffer(size);
    auto* table = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    if (GetExtendedTcpTable(table, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) != NO_ERROR)
        return std::nullopt;
    // Table addresses are in network byte order, so the constant is converted to match them.
    const DWORD loopback = htonl(INADDR_LOOPBACK);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwLocalAddr == loopback && row.dwRemoteAddr == loopback &&
            ntohs(static_cast<u_short>(row.dwLocalPort)) == peerPort &&
            ntohs(static_cast<u_short>(row.dwRemotePort)) == serverPort)
            return LoopbackPeer{std::nullopt, 0, qint64(row.dwOwningPid)};
    }
    return std::nullopt;
}

bool processHoldsPeer(qint64 pid, const LoopbackPeer& peer) {
    // A peer without a process id matches no process.
    return peer.pid && *peer.pid == pid;
}

#else

std::optional<LoopbackPeer> findLoopbackPeer(quint16 peerPort, quint16 serverPort) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    // "sl local_address rem_address st ... uid timeout inode": addresses are the
    // raw 32-bit value and the port, both in hexadecimal.
    const quint32 loopback = htonl(INADDR_LOOPBACK);
    const auto endpoint = [](const QString& text, quint32& address, quint16& port) {
        const QStringList parts = text.split(u':');
        bool okAddress = false, okPort = false;
        if (parts.size() != 2)
            return false;
        address = parts[0].toUInt(&okAddress, 16);
        port = parts[1].toUShort(&okPort, 16);
        return okAddress && okPort;
    };
    table.readLine(); // header
    while (!table.atEnd()) {
        const QStringList fields = QString::fromLatin1(table.readLine()).split(u' ', Qt::SkipEmptyParts);
        if (fields.size() < 10)
            continue;
        quint32 localAddress = 0, remoteAddress = 0;
        quint16 localPort = 0, remotePort = 0;
        if (!endpoint(fields[1], localAddress, localPort) || !endpoint(fields[2], remoteAddress, remotePort))
            continue;
        if (localAddress != loopback || remoteAddress != loopback || localPort != peerPort ||
            remotePort != serverPort)
            continue;
        bool okUid = false, okInode = false;
        const qint64 uid = fields[7].toLongLong(&okUid);
        const quint64 inode = fields[9].toULongLong(&okInode);
        // Inode 0 could not be matched to a descriptor later, so the search ends without a peer.
        if (!okUid || !okInode || inode == 0)
            return std::nullopt;
        return LoopbackPeer{uid, inode, std::nullopt};
    }
    return std::nullopt;
}

bool processHoldsPeer(qint64 pid, const LoopbackPeer& peer) {
    if (peer.pid)
        return *peer.pid == pid;
    if (peer.socketId == 0 || pid <= 0)
        return false;
    // Each open descriptor is a link; a socket's reads "socket:[inode]".
    const QByteArray wanted = "socket:[" + QByteArray::number(peer.socketId) + ']';
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    // QDir::System is needed because socket links point at no existing file, and QDir leaves out
    // such broken links otherwise. A folder that cannot be read gives an empty list, hence false.
    for (const QString& name : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[64];
        const ssize_t length =
            ::readlink(QFile::encodeName(fds.filePath(name)).constData(), target, sizeof target);
        // readlink adds no terminator, so the length is compared first: inode 12345 needs exactly
        // 14 bytes.
        if (length == wanted.size() && QByteArray(target, int(length)) == wanted)
            return true;
    }
    return false;
}

#endif

} // namespace nuvora
