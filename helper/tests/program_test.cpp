// The helper program itself, on its fixed port. The test build allows the fixture engine.
#include "allowed_sha256.h"
#include "support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <iostream>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs the built helper as a separate process and checks it from outside: HTTP answers, the log
// text it serves, and the state of the engine processes it starts. Most tests share a fixture that
// launches a fresh helper for each test, waits until the port answers, and afterwards asks it to
// stop its engine before killing it. Ordinary calls go through an HTTP client, while raw sockets
// carry malformed, slow or abandoned requests. What an engine saw is read back from the helper's
// log, so a test waits for the expected log line before it judges anything. Tests about other
// users fork children that give up root, and so need to run as root.
extern char** environ;

using namespace nuvora::test;
using namespace std::chrono_literals;

namespace {

// The number is also written out in the Host headers, in the expected bind error and in one engine
// argument below; a change here has to be made there too.
constexpr int port = 47890;

// Before any test: the fixed port is then this process's own.
const bool privateNetwork = enterPrivateNetwork();

// What waitExit found. The status is the raw value from waitpid, to be read with WIFEXITED and
// WEXITSTATUS, and it means something only when exited is true.
struct Exited {
    bool exited = false;
    int status = 0;
};

// Gives each test its own helper process and scratch directory. A fatal failure in SetUp skips the
// test body, but TearDown still runs, so it has to cope with a helper that was not launched.
class HelperProgramTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(privateNetwork);
        _helper = launch(HELPER_TESTING_PROGRAM, "helper");
        // Any status counts as up, since only a missing answer leaves it at 0. If the wait runs
        // out, the helper's error output becomes the failure message.
        ASSERT_TRUE(waitFor([] {
            return rawRequest(port, "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n").status != 0;
        })) << readFile(dir / "helper.err");
        client.set_connection_timeout(5s);
        client.set_read_timeout(10s);
    }

    void TearDown() override {
        // The engine is the helper's child, and SIGKILL gives the helper no chance to end it. The
        // stop request therefore has to come before the kill.
        client.Post("/stop");
        for (pid_t pid : {_helper, _second}) {
            // The pids start at -1, and kill with -1 would signal every process this user may
            // signal, so the check is needed whenever a pid was not set.
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }

    // Runs a program with its output in files of the scratch directory, so a stray engine
    // never holds the test's own output open.
    pid_t launch(const char* program, const std::string& name) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir / (name + ".out")).c_str(), O_WRONLY | O_CREAT,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, (dir / (name + ".err")).c_str(), O_WRONLY | O_CREAT,
                                         0644);
        char* argv[] = {const_cast<char*>(program), nullptr};
        pid_t pid = -1;
        // An ASSERT would return without a value and works only in void functions, so this one has
        // to be an EXPECT. The call returns its error number directly, with 0 for success.
        EXPECT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Polls instead of blocking, so a program that does not end costs only the limit. Success also
    // reaps the child: its pid may then be reused, and the caller must forget it.
    static Exited waitExit(pid_t pid, std::chrono::milliseconds limit) {
        Exited result;
        waitFor(
            [&] {
                // With WNOHANG waitpid returns 0 while the child still runs and its pid once it
                // has been reaped.
                result.exited = ::waitpid(pid, &result.status, WNOHANG) == pid;
                return result.exited;
            },
            limit);
        return result;
    }

    // Returns the answer's text: empty when the engine was started, otherwise the reason it was
    // not. Both come with status 200, so a test has to compare the text to tell them apart.
    std::string start(const std::string& path, const std::string& arg) {
        const auto res =
            client.Post("/start", nlohmann::json{{"path", path}, {"arg", arg}}.dump(), "application/json");
        EXPECT_TRUE(res && res->status == 200);
        return res ? res->body : "<no answer>";
    }

    std::string logs() {
        const auto res = client.Get("/logs");
        return res ? res->body : "<no answer>";
    }

    // The pid of the newest fixture engine that reported itself, waiting for its report.
    pid_t engineReport(const std::string& expectedLine) {
        waitFor([&] { return logs().find(expectedLine) != std::string::npos; });
        const auto pid = reportValue(logs(), "pid");
        return pid ? std::stoi(*pid) : -1;
    }

    // Gives the one-letter state from /proc, or '?' when there is nothing to read. The name in
    // parentheses may itself contain spaces and parentheses, so the last ')' is what counts: for
    // "12 (a) b) S 1" the state is two characters after it, S.
    static char processState(pid_t pid) {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
    }

    ScratchDir dir;
    // Addressed by number, because the Host matters to the helper: the request table below expects
    // 403 for localhost.
    httplib::Client client{"127.0.0.1", port};
    const std::string engine = FIXTURE_ENGINE;
    pid_t _helper = -1;
    pid_t _second = -1;
};

