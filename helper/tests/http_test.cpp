/*
 * Tests the helper's HTTP side, partly on made-up input for the body parser, the request reader
 * and the socket table lookup, and partly on a real server over loopback. The server tests wrap
 * HttpServer in a small class that binds, runs the serving loop on its own thread, and stops and
 * joins it at scope end. Handlers and acceptors capture test locals by reference, so those locals
 * are declared before the server and outlive it. The peer tests build a Connection with the
 * client's end first and expect the owner of that end back.
 */
#include "service/http/http_server.h"
#include "service/http/start_params.h"
#include "support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace nuvora;

TEST(StartParams, AcceptsTheObjectAndThePairForms) {
    const std::vector<std::pair<std::string, std::optional<StartParams>>> cases = {
        {R"({"path":"/opt/e","arg":"47890"})", StartParams{"/opt/e", "47890"}},
        {" \n{\"arg\":\"\",\"path\":\"p\"}\t ", StartParams{"p", ""}},
        {R"({"path":"p","arg":"a b","extra":[1,{"path":2}],"extra":null})", StartParams{"p", "a b"}},
        {R"(["p","a"])", StartParams{"p", "a"}},
        {R"({"path":"p","arg":"a\u0000b"})", StartParams{"p", std::string("a\0b", 3)}},
        {"", std::nullopt},
        {"{", std::nullopt},
        {R"({"path":"p"})", std::nullopt},
        {R"({"path":"p","arg":1})", std::nullopt},
        {R"({"path":"p","arg":"a","arg":"b"})", std::nullopt},
        {R"({"path":"p","path":"p","arg":"a"})", std::nullopt},
        {R"({"path":null,"arg":"a"})", std::nullopt},
        {R"(["p"])", std::nullopt},
        {R"(["p","a","b"])", std::nullopt},
        {R"(["p",1])", std::nullopt},
        {R"(["p",["a"]])", std::nullopt},
        {R"({"path":"p","arg":"a"} x)", std::nullopt},
        {R"({"path":"p","arg":"a"}{})", std::nullopt},
        {R"("p")", std::nullopt},
        {"{\"path\":\"\xff\",\"arg\":\"a\"}", std::nullopt},
        {"\xEF\xBB\xBF{\"path\":\"p\",\"arg\":\"a\"}", std::nullopt},
        {std::string(R"({"path":"p","arg":"a"})") + '\0', std::nullopt},
        {std::string(R"({"path":"p","arg":"a)") + '\0' + "\"}", std::nullopt},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(parseStartParams(body), expected) << body;
}

namespace {

using namespace std::chrono_literals;

// A server on a free port with its loop on a thread of its own; stopped and joined at the end.
class RunningServer final {
public:
    explicit RunningServer(HttpServer::Handler handler, HttpServer::Acceptor accept = net::acceptOne)
        : _server(std::move(handler), ServerLimits{}, std::move(accept)) {
        std::string error;
        // Port 0 lets the kernel choose a free port, which port() reports afterwards. Binding
        // comes before the thread starts, so a failure can throw while there is still no thread to
        // join.
        if (!_server.bind("127.0.0.1", 0, error))
            throw std::runtime_error(error);
        _thread = std::thread([this] {
            _server.serve();
            // Set only once serve() has returned, so a test can tell a loop that gave up from one
            // still running. It is atomic because the test thread reads it.
            _ended = true;
        });
    }
    ~RunningServer() {
        // stop() has to come first: join() waits for serve() to return, and destroying a thread
        // that is still joinable would terminate the process.
        _server.stop();
        _thread.join();
    }
    int port() const { return _server.port(); }
    bool ended() const { return _ended; }

private:
    HttpServer _server;
    std::atomic<bool> _ended = false;
    std::thread _thread;
};

HttpResponse echoPath(const HttpRequest& request, const Caller&) {
    HttpResponse response;
    // With no request body the text still ends in the second space, so GET /a gives "GET /a ".
    response.body = request.method + " " + std::string(request.path()) + " " + request.body;
    return response;
}

} // namespace

TEST(HttpServer, AFailedAcceptPausesAcceptingButNeverEndsServing) {
    // Out of descriptors, out of buffers, then an aborted connection: two pauses, one skip.
    const std::vector<int> failures = {EMFILE, ENOBUFS, ECONNABORTED};
    std::atomic<std::size_t> calls = 0;
    RunningServer server(echoPath, [&](net::Socket listener) {
        // Calls 0, 1 and 2 return the scripted errors in turn; from call 3 on the real accept
        // runs, so the waiting client is served only after all three failures.
        const std::size_t call = calls++;
        if (call < failures.size())
            return net::Accepted{net::invalidSocket, {}, failures[call]};
        return net::acceptOne(listener);
    });
    const auto begin = std::chrono::steady_clock::now();
    const auto res = nuvora::test::rawRequest(server.port(), "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n");
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "GET /a ");
    // The lower bound proves that the loop waits after running out of resources, since instant
    // retries would finish in milliseconds. The upper bound catches a loop that stalls.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 4s);
    EXPECT_FALSE(server.ended());
    EXPECT_EQ(nuvora::test::rawRequest(server.port(), "GET /b HTTP/1.1\r\nConnection: close\r\n\r\n").status,
              200);
}

