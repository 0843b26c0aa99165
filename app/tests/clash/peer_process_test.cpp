/*
 * Checks how the transport finds out who is at the other end of a loopback connection. The first
 * part feeds made-up kernel socket tables to the parser, built line by line with the helpers
 * below, and covers size, states, address forms and a missing last line end. The second part opens
 * a real connection and compares the direct lookup with the table lookup while the socket is live,
 * half closed and closed. The last test checks which owning accounts are accepted. In each lookup
 * the peer's port comes first and the near side's port second, so swapping them asks for the
 * opposite end.
 */
#include "clash/peer_process.h"
#include "support/task.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace nuvora::test {
namespace {

const char* const tcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";
const char* const tcp6Header =
    "  sl  local_address                         remote_address                        "
    "st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One /proc/net/tcp line: addresses as the kernel prints them (127.0.0.1 is "0100007F").
std::string entry(int slot, const char* local, const char* remote, const char* state, int uid,
                  unsigned long inode) {
    char line[256];
    // Columns follow the kernel's layout: slot, local and remote address, state, queues, timers,
    // uid, timeout, inode. The variable ones here are those the tests depend on.
    std::snprintf(line, sizeof line,
                  "%4d: %s %s %s 00000000:00000000 00:00000000 00000000 %5d        0 %lu 1 0000000000000000 "
                  "20 4 30 10 -1\n",
                  slot, local, remote, state, uid, inode);
    return line;
}

std::string loopback(unsigned port) {
    char text[32];
    // The port is printed as plain hexadecimal, unlike the byte-swapped address: 40001 becomes
    // 9C41, so the text is "0100007F:9C41".
    std::snprintf(text, sizeof text, "0100007F:%04X", port);
    return text;
}

std::string mapped(unsigned port) {
    char text[64];
    std::snprintf(text, sizeof text, "0000000000000000FFFF00000100007F:%04X", port);
    return text;
}

constexpr std::uint16_t peerPort = 40001, serverPort = 40002;

TEST(ProcNetTcp, AnEntryPastTwentyThousandTimeWaitLinesIsFound) {
    std::string table = tcpHeader;
    // What a proxy client leaves behind: many closed connections to the same server.
    for (int i = 0; i < 20000; ++i)
        table += entry(i, loopback(20000 + i).c_str(), loopback(serverPort).c_str(), "06", 0, 0);
    table += entry(20000, loopback(peerPort).c_str(), loopback(serverPort).c_str(), "01", 1000, 777);
    // Makes sure the table really is large, so a reader that stops early would miss the entry in
    // its last line.
    ASSERT_GT(table.size(), std::size_t(2'000'000));
    const std::optional<LoopbackPeer> peer = findInProcNetTcp(table, false, peerPort, serverPort);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->ownerUid, 1000);
    EXPECT_EQ(peer->socketId, 777u);
}

struct EntryCase {
    const char* name;
    std::string lines; // after the header
    bool ipv6;
    // Empty means that the lookup must find nothing.
    std::optional<std::uint64_t> inode; // the entry found, if any
};

void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << c.name;
}

class ProcNetTcpEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(ProcNetTcpEntry, OnlyALiveEntryOfTheExactPairCounts) {
    const std::string table = std::string(GetParam().ipv6 ? tcp6Header : tcpHeader) + GetParam().lines;
    const std::optional<LoopbackPeer> peer = findInProcNetTcp(table, GetParam().ipv6, peerPort, serverPort);
    // Fatal on purpose: past this point a found peer implies an expected inode, so reading it
    // below is valid.
    ASSERT_EQ(peer.has_value(), GetParam().inode.has_value());
    if (peer) {
        EXPECT_EQ(peer->socketId, *GetParam().inode);
    }
}

const std::string pairPeer = loopback(peerPort), pairServer = loopback(serverPort);

