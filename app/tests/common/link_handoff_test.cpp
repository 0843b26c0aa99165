// The link hand-over between two starts over a real local socket; a peer of
// another user comes from a child process that switched to `daemon`.
#include "common/link_handoff.h"

#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <csignal>
#include <cstring>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nuvora::test {
namespace {

constexpr uid_t daemonUid = 1;
constexpr gid_t daemonGid = 1;

QString runtimeDir() {
    return qEnvironmentVariable("XDG_RUNTIME_DIR");
}

class LinkHandoffTest : public testing::Test {
protected:
    LinkHandoffTest() {
        QObject::connect(&server, &LinkHandoffServer::linksReceived, [this](const QStringList& uris) {
            received.push_back(uris.join(u' ').toStdString());
        });
    }
    const QString endpoint = linkHandoffEndpoint();
    LinkHandoffServer server{endpoint};
    std::vector<std::string> received; // one per hand-over, its URIs joined by blanks
};

TEST_F(LinkHandoffTest, ServesInAFolderOnlyTheUserCanEnter) {
    EXPECT_EQ(endpoint, runtimeDir() + "/Nuvora/links");
    // A socket left by a client that ended is replaced.
    const QString folder = runtimeDir() + "/Nuvora";
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0755), 0);
    QFile(endpoint).open(QIODevice::WriteOnly);
    ASSERT_EQ(server.listen(), std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());

    const QStringList links{"clash://install-config?url=https%3A%2F%2Fa.example", "bramblet://other"};
    EXPECT_TRUE(runTask(handOverLinks(endpoint, links, 2s)));
    EXPECT_EQ(received, std::vector<std::string>{links.join(u' ').toStdString()});
}

TEST_F(LinkHandoffTest, AFolderOfAnotherUserIsNotServedIn) {
    const QString folder = runtimeDir() + "/Nuvora";
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), daemonUid, daemonGid), 0);
    EXPECT_NE(server.listen(), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(endpoint));
}

TEST_F(LinkHandoffTest, ASecondStartRetriesUntilTheFirstServes) {
    QTimer::singleShot(300ms, &server, [this] { ASSERT_EQ(server.listen(), std::nullopt); });
    EXPECT_TRUE(runTask(handOverLinks(endpoint, {"clashmeta://install-config?url=x"}, 3s)));
    EXPECT_EQ(received, std::vector<std::string>{"clashmeta://install-config?url=x"});
}

TEST_F(LinkHandoffTest, NobodyServingEndsTheHandOverAtItsLimit) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runTask(handOverLinks(endpoint, {"clash://install-config?url=x"}, 300ms)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Connects as `daemon` and sends links. Exit status: 0 refused (closed without
// an answer), 1 taken, 2 cannot connect, 3 cannot become daemon, 4 no answer.
// Only system calls after fork: the test process has threads.
pid_t handOverAsDaemon(const QString& path) {
    const QByteArray address = QFile::encodeName(path);
    static const char request[] = "[\"clash://install-config?url=from-daemon\"]\n";
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(daemonGid, daemonGid, daemonGid) != 0 ||
        ::setresuid(daemonUid, daemonUid, daemonUid) != 0)
        ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, address.constData(),
                std::min<size_t>(address.size(), sizeof where.sun_path - 1));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
        ::_exit(2);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0)
        ::_exit(0);
    char answer[8];
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    if (n > 0)
        ::_exit(answer[0] == 'o' ? 1 : 4);
    ::_exit(n == 0 || errno == ECONNRESET ? 0 : 4);
}

TEST_F(LinkHandoffTest, APeerOfAnotherUserIsRefused) {
    ASSERT_EQ(server.listen(), std::nullopt);
    // Opened up for the test only, so the peer check is what stands in the way.
    for (const QString& path : {TempEnv::current()->root(), runtimeDir(), runtimeDir() + "/Nuvora"})
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(endpoint).constData(), 0777), 0);

    const pid_t child = handOverAsDaemon(endpoint);
    ASSERT_GT(child, 0);
    int status = -1;
    const bool ended = spinUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10s);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the daemon peer hung";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "0 refused, 1 taken, 2 no connection, 3 no user switch, 4 no answer";

    // The same user still gets through, and only its links arrived.
    EXPECT_TRUE(runTask(handOverLinks(endpoint, {"clash://install-config?url=mine"}, 2s)));
    EXPECT_EQ(received, std::vector<std::string>{"clash://install-config?url=mine"});
}

} // namespace
} // namespace nuvora::test