// The route is matched by its first path segment, so deeper paths and a query still reach it,
// while /pingx in the next test does not.
TEST_F(HelperProgramTest, PingAnswersTheAllowedDigest) {
    for (const char* path : {"/ping", "/ping/", "/ping/x/y?z=1"}) {
        const auto res = client.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, sha256Of(engine));
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST_F(HelperProgramTest, MalformedAndUnroutedRequestsGetTheirStatusAndServingGoesOn) {
    const std::string ok = R"({"path":"/nonexistent","arg":"x"})";
    // Adds no Content-Type of its own. A case without one shows that a missing type is accepted,
    // while a wrong one is answered with 415.
    const auto post = [](const std::string& path, const std::string& headers, const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nConnection: close\r\n" + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const auto get = [](const std::string& method, const std::string& path, const std::string& headers = "") {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nConnection: close\r\n" + headers +
               "\r\n";
    };
    // The status only says whether the request was acceptable: the well-formed start names a file
    // that does not exist and still gets 200. Order shows as well: PUT /nothing is 405 alone but
    // 403 with an Origin, so the origin is judged before the route. For the 413 case the body is
    // 1048576 spaces plus the 33 bytes of JSON, just over 1 MiB.
    const std::vector<std::pair<std::string, int>> cases = {
        {get("GET", "/ping"), 200},
        {get("GET", "/logs/x"), 200},
        {get("GET", "/pingx"), 405},
        {get("HEAD", "/ping"), 405},
        {get("HEAD", "/logs"), 405},
        {get("POST", "/ping"), 405},
        {get("GET", "/start"), 405},
        {get("PUT", "/stop"), 405},
        {get("DELETE", "/logs"), 405},
        {get("GET", "/nothing"), 405},
        {get("GET", "/"), 405},
        {post("/start", "", ok), 200},
        {post("/start", "Content-Type: Application/JSON; charset=utf-8\r\n", ok), 200},
        {post("/start", "Content-Type: text/plain\r\n", ok), 415},
        {post("/start", "Content-Type: */*\r\n", ok), 415},
        {post("/start", "", ""), 400},
        {post("/start", "", "{"), 400},
        {post("/start", "", R"({"path":"a","path":"b","arg":"x"})"), 400},
        {post("/start", "", R"({"path":"a"})"), 400},
        {post("/start", "", ok + "x"), 400},
        {post("/start", "", std::string(1 << 20, ' ') + ok), 413},
        {post("/stop", "", "ignored body"), 200},
        {post("/start", "", "\xEF\xBB\xBF" + ok), 400},
        {post("/start", "", ok + '\0'), 400},
        {get("POST", "/start"), 400}, // no length and no encoding: an empty body
        {get("POST", "/stop"), 200},
        {get("POST", "/start", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n", 400},
        {post("/start", "Content-Encoding: gzip\r\n", ok), 400},
        {"GET /ping HTTP/1.0\r\n\r\n", 200},
        {get("GET", "/ping", "X-Filler: " + std::string(9000, 'a') + "\r\n"), 431},
        {get("BREW", "/ping"), 400},
        {"hello\r\n\r\n", 400},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400}, // clear-text HTTP/2 is not served
        {get("GET", "/ping", "Origin: https://example.com\r\n"), 403},
        {get("HEAD", "/ping", "Origin: https://example.com\r\n"), 403},
        {get("PUT", "/nothing", "Origin: https://example.com\r\n"), 403},
        {"GET /ping HTTP/1.1\r\nHost: localhost:47890\r\nConnection: close\r\n\r\n", 403},
        {"GET /ping HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n", 403},
    };
    // Only the first 80 characters go into a failure message, since some of these requests are
    // kilobytes or more than a megabyte long.
    for (const auto& [request, status] : cases)
        EXPECT_EQ(rawRequest(port, request).status, status) << request.substr(0, 80);
    const auto res = client.Get("/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(HelperProgramTest, RefusalsNameTheDigestAndLeaveTheRunningEngineAlone) {
    // This engine is the witness: the refused starts below must neither stop it nor add to the
    // log.
    ASSERT_EQ(start(engine, "sleep"), "");
    const pid_t running = engineReport("arg=[sleep]");
    ASSERT_GT(running, 0);
    const std::string before = logs();

    const std::string refused = "The SHA256 hash of the program requesting execution is: ";
    const std::string tail =
        ". The helper program only allows execution of applications with the SHA256 hash: " +
        sha256Of(engine) + ".";
    // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero has no end.
    // An answer to these paths shows that the helper neither waits on the one nor reads through
    // the other.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(start(FIXTURE_OTHER, "x"), refused + sha256Of(FIXTURE_OTHER) + tail);
    // No digest can be given for these paths, so the text has nothing between "is: " and the full
    // stop, whatever the reason was.
    for (const std::string& path :
         {(dir / "missing").string(), (dir / "fifo").string(), dir.path().string(), std::string("/dev/zero")})
        EXPECT_EQ(start(path, "x"), refused + tail) << path;

    EXPECT_TRUE(processExists(running));
    // A zombie still has its pid and its /proc entry, so existence alone would not show that the
    // engine is still running.
    EXPECT_NE(processState(running), 'Z');
    // A refusal over the digest is only answered, not logged. A start that fails after the digest
    // was accepted is logged too, as a later test checks.
    EXPECT_EQ(logs(), before);
}

TEST_F(HelperProgramTest, RestartAndStopKillAndReapTheEngine) {
    EXPECT_EQ(client.Post("/stop")->body, ""); // nothing running
    ASSERT_EQ(start(engine, "first"), "");
    const pid_t first = engineReport("arg=[first]");
    // Once this is answered the first engine must already be gone, which is why its absence is
    // checked below without any waiting.
    ASSERT_EQ(start(engine, "second"), "");
    const pid_t second = engineReport("arg=[second]");
    ASSERT_GT(first, 0);
    ASSERT_NE(first, second);
    EXPECT_FALSE(processExists(first)); // killed and reaped, not left a zombie
    EXPECT_TRUE(processExists(second));

    const auto res = client.Post("/stop");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(processExists(second));

    // An engine that ended by itself stays a zombie until the next stop reaps it.
    ASSERT_EQ(start(engine, "exit"), "");
    const pid_t exited = engineReport("arg=[exit]");
    // Waiting for the zombie state first makes sure that it is the stop, and not the engine's own
    // end, that removes the process.
    ASSERT_TRUE(waitFor([&] { return processState(exited) == 'Z'; }));
    EXPECT_EQ(client.Post("/stop")->body, "");
    EXPECT_FALSE(processExists(exited));
}

TEST_F(HelperProgramTest, TheArgumentArrivesAsOneWordAndNoHelperDescriptorLeaks) {
    // The path exactly as given becomes argv[0].
    const std::string path = dir.path().string() + "/./engine";
    copyWithMode(engine, dir / "engine", 0755);
    // An empty argument must still arrive as a word, giving argc 2, and the double space would be
    // lost if the text were split or passed through a shell.
    for (const char* arg : {"", "a b  c", "47890"}) {
        client.Get("/logs"); // one more connection open in the helper while it starts the engine
        ASSERT_EQ(start(path, arg), "");
        engineReport(std::string("arg=[") + arg + "]");
        const std::string report = logs();
        EXPECT_EQ(reportValue(report, "argc"), "2");
        EXPECT_EQ(reportValue(report, "arg"), std::string("[") + arg + "]");
        EXPECT_EQ(reportValue(report, "argv0"), path);
        // Just the three standard descriptors: the helper's listening socket, its open connections
        // and its files must not reach the engine.
        EXPECT_EQ(reportValue(report, "fds"), "0,1,2");
    }
}

TEST_F(HelperProgramTest, AFailedStartIsAnsweredAndLoggedAndLeavesNoEngine) {
    copyWithMode(engine, dir / "not-executable", 0644);
    // Both files hold the allowed content, so they pass the digest check and fail later. By then
    // the running engine has been stopped, unlike with a refused digest.
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
        {{(dir / "not-executable").string(), "x"}, "Permission denied (os error 13)"},
        {{engine, std::string("a\0b", 3)}, "nul byte found in provided data"},
    };
    std::size_t started = 0;
    for (const auto& [request, text] : cases) {
        ASSERT_EQ(start(engine, "sleep"), "");
        const pid_t running = engineReport("arg=[sleep]");
        // The running engine's own error output is logged first, so the refusal is the last line.
        ++started;
        // Reports of earlier rounds stay in the log, so they are counted: in the second round
        // "fds=" has to appear twice before the new engine's report is known to be in.
        ASSERT_TRUE(waitFor([&] {
            const std::string all = logs();
            std::size_t reports = 0;
            for (auto at = all.find("fds="); at != std::string::npos; at = all.find("fds=", at + 1))
                ++reports;
            return reports >= started;
        })) << logs();
        EXPECT_EQ(start(request.first, request.second), text);
        EXPECT_FALSE(processExists(running)) << text;
        const std::string all = logs();
        // Compares the end of the log only. The second text has 31 characters, so the last 32 are
        // taken, including the line feed.
        EXPECT_EQ(all.substr(all.size() - text.size() - 1), text + "\n");
    }
}

TEST_F(HelperProgramTest, LogsKeepTheNewestHundredLinesJoinedByLineFeeds) {
    auto res = client.Get("/logs");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");

    ASSERT_EQ(start(engine, "ring"), "");
    ASSERT_TRUE(waitFor([&] { return logs().find("ring 120\n") != std::string::npos; }));
    const std::string body = logs();
    std::string expected;
    // Each entry keeps its own line feed and the join adds another, giving "ring 21\n\nring 22\n"
    // and so on. 21 to 120 is exactly 100 entries; whatever was logged before them has dropped
    // out.
    for (int i = 21; i <= 120; ++i)
        expected += (i > 21 ? "\n" : "") + ("ring " + std::to_string(i)) + "\n";
    EXPECT_EQ(body, expected);
}

TEST_F(HelperProgramTest, LineEndingsAndTheLastLine) {
    ASSERT_EQ(start(engine, "endings"), "");
    ASSERT_TRUE(waitFor([&] { return logs().find("tail\n") != std::string::npos; }));
    const std::string body = logs();
    // Read as entries joined by a line feed, this is "fds=0,1,2\n", "a\n", "\n", "b\r\n" and
    // "tail\n". An empty line stays an entry of its own, and a carriage return is kept.
    EXPECT_NE(body.find("fds=0,1,2\n\na\n\n\n\nb\r\n\ntail\n"), std::string::npos) << body;
}

TEST_F(HelperProgramTest, OutputThatIsNotUtf8StopsBeingLoggedButIsDrained) {
    // The engine can get as far as this file only if the helper goes on reading: a pipe holds 64
    // KiB by default, far less than what is written after the bad line.
    const auto marker = dir / "survived";
    ASSERT_EQ(start(engine, "invalid:" + marker.string()), "");
    // The engine wrote 1 MiB after the bad line and ended normally: nobody closed its pipe.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(marker); })) << logs();
    const std::string body = logs();
    EXPECT_NE(body.find("valid before\n"), std::string::npos);
    EXPECT_EQ(body.find("valid after"), std::string::npos);
    EXPECT_EQ(body.find("xxxx"), std::string::npos);
}

TEST_F(HelperProgramTest, ASecondInstanceFailsToBind) {
    // The test build and the production build use the same port, so either must fail while the
    // fixture's helper holds it.
    for (const char* program : {HELPER_TESTING_PROGRAM, HELPER_PROGRAM}) {
        _second = launch(program, "second");
        const Exited exited = waitExit(_second, 5s);
        ASSERT_TRUE(exited.exited) << program;
        // waitExit has reaped this process, so TearDown must not signal the pid again. If the
        // assertion above fails instead, the pid stays set and TearDown ends the process.
        _second = -1;
        EXPECT_TRUE(WIFEXITED(exited.status) && WEXITSTATUS(exited.status) != 0);
        EXPECT_NE(readFile(dir / "second.err").find("error binding to 127.0.0.1:47890: "), std::string::npos);
    }
    EXPECT_EQ(client.Get("/ping")->status, 200);
}

TEST_F(HelperProgramTest, CallersOutsideTheGroupAreRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    const passwd* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nConnection: close\r\n\r\n";
    const auto refused = rawRequestAs(daemon->pw_uid, daemon->pw_gid, port, ping);
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find(HELPER_TEST_GROUP), std::string::npos);

    // The rest relies on uid and gid 65534 belonging to the configured group, which holds only
    // when that group is nogroup.
    if (std::string(HELPER_TEST_GROUP) != "nogroup")
        return;
    // nobody is a member through its primary group: served, but only with its own rights on files.
    EXPECT_EQ(rawRequestAs(65534, 65534, port, ping).status, 200);
    // Owned by root with mode 0700, so nobody cannot read it. The answer is then the one with an
    // empty digest, as for a missing file, while the same request from root starts the engine.
    copyWithMode(engine, dir / "private", 0700);
    const std::string body = nlohmann::json{{"path", (dir / "private").string()}, {"arg", "x"}}.dump();
    const std::string request = "POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nConnection: close\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto asNobody = rawRequestAs(65534, 65534, port, request);
    EXPECT_EQ(asNobody.status, 200);
    // A search backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(asNobody.body.rfind("The SHA256 hash of the program requesting execution is: . ", 0), 0u);
    EXPECT_EQ(rawRequest(port, request).body, ""); // root may read it: started
}

TEST_F(HelperProgramTest, AFileSwappedAfterTheRequestNeverRuns) {
    copyWithMode(engine, dir / "good", 0755);
    copyWithMode(FIXTURE_OTHER, dir / "other", 0755);
    copyWithMode(engine, dir / "engine", 0755);
    std::atomic<bool> done = false;
    std::thread swapper([&] {
        // The first pass links "other", the next "good", and so on. The rename replaces the name
        // in one step, so a start finds one complete file or the other, not a gap or a
        // half-written copy. Alternating matters: renaming one link over another link to the same
        // file does nothing.
        for (bool good = false; !done; good = !good) {
            std::filesystem::remove(dir / "next");
            std::filesystem::create_hard_link(dir / (good ? "good" : "other"), dir / "next");
            std::filesystem::rename(dir / "next", dir / "engine");
        }
    });
    int started = 0;
    // Either outcome is fine for a single start, depending on which file it met; only the starts
    // that succeeded are counted.
    for (int i = 0; i < 40; ++i)
        started += start((dir / "engine").string(), "swap") == "" ? 1 : 0;
    // Must come before the join, or the swapper would loop for ever. Nothing between creating the
    // thread and joining it may return early, since destroying a joinable thread terminates the
    // program.
    done = true;
    swapper.join();
    client.Post("/stop");
    // Without at least one successful start, the check of the log below would pass without having
    // shown anything.
    EXPECT_GT(started, 0);
    EXPECT_EQ(logs().find("mark=other"), std::string::npos);
}

TEST_F(HelperProgramTest, ABodyIsNeverTakenForARequestOfItsOwn) {
    // A web page controls the body of its POST, not its headers: a second request hidden in the
    // body of a refused one must not be served on the kept-alive connection.
    const std::string hidden = "POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Length: 38\r\n\r\n"
                               "{\"path\":\"" +
                               engine.substr(0, 0) + "/nonexistent\",\"arg\":\"x\"}";
    // The Origin gets this outer request refused, while the hidden one has the right Host and no
    // Origin. There is no "Connection: close" either, so the client leaves the connection open for
    // a further request.
    const std::string outer =
        "POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nOrigin: https://example.com\r\n"
        "Content-Type: text/plain\r\nContent-Length: " +
        std::to_string(hidden.size()) + "\r\n\r\n" + hidden;
    const RawResponse res = rawRequest(port, outer);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body.find("HTTP/1.1"), std::string::npos) << res.body; // one answer only
}

