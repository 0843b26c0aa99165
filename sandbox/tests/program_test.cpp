// The program as a child process: state folder, readiness, a real TLS call, clean stop on SIGTERM.
#include "support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace nuvora::sandbox::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// One run of the program. The object owns the process and the read end of its output pipe, so keep
// a single object per process: a copy would kill and close the same ones a second time.
struct Child {
    pid_t pid = -1;
    int output = -1; // the child's standard output and error

    explicit Child(const std::vector<std::string>& args) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            throw std::runtime_error("pipe");
        }
        // After the fork the child only redirects and executes. If that fails it leaves at once
        // with 127, so it never goes on to run a second copy of the tests.
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pipeFds[1], 1);
            ::dup2(pipeFds[1], 2);
            ::close(pipeFds[0]);
            // These pointers reach into args, which stays alive until execv replaces the process
            // image.
            std::vector<char*> argv{const_cast<char*>(NUVORA_SANDBOX_PATH)};
            for (const auto& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            ::execv(NUVORA_SANDBOX_PATH, argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        // The parent has given up its write end, so the program holds the last one and its exit
        // gives readOutput its end of file.
        output = pipeFds[0];
    }
    ~Child() {
        // A positive pid means wait has not collected the process. The test matters because kill
        // with -1 would signal every process this user may signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(output);
    }
    // Exit status, or -1 when it has not ended within the limit.
    int wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // Once collected, the number may go to another process, so the destructor must not
                // use it.
                pid = -1;
                // Death by a signal stays distinct from a normal exit: SIGTERM, number 15, gives
                // 143, not 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    // Blocks until the program has closed its output, so call it after wait has seen the end.
    // Until then the text sits in the pipe, which holds a limited amount.
    std::string readOutput() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(output, buffer, sizeof(buffer))) > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
};

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

int mode(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return static_cast<int>(info.st_mode & 0777);
}

TEST(Program, WritesItsPrivateStateServesTlsAndStopsOnSigterm) {
    Watchdog watchdog(60s);
    TempDir dir;
    // The test creates neither of these two levels, so the program has to.
    const std::string state = dir.path() + "/run/nuvora-sandbox";
    Child child(
        {"--state-dir", state, "--api-ports", "0,0,0,0", "--salt", testSalt, "--response-key", testKey});
    const std::string file = state + "/sandbox.json";
    // Up to 500 pauses of 20 ms, about 10 seconds. The file is parsed as soon as its name exists,
    // so it must appear complete.
    for (int i = 0; i < 500 && !exists(file); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(exists(file)) << "no state file";
    EXPECT_EQ(mode(state), 0700);
    EXPECT_EQ(mode(file), 0600);
    std::ifstream in(file);
    const Json info = Json::parse(in);
    EXPECT_EQ(mode(info["caFile"].get<std::string>()), 0600);
    EXPECT_EQ(info["salt"], testSalt);
    EXPECT_EQ(info["responseKey"], testKey);
    EXPECT_EQ(info["apiBaseUrls"].size(), 4u);
    EXPECT_EQ(info["fallbackDeviceId"].get<std::string>().size(), 36u);
    EXPECT_EQ(info["controlToken"].get<std::string>().size(), 48u);

    // The client's path: base URL from the file, trust from the CA file, a signed request.
    const std::string base = info["apiBaseUrls"][3];
    const int port = std::stoi(base.substr(base.rfind(':') + 1));
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(info["caFile"].get<std::string>().c_str());
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(5, 0);
    auto answer = client.Get("/api/v1/ts", signedHeaders(""));
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(Json::parse(answer->body)["code"], 0);

    // A second run on the same folder leaves the first one's files alone.
    Child second({"--state-dir", state, "--api-ports", "0,0,0,0"});
    EXPECT_EQ(second.wait(10s), 2);
    EXPECT_NE(second.readOutput().find("another sandbox"), std::string::npos);
    // An unchanged token shows that the second run did not rewrite the file.
    EXPECT_EQ(Json::parse(std::ifstream(file))["controlToken"], info["controlToken"]);

    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    // Status 0 rather than 143 shows that the program handled the signal and ended by itself.
    EXPECT_EQ(child.wait(10s), 0) << child.readOutput();
    EXPECT_FALSE(exists(file));
    EXPECT_FALSE(exists(info["caFile"].get<std::string>()));
}

TEST(Program, HelpAndBadOptions) {
    Watchdog watchdog(30s);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {{"--help"}, 0, "--state-dir DIR"},
        {{"--api-ports", "1,2,3"}, 2, "--api-ports needs four ports"},
        {{"--salt", "short"}, 2, "--salt needs 11 characters"},
        {{"--bogus"}, 2, "unknown option --bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        Child child(c.args);
        EXPECT_EQ(child.wait(10s), c.status);
        EXPECT_NE(child.readOutput().find(c.says), std::string::npos);
    }
}

TEST(Program, RefusesAStateFolderOfAnotherUser) {
    Watchdog watchdog(30s);
    TempDir dir;
    const std::string state = dir.path() + "/theirs";
    ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
    // Giving a folder away needs root on Linux. Root could write into it anyway, so the refusal
    // has to come from a check of the owner, not from a failed write.
    ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0); // nobody
    Child child({"--state-dir", state, "--api-ports", "0,0,0,0"});
    EXPECT_EQ(child.wait(10s), 2);
    EXPECT_NE(child.readOutput().find("owned by another user"), std::string::npos);
}

} // namespace
} // namespace nuvora::sandbox::test