TEST(HttpServer, ARequestThatBlocksItsWorkerHoldsUpNoOther) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    RunningServer server([&](const HttpRequest& request, const Caller& caller) {
        if (request.path() == "/block") {
            std::unique_lock lock(mutex);
            // The predicate covers spurious wakeups and a release that comes before the wait. The
            // 10 s limit lets the handlers finish even if the test never releases them.
            released.wait_for(lock, 10s, [&] { return release; });
        }
        return echoPath(request, caller);
    });
    std::vector<std::thread> blocked;
    for (int i = 0; i < 3; ++i)
        blocked.emplace_back([&] {
            nuvora::test::rawRequest(server.port(), "GET /block HTTP/1.1\r\nConnection: close\r\n\r\n");
        });
    // Gives the three requests time to reach the handler and block there before the ping is sent.
    std::this_thread::sleep_for(200ms);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(
        nuvora::test::rawRequest(server.port(), "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n").status,
        200);
    // One second is far below the handler's 10 s wait, so a ping queued behind a blocked request
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    {
        // The flag changes under the mutex, so no handler can check it, miss the notification and
        // then sleep on.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    for (auto& thread : blocked)
        thread.join();
}

TEST(RequestReader, ReadsPipelinedRequestsByteByByte) {
    // Between the two requests lies a stray CRLF that the reader must skip. The second request
    // ends its lines with a bare LF and asks for keep-alive explicitly, as HTTP/1.0 closes by
    // default.
    const std::string bytes = "POST /start?x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                              "\r\nGET /ping HTTP/1.0\nConnection: keep-alive\n\n";
    RequestReader reader;
    std::vector<HttpRequest> requests;
    for (char c : bytes) {
        auto result = reader.feed(std::string_view(&c, 1));
        // A finished request is taken out before resume() looks for another in what is already
        // buffered. The loop is needed because one feed may complete several requests.
        while (result == RequestReader::Result::complete) {
            requests.push_back(reader.take());
            result = reader.resume();
        }
        ASSERT_NE(result, RequestReader::Result::failed);
    }
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path(), "/start");
    EXPECT_EQ(requests[0].body, "hello");
    // The header was sent as "Host", so the lookup has to ignore case.
    EXPECT_EQ(*requests[0].header("host"), "h");
    EXPECT_TRUE(requests[0].keepAlive);
    EXPECT_EQ(requests[1].target, "/ping");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_TRUE(requests[1].keepAlive);
    EXPECT_FALSE(reader.midRequest());
}