// Runs `body` in a child process as uid/gid (daemon, nobody) until the parent kills it.
pid_t forkAs(uid_t uid, gid_t gid, const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: once the uid is dropped, the process may no longer change its groups.
        // Root's supplementary groups go first, or they could still make the child count as a
        // member.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(2);
        // The child must leave through _exit. Returning would run the rest of the test a second
        // time, in a copy of the test process.
        body();
        ::_exit(0);
    }
    return pid;
}

// Repeats until all is sent, as one call may take only part of the text. A failure just ends it,
// because callers judge by what the helper does; MSG_NOSIGNAL makes a closed peer an error instead
// of a fatal SIGPIPE.
void sendText(int fd, const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

const passwd& daemonUser() {
    static const passwd* entry = ::getpwnam("daemon");
    return *entry;
}

const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nConnection: close\r\n\r\n";

TEST_F(HelperProgramTest, KeptAliveConnectionsAnswerInOrderAndEndWhenIdle) {
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    // Both requests go out in one write, so the second is already waiting while the first is being
    // answered.
    sendText(fd, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\nPOST /stop HTTP/1.1\r\n\r\n");
    std::string all;
    char buffer[4096];
    // Reads until a second status line has come and the head after it is complete. With nothing
    // found yet, npos + 1 wraps to 0 and the search simply starts from the beginning.
    while (all.find("HTTP/1.1", all.find("HTTP/1.1") + 1) == std::string::npos ||
           all.substr(all.rfind("HTTP/1.1")).find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << all;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(all.find(sha256Of(engine)), std::string::npos);
    EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // The last 200 is not the one at position 0, so there are two of them, one for each request.
    EXPECT_NE(all.rfind("HTTP/1.1 200 OK\r\n"), 0u);
    const auto idle = std::chrono::steady_clock::now();
    EXPECT_TRUE(closedWithin(fd, 4s));
    // The lower bound shows that the connection was kept for a while after the answers and not
    // closed right behind them.
    EXPECT_GT(std::chrono::steady_clock::now() - idle, 1500ms);
    ::close(fd);
}

TEST_F(HelperProgramTest, UnboundedRequestFormsAreClosedAndMemoryStaysBounded) {
    struct Case {
        std::string name;
        std::string head;
        std::size_t bulk;               // bytes streamed after the head, as fast as they are taken
        std::chrono::milliseconds pace; // or: one byte per pace
        int status;
    };
    const std::string host = "Host: 127.0.0.1:47890\r\n";
    // 64 MiB, four times the growth allowed at the end, so a helper that stored what it is sent
    // would be noticed.
    const std::size_t big = 64u << 20;
    // The chunk size 4000000 is hexadecimal and equals 67108864, the same 64 MiB, so the chunk is
    // well formed and only its size speaks against it. The slow body would need 1000 times 100 ms,
    // or 100 seconds, so its 408 has to come from a time limit.
    const std::vector<Case> cases = {
        {"chunked body", "POST /start HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n4000000\r\n",
         big, 0ms, 400},
        {"compressed body",
         "POST /start HTTP/1.1\r\n" + host + "Content-Encoding: br\r\nContent-Length: 60000\r\n\r\n", big,
         0ms, 400},
        {"oversized head", "GET /ping HTTP/1.1\r\n" + host, big, 0ms, 431},
        {"head without line end", "GET /ping HTTP/1.1", big, 0ms, 431},
        {"slow body", "POST /start HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\n", 1000, 100ms, 408},
    };
    const long before = residentKiB(_helper);
    ASSERT_GT(before, 0);
    // The sender thread updates this without a lock. The test's own thread therefore touches it
    // only while no sender runs: before one is created or after it is joined.
    long peak = before;
    for (const auto& c : cases) {
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0) << c.name;
        sendText(fd, c.head);
        std::atomic<bool> done = false;
        // Sending needs its own thread: send blocks when the helper stops reading, and the answer
        // has to be read in the meantime.
        std::thread sender([&] {
            // Headers of 32 bytes for the oversized head, 'a's otherwise.
            const std::string chunk = c.name == "oversized head" ? [] {
                std::string lines;
                // Whole header lines, each short in itself, so that only their sum is too much.
                // The case without a line end gets plain letters and grows as one endless line.
                while (lines.size() < 65536)
                    lines += "X-Filler: aaaaaaaaaaaaaaaaaaa\r\n";
                return lines;
            }()
                                                                 : std::string(65536, 'a');
            for (std::size_t sent = 0; sent < c.bulk && !done;) {
                const std::size_t size = c.pace.count() > 0 ? 1 : std::min(chunk.size(), c.bulk - sent);
                if (::send(fd, chunk.data(), size, MSG_NOSIGNAL) <= 0)
                    break;
                sent += size;
                if (c.pace.count() > 0)
                    std::this_thread::sleep_for(c.pace);
                peak = std::max(peak, residentKiB(_helper));
            }
        });
        const auto begin = std::chrono::steady_clock::now();
        std::string answer;
        char buffer[4096];
        // Ends only when the helper closes the connection or it breaks, so the time measured
        // covers the closing and not just the answer.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
        const auto took = std::chrono::steady_clock::now() - begin;
        done = true;
        sender.join();
        ::close(fd);
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name << ": " << answer;
        EXPECT_LT(took, 3500ms) << c.name;
        // One more sample after the join, since the sender measures only after a send that went
        // through.
        peak = std::max(peak, residentKiB(_helper));
    }
    const long after = residentKiB(_helper);
    std::cout << "helper VmRSS: " << before << " KiB before, " << peak << " KiB peak, " << after
              << " KiB after\n";
    RecordProperty("rss_growth_kib", std::to_string(peak - before));
    // Both values are in KiB, so the limit is 16 MiB above the level before the first case.
    EXPECT_LT(peak - before, 16 * 1024);
    EXPECT_EQ(rawRequest(port, ping).status, 200);
}

TEST_F(HelperProgramTest, PingAnswersWhileAnotherUserHoldsIdleAndSlowConnections) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to act as other users";
    // daemon keeps 100 idle and 30 slowly written connections open, reopening each one the helper ends.
    const pid_t holder = forkAs(daemonUser().pw_uid, daemonUser().pw_gid, [] {
        std::vector<int> fds(130, -1);
        // Ends the child by itself should the test fail before killing it. The time is enough for
        // the slowest passing run: half a second, then four rounds of two requests under 2 s each
        // plus 0.7 s, about 19.3 s.
        const auto stop = std::chrono::steady_clock::now() + 20s;
        for (int tick = 0; std::chrono::steady_clock::now() < stop; ++tick) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                char byte;
                // Only 0 means that the helper has closed the connection. An open one with nothing
                // to read gives -1 and is kept.
                if (fds[i] >= 0 && ::recv(fds[i], &byte, 1, MSG_DONTWAIT) == 0) {
                    ::close(fds[i]);
                    fds[i] = -1;
                }
                if (fds[i] < 0) {
                    fds[i] = connectTo(port);
                    if (fds[i] >= 0 && i >= 100)
                        sendText(fds[i], "GET /ping HTTP/1.1\r\n");
                } else if (i >= 100) {
                    // One more header line per round of about 50 ms, without the empty line that
                    // would end the head, so the request stays unfinished.
                    sendText(fds[i], "X: y\r\n");
                }
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    ASSERT_GT(holder, 0);
    std::this_thread::sleep_for(500ms);
    for (int round = 0; round < 4; ++round) {
        for (const uid_t uid : {0u, 65534u}) {
            const auto begin = std::chrono::steady_clock::now();
            const auto res = uid == 0 ? rawRequest(port, ping) : rawRequestAs(uid, 65534, port, ping);
            const auto took = std::chrono::steady_clock::now() - begin;
            // Outside the group the right answer for nobody is 403. It still has to arrive in
            // time, which is what this test is about.
            EXPECT_EQ(res.status, uid == 0 || std::string(HELPER_TEST_GROUP) == "nogroup" ? 200 : 403)
                << "uid " << uid;
            EXPECT_LT(took, 2s) << "uid " << uid << " round " << round;
        }
        std::this_thread::sleep_for(700ms);
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

TEST_F(HelperProgramTest, EachUserHoldsAtMostFourConnections) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to act as other users";
    std::vector<int> held;
    // The fixture's own pings may still count for a moment after they are answered: each of
    // the four is taken once the helper keeps it.
    for (int i = 0; i < 4; ++i) {
        int fd = -1;
        ASSERT_TRUE(waitFor(
            [&] {
                // Closes the connection of the failed attempt before trying again, so that
                // attempts do not pile up and use the very places being waited for.
                if (fd >= 0)
                    ::close(fd);
                fd = connectTo(port);
                return fd >= 0 && !closedWithin(fd, 100ms);
            },
            5s));
        held.push_back(fd);
    }
    const int fifth = connectTo(port);
    ASSERT_GE(fifth, 0);
    // Closed at accept, not at the idle limit: the four, idle for longer, are still open then.
    // (A generous wait: a loaded machine may be slow to accept.)
    EXPECT_TRUE(closedWithin(fifth, 5s));
    char peek;
    // An open connection with nothing to read gives -1, a closed one 0. Peeking leaves any data in
    // place for the real read below.
    EXPECT_LT(::recv(held[0], &peek, 1, MSG_PEEK | MSG_DONTWAIT), 0)
        << "the first of the four was closed too";
    ::close(fifth);
    // The four are served, and another user is not counted against them.
    sendText(held[0], "GET /ping HTTP/1.1\r\n\r\n");
    char buffer[256];
    const ssize_t n = ::recv(held[0], buffer, sizeof buffer, 0);
    // A failed read gives -1, which would become a huge length when converted, so it is raised to
    // 0 first.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))).substr(0, 12),
              "HTTP/1.1 200");
    // Any answer will do, a refusal too: it shows that the connection was taken although another
    // user has used up its share.
    EXPECT_NE(rawRequestAs(daemonUser().pw_uid, daemonUser().pw_gid, port, ping).status, 0);
    ::close(held[1]);
    // Closing one of the four frees a place, but the helper has to notice it first, hence the
    // retries.
    EXPECT_TRUE(waitFor([&] { return rawRequest(port, ping).status == 200; }, 1s));
    for (int fd : held)
        ::close(fd);
}

// The sender is daemon, which is outside the group, so none of its starts may run, even when the
// connection is already gone by the time the helper comes to it.
TEST_F(HelperProgramTest, AStartSentOnAClosedSocketRunsNothing) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to act as other users";
    const std::string body = nlohmann::json{{"path", engine}, {"arg", "attack"}}.dump();
    const std::string request =
        "POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    const pid_t attacker = forkAs(daemonUser().pw_uid, daemonUser().pw_gid, [&] {
        // Hold what the helper lets this user hold with partial requests, then send whole starts
        // and close at once, plainly, half-closed and with a reset.
        std::vector<int> partial;
        // Twice the four connections one user may hold, so its share is used up whatever the
        // helper does with the rest.
        for (int i = 0; i < 8; ++i) {
            partial.push_back(connectTo(port));
            sendText(partial.back(), "POST /start HTTP/1.1\r\n");
        }
        // In bursts: all connected first, then sent and closed, so that the helper meets many of
        // them only after they are gone.
        for (int burst = 0; burst < 4; ++burst) {
            std::vector<int> fds;
            for (int i = 0; i < 60; ++i)
                fds.push_back(connectTo(port));
            for (std::size_t i = 0; i < fds.size(); ++i) {
                sendText(fds[i], request);
                if (i % 3 == 1)
                    ::shutdown(fds[i], SHUT_WR);
                if (i % 3 == 2) {
                    // Lingering switched on with a time of 0 makes close send a reset instead of
                    // the normal end. With 60 connections in a burst, each of the three ways of
                    // closing gets 20.
                    linger reset{1, 0};
                    ::setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                }
                ::close(fds[i]);
            }
        }
        // Leaving would close the partial requests, so the child keeps them open while the helper
        // works through the bursts.
        std::this_thread::sleep_for(1s);
    });
    const Exited exited = waitExit(attacker, 10s);
    ASSERT_TRUE(exited.exited);
    // Gives an engine that was started after all the time to report, as the checks below look for
    // something that must be absent.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(logs().find("arg=[attack]"), std::string::npos) << logs();
    EXPECT_EQ(reportValue(logs(), "pid"), std::nullopt);
}

// Stands apart from the fixture because it runs the production build on the same port. That works
// because TearDown has killed and reaped the helper of the test before.
TEST(HelperProductionProgram, ServesTheDigestOfTheBuiltEngine) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the production build serves only root and its group";
    ScratchDir dir;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT, 0644);
    char* argv[] = {const_cast<char*>(HELPER_PROGRAM), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, HELPER_PROGRAM, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Declared outside the wait so that the last answer is still there for the checks after the
    // helper has been killed.
    RawResponse res;
    waitFor([&] {
        res = rawRequest(port, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nConnection: close\r\n\r\n");
        return res.status != 0;
    });
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(res.status, 200) << readFile(dir / "err");
    EXPECT_EQ(res.body, nuvora::ALLOWED_SHA256);
}

} // namespace
