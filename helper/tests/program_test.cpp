// The helper program itself, on its fixed port. The test build allows the fixture engine.
#include "allowed_sha256.h"
#include "support.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace nuvora::test;
using namespace std::chrono_literals;

namespace {

constexpr int port = 47890;

struct Exited {
    bool exited = false;
    int status = 0;
};

class HelperProgramTest : public testing::Test {
protected:
    void SetUp() override {
        _helper = launch(HELPER_TESTING_PROGRAM, "helper");
        ASSERT_TRUE(waitFor([] {
            return rawRequest(port, "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n").status != 0;
        })) << readFile(dir / "helper.err");
        client.set_connection_timeout(5s);
        client.set_read_timeout(10s);
    }

    void TearDown() override {
        client.Post("/stop");
        for (pid_t pid : {_helper, _second}) {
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
        EXPECT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    static Exited waitExit(pid_t pid, std::chrono::milliseconds limit) {
        Exited result;
        waitFor(
            [&] {
                result.exited = ::waitpid(pid, &result.status, WNOHANG) == pid;
                return result.exited;
            },
            limit);
        return result;
    }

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

    static char processState(pid_t pid) {
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
    }

    ScratchDir dir;
    httplib::Client client{"127.0.0.1", port};
    const std::string engine = FIXTURE_ENGINE;
    pid_t _helper = -1;
    pid_t _second = -1;
};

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
    const auto post = [](const std::string& path, const std::string& headers, const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nConnection: close\r\n" + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const auto get = [](const std::string& method, const std::string& path, const std::string& headers = "") {
        // The library reads a POST or PUT body without a length to the end of the connection.
        const std::string length = method == "POST" || method == "PUT" ? "Content-Length: 0\r\n" : "";
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nConnection: close\r\n" + length +
               headers + "\r\n";
    };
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
        {get("BREW", "/ping"), 400},
        {"hello\r\n\r\n", 400},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400}, // clear-text HTTP/2 is not served
        {get("GET", "/ping", "Origin: https://example.com\r\n"), 403},
        {get("HEAD", "/ping", "Origin: https://example.com\r\n"), 403},
        {get("PUT", "/nothing", "Origin: https://example.com\r\n"), 403},
        {"GET /ping HTTP/1.1\r\nHost: localhost:47890\r\nConnection: close\r\n\r\n", 403},
        {"GET /ping HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n", 403},
    };
    for (const auto& [request, status] : cases)
        EXPECT_EQ(rawRequest(port, request).status, status) << request.substr(0, 80);
    const auto res = client.Get("/ping");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(HelperProgramTest, RefusalsNameTheDigestAndLeaveTheRunningEngineAlone) {
    ASSERT_EQ(start(engine, "sleep"), "");
    const pid_t running = engineReport("arg=[sleep]");
    ASSERT_GT(running, 0);
    const std::string before = logs();

    const std::string refused = "The SHA256 hash of the program requesting execution is: ";
    const std::string tail =
        ". The helper program only allows execution of applications with the SHA256 hash: " +
        sha256Of(engine) + ".";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(start(FIXTURE_OTHER, "x"), refused + sha256Of(FIXTURE_OTHER) + tail);
    for (const std::string& path :
         {(dir / "missing").string(), (dir / "fifo").string(), dir.path().string(), std::string("/dev/zero")})
        EXPECT_EQ(start(path, "x"), refused + tail) << path;

    EXPECT_TRUE(processExists(running));
    EXPECT_NE(processState(running), 'Z');
    EXPECT_EQ(logs(), before);
}

TEST_F(HelperProgramTest, RestartAndStopKillAndReapTheEngine) {
    EXPECT_EQ(client.Post("/stop")->body, ""); // nothing running
    ASSERT_EQ(start(engine, "first"), "");
    const pid_t first = engineReport("arg=[first]");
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
    ASSERT_TRUE(waitFor([&] { return processState(exited) == 'Z'; }));
    EXPECT_EQ(client.Post("/stop")->body, "");
    EXPECT_FALSE(processExists(exited));
}

TEST_F(HelperProgramTest, TheArgumentArrivesAsOneWordAndNoHelperDescriptorLeaks) {
    // The path exactly as given becomes argv[0].
    const std::string path = dir.path().string() + "/./engine";
    copyWithMode(engine, dir / "engine", 0755);
    for (const char* arg : {"", "a b  c", "47890"}) {
        client.Get("/logs"); // one more connection open in the helper while it starts the engine
        ASSERT_EQ(start(path, arg), "");
        engineReport(std::string("arg=[") + arg + "]");
        const std::string report = logs();
        EXPECT_EQ(reportValue(report, "argc"), "2");
        EXPECT_EQ(reportValue(report, "arg"), std::string("[") + arg + "]");
        EXPECT_EQ(reportValue(report, "argv0"), path);
        EXPECT_EQ(reportValue(report, "fds"), "0,1,2");
    }
}

TEST_F(HelperProgramTest, AFailedStartIsAnsweredAndLoggedAndLeavesNoEngine) {
    copyWithMode(engine, dir / "not-executable", 0644);
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
        {{(dir / "not-executable").string(), "x"}, "Permission denied (os error 13)"},
        {{engine, std::string("a\0b", 3)}, "nul byte found in provided data"},
    };
    for (const auto& [request, text] : cases) {
        ASSERT_EQ(start(engine, "sleep"), "");
        const pid_t running = engineReport("arg=[sleep]");
        EXPECT_EQ(start(request.first, request.second), text);
        EXPECT_FALSE(processExists(running)) << text;
        const std::string all = logs();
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
    for (int i = 21; i <= 120; ++i)
        expected += (i > 21 ? "\n" : "") + ("ring " + std::to_string(i)) + "\n";
    EXPECT_EQ(body, expected);
}

TEST_F(HelperProgramTest, LineEndingsAndTheLastLine) {
    ASSERT_EQ(start(engine, "endings"), "");
    ASSERT_TRUE(waitFor([&] { return logs().find("tail\n") != std::string::npos; }));
    const std::string body = logs();
    EXPECT_NE(body.find("fds=0,1,2\n\na\n\n\n\nb\r\n\ntail\n"), std::string::npos) << body;
}

TEST_F(HelperProgramTest, OutputThatIsNotUtf8StopsBeingLoggedButIsDrained) {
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
    for (const char* program : {HELPER_TESTING_PROGRAM, HELPER_PROGRAM}) {
        _second = launch(program, "second");
        const Exited exited = waitExit(_second, 5s);
        ASSERT_TRUE(exited.exited) << program;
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

    if (std::string(HELPER_TEST_GROUP) != "nogroup")
        return;
    // nobody is a member through its primary group: served, but only with its own rights on files.
    EXPECT_EQ(rawRequestAs(65534, 65534, port, ping).status, 200);
    copyWithMode(engine, dir / "private", 0700);
    const std::string body = nlohmann::json{{"path", (dir / "private").string()}, {"arg", "x"}}.dump();
    const std::string request = "POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nConnection: close\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto asNobody = rawRequestAs(65534, 65534, port, request);
    EXPECT_EQ(asNobody.status, 200);
    EXPECT_EQ(asNobody.body.rfind("The SHA256 hash of the program requesting execution is: . ", 0), 0u);
    EXPECT_EQ(rawRequest(port, request).body, ""); // root may read it: started
}

TEST_F(HelperProgramTest, AFileSwappedAfterTheRequestNeverRuns) {
    copyWithMode(engine, dir / "good", 0755);
    copyWithMode(FIXTURE_OTHER, dir / "other", 0755);
    copyWithMode(engine, dir / "engine", 0755);
    std::atomic<bool> done = false;
    std::thread swapper([&] {
        for (bool good = false; !done; good = !good) {
            std::filesystem::remove(dir / "next");
            std::filesystem::create_hard_link(dir / (good ? "good" : "other"), dir / "next");
            std::filesystem::rename(dir / "next", dir / "engine");
        }
    });
    int started = 0;
    for (int i = 0; i < 40; ++i)
        started += start((dir / "engine").string(), "swap") == "" ? 1 : 0;
    done = true;
    swapper.join();
    client.Post("/stop");
    EXPECT_GT(started, 0);
    EXPECT_EQ(logs().find("mark=other"), std::string::npos);
}

TEST_F(HelperProgramTest, ABodyIsNeverTakenForARequestOfItsOwn) {
    // A web page controls the body of its POST, not its headers: a second request hidden in the
    // body of a refused one must not be served on the kept-alive connection.
    const std::string hidden = "POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Length: 38\r\n\r\n"
                               "{\"path\":\"" +
                               engine.substr(0, 0) + "/nonexistent\",\"arg\":\"x\"}";
    const std::string outer =
        "POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nOrigin: https://example.com\r\n"
        "Content-Type: text/plain\r\nContent-Length: " +
        std::to_string(hidden.size()) + "\r\n\r\n" + hidden;
    const RawResponse res = rawRequest(port, outer);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body.find("HTTP/1.1"), std::string::npos) << res.body; // one answer only
}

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