TEST(RequestReader, RefusesWhatItCannotBoundOrReadOneWay) {
    const std::string head = "POST /start HTTP/1.1\r\n";
    // Equal duplicate lengths are refused too, so no choice between them is ever made. 65537 is
    // one byte over 64 KiB, and the twenty nines exceed 64 bits, so they must give 413 and not
    // wrap to a small number. Two of the 431 inputs never finish their head, and one is only line
    // feeds: the limit has to apply while bytes arrive, skipped blank lines included.
    const std::vector<std::pair<std::string, int>> cases = {
        {head + "Transfer-Encoding: chunked\r\n\r\n", 400},
        {head + "Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n", 400},
        {head + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\n", 400},
        {head + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n", 400},
        {head + "Content-Length: -1\r\n\r\n", 400},
        {head + "Content-Length: 65537\r\n\r\n", 413},
        {head + "Content-Length: 99999999999999999999\r\n\r\n", 413},
        {head + "Host: a\r\nHost: b\r\n\r\n", 400},
        {head + "Bad Name: x\r\n\r\n", 400},
        {head + "X-A: 1\r\n folded\r\n\r\n", 400},
        {head + "X-A: 1\r2\r\n\r\n", 400},
        {"GET /ping HTTP/1.1\r\nX: " + std::string(8200, 'a') + "\r\n\r\n", 431},
        {"GET /" + std::string(9000, 'a'), 431},
        {std::string(9000, '\n'), 431},
        {"GET /ping HTTP/2.0\r\n\r\n", 400},
        {"GET  /ping HTTP/1.1\r\n\r\n", 400},
        {"BREW /ping HTTP/1.1\r\n\r\n", 400},
    };
    for (const auto& [bytes, status] : cases) {
        RequestReader reader;
        EXPECT_EQ(reader.feed(bytes), RequestReader::Result::failed) << bytes.substr(0, 60);
        EXPECT_EQ(reader.failureStatus(), status) << bytes.substr(0, 60);
    }
    RequestReader lengthless;
    // A POST without a Content-Length is complete at the blank line, with an empty body; the
    // reader doesn't wait for more.
    ASSERT_EQ(lengthless.feed(head + "\r\n"), RequestReader::Result::complete);
    EXPECT_EQ(lengthless.take().body, "");
}

TEST(PeerTable, FindsTheLiveSocketAfterTwentyThousandOthers) {
    nuvora::test::ScratchDir dir;
    const Connection connection{"127.0.0.1", 40000, "127.0.0.1", 47890};
    std::string table = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                        "timeout inode\n";
    const auto row = [](int slot, int port, const char* state, int uid, int inode) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "%4d: 0100007F:%04X 0100007F:BB12 %s 00000000:00000000 00:00000000 00000000 %5d "
                      "0 %d 1 0000000000000000 20 4 30 10 -1\n",
                      slot, port, state, uid, inode);
        return std::string(line);
    };
    // The ports run from 1024 to 21023, so none of these rows matches the client's port 40000.
    for (int i = 0; i < 20000; ++i)
        table += row(i, 1024 + i % 30000, "06", 0, 0); // TIME_WAIT: orphaned
    // The same four addresses: first a closing orphan (root, no inode), then the live socket.
    const auto withPeer = table + row(20000, 40000, "04", 0, 0) + row(20001, 40000, "01", 1, 4242);
    std::ofstream(dir / "tcp") << withPeer;
    // The lookup must pass over the matching row with inode 0 and read on. Stopping at the first
    // match would name uid 0 instead of uid 1.
    const auto caller = callerFromSocketTable((dir / "tcp").string(), connection);
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->uid, 1);
    EXPECT_EQ(caller->socketInode, 4242u);

    std::ofstream(dir / "orphans") << table + row(20000, 40000, "06", 0, 0) + row(20001, 40000, "01", 0, 0);
    // Both matching rows have inode 0, even the one in the established state, so the answer is no
    // caller rather than root.
    EXPECT_FALSE(callerFromSocketTable((dir / "orphans").string(), connection));

    // IPv4-mapped rows of the IPv6 table.
    std::ofstream(dir / "tcp6")
        << "header\n   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:BB12 08 "
           "00000000:00000000 00:00000000 00000000  65534 0 777 1\n";
    // The IPv4 connection must match the mapped form of its addresses. State 08 is CLOSE_WAIT, and
    // that socket still has an owner because its inode is 777.
    const auto mapped = callerFromSocketTable((dir / "tcp6").string(), connection);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->uid, 65534);
}

TEST(PeerTable, TheKernelNamesALiveLoopbackPeerOnly) {
    // A real connection to a listener of this process: found with its inode, by sock_diag and in
    // the /proc table alike.
    RunningServer server(echoPath);
    const int fd = nuvora::test::connectTo(server.port());
    ASSERT_GE(fd, 0);
    sockaddr_in self{};
    socklen_t length = sizeof self;
    // The kernel chose the client's port at connect time, so it is read back here to build the
    // client's half of the connection.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length), 0);
    const Connection connection{"127.0.0.1", ntohs(self.sin_port), "127.0.0.1", server.port()};
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    const auto viaDiag = callerOf(connection);
    const auto viaTable = callerFromSocketTable("/proc/net/tcp", connection);
    ASSERT_TRUE(viaDiag);
    ASSERT_TRUE(viaTable);
    EXPECT_EQ(viaDiag->uid, static_cast<std::int64_t>(::geteuid()));
    // fstat on a socket gives the same inode number that the kernel reports for it, which ties the
    // answer to this very descriptor and not just to the user.
    EXPECT_EQ(viaDiag->socketInode, static_cast<std::uint64_t>(info.st_ino));
    EXPECT_EQ(viaTable->socketInode, viaDiag->socketInode);
    ::close(fd);
    // Closed by its owner: an orphan in FIN_WAIT or TIME_WAIT names nobody.
    EXPECT_TRUE(nuvora::test::waitFor([&] { return !callerOf(connection); }, 3s));
    EXPECT_FALSE(callerFromSocketTable("/proc/net/tcp", connection));
}