INSTANTIATE_TEST_SUITE_P(
    States, ProcNetTcpEntry,
    testing::Values(
        EntryCase{"established", entry(0, pairPeer.c_str(), pairServer.c_str(), "01", 5, 11), false, 11},
        EntryCase{"close_wait", entry(0, pairPeer.c_str(), pairServer.c_str(), "08", 5, 12), false, 12},
        EntryCase{
            "orphaned_time_wait", entry(0, pairPeer.c_str(), pairServer.c_str(), "06", 0, 0), false, {}},
        EntryCase{
            "fin_wait_with_inode", entry(0, pairPeer.c_str(), pairServer.c_str(), "05", 0, 13), false, {}},
        EntryCase{"syn_sent", entry(0, pairPeer.c_str(), pairServer.c_str(), "02", 0, 14), false, {}},
        EntryCase{"established_without_inode",
                  entry(0, pairPeer.c_str(), pairServer.c_str(), "01", 0, 0),
                  false,
                  {}},
        EntryCase{"time_wait_then_live",
                  entry(0, pairPeer.c_str(), pairServer.c_str(), "06", 0, 0) +
                      entry(1, pairPeer.c_str(), pairServer.c_str(), "01", 5, 15),
                  false, 15},
        EntryCase{"reversed_pair", entry(0, pairServer.c_str(), pairPeer.c_str(), "01", 5, 16), false, {}},
        EntryCase{"other_address",
                  entry(0, ("0200007F:" + pairPeer.substr(9)).c_str(), pairServer.c_str(), "01", 5, 17),
                  false,
                  {}},
        EntryCase{"mapped_ipv6", entry(0, mapped(peerPort).c_str(), mapped(serverPort).c_str(), "01", 5, 18),
                  true, 18},
        EntryCase{"plain_ipv6_loopback",
                  entry(0, "00000000000000000000000001000000:9C41", "00000000000000000000000001000000:9C42",
                        "01", 5, 19),
                  true,
                  {}},
        EntryCase{"last_line_without_end",
                  [] {
                      std::string line = entry(0, pairPeer.c_str(), pairServer.c_str(), "01", 5, 20);
                      // Removes the line feed, so the parser has to accept a last line that ends
                      // with the text.
                      line.pop_back();
                      return line;
                  }(),
                  false, 20}),
    [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// A real loopback connection, looked up as the transport does.
class RealPeerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        ASSERT_TRUE(client.waitForConnected(2000));
        // The blocking waits finish the connection without an event loop. The accepted socket
        // belongs to the server and needs no delete.
        ASSERT_TRUE(server.waitForNewConnection(2000));
        accepted = server.nextPendingConnection();
        ASSERT_NE(accepted, nullptr);
    }
    std::uint16_t clientPort() const { return client.localPort(); }
    std::uint16_t port() const { return server.serverPort(); }

    QTcpServer server;
    QTcpSocket client;
    QTcpSocket* accepted = nullptr;
};

TEST_F(RealPeerTest, BothLookupsFindTheLiveSocketAndItsProcess) {
    const std::optional<LoopbackPeer> direct = findLoopbackPeer(clientPort(), port());
    const std::optional<LoopbackPeer> tables = findLoopbackPeerInProcTables(clientPort(), port());
    ASSERT_TRUE(direct.has_value());
    ASSERT_TRUE(tables.has_value());
    EXPECT_EQ(direct->ownerUid, std::int64_t(::getuid()));
    EXPECT_NE(direct->socketId, 0u);
    // Both ways must name the same socket, since this number is what ties the connection to a
    // process.
    EXPECT_EQ(direct->socketId, tables->socketId);
    EXPECT_TRUE(processHoldsPeer(::getpid(), *direct));
    // The parent process did not open this socket, so it must not be taken for its holder, even
    // when it runs as the same user.
    EXPECT_FALSE(processHoldsPeer(::getppid(), *direct));
}

TEST_F(RealPeerTest, ASocketThatClosedItsSendingSideIsNotLetIn) {
    // The peer's side goes to FIN_WAIT: it still has its inode, but is no live endpoint.
    ::shutdown(int(client.socketDescriptor()), SHUT_WR);
    // The state change takes effect in the kernel a little later, so the table is polled for up to
    // 2 s.
    ASSERT_TRUE(spinUntil([&] { return !findLoopbackPeerInProcTables(clientPort(), port()); }, 2s));
    EXPECT_FALSE(findLoopbackPeer(clientPort(), port()).has_value());
    // Ours is now in CLOSE_WAIT, and still counts.
    EXPECT_TRUE(findLoopbackPeer(port(), clientPort()).has_value());
    // Fully closed from the peer's side first: time-wait, uid 0 and inode 0.
    const std::uint16_t closedPort = clientPort();
    client.abort();
    accepted->close();
    spin(100ms);
    EXPECT_FALSE(findLoopbackPeer(closedPort, port()).has_value());
    EXPECT_FALSE(findLoopbackPeerInProcTables(closedPort, port()).has_value());
}

TEST(HelperEngineAccount, TheClientsOwnUserAndRootCountNobodyElse) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to become nobody";
    // In a child that runs as nobody, so "own user" and root differ.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user is no longer root, the group could not be changed
        // any more. Code 10 marks a failed change of account, apart from 1 for a wrong answer.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(10);
        const bool own = ownedByHelperEngine(LoopbackPeer{65534, 1, std::nullopt, false});
        const bool root = ownedByHelperEngine(LoopbackPeer{0, 1, std::nullopt, false});
        // User 1 is neither root nor the child's own 65534, so it is refused, as is a peer whose
        // owner is not known.
        const bool daemonUser = ownedByHelperEngine(LoopbackPeer{1, 1, std::nullopt, false});
        const bool unknown = ownedByHelperEngine(LoopbackPeer{std::nullopt, 1, std::nullopt, true});
        ::_exit(own && root && !daemonUser && !unknown ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace nuvora::test
