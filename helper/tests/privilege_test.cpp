// The engine as the hub starts it: the caller's user and groups, only the network capabilities,
// no way back to more; the socket check the HTTP layer relies on; and the limits on image loads.
#include "allowed_sha256.h"
#include "service/hub/hub.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <grp.h>
#include <linux/capability.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace nuvora;
using namespace nuvora::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* networkCapabilities = "0000000000003400"; // NET_BIND_SERVICE, NET_ADMIN, NET_RAW
constexpr const char* noCapabilities = "0000000000000000";

std::string joinedLogs(const Hub& hub) {
    std::string all;
    for (const auto& entry : hub.getLogs())
        all += entry;
    return all;
}

// The pid of the fixture that reports in the log ring after its first `from` entries, once it has
// reported `lastKey` too.
pid_t waitForEngine(const Hub& hub, std::size_t from, const std::string& lastKey = "fds") {
    pid_t pid = 0;
    waitFor([&] {
        const auto logs = hub.getLogs();
        const auto begin = logs.begin() + static_cast<std::ptrdiff_t>(std::min(from, logs.size()));
        const auto reported =
            std::find_if(begin, logs.end(), [](const std::string& e) { return e.rfind("pid=", 0) == 0; });
        const auto last = std::find_if(reported, logs.end(),
                                       [&](const std::string& e) { return e.rfind(lastKey + "=", 0) == 0; });
        if (last != logs.end())
            pid = std::stoi(reported->substr(4));
        return pid != 0;
    });
    return pid;
}

// Starts the engine and waits for its report: its pid, or 0.
pid_t startEngine(Hub& hub, const std::string& path, const std::string& arg, const Caller& caller,
                  const std::string& lastKey = "fds") {
    const std::size_t from = hub.getLogs().size();
    const std::string result = hub.start(path, arg, caller);
    EXPECT_EQ(result, "");
    return result.empty() ? waitForEngine(hub, from, lastKey) : 0;
}

struct Account {
    uid_t uid;
    gid_t gid;
    std::string groups; // sorted, as the kernel shows them
};

Account accountOf(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    if (entry == nullptr)
        return {uid, 0, "?"};
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    ::getgrouplist(entry->pw_name, entry->pw_gid, groups.data(), &count);
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    std::sort(groups.begin(), groups.end());
    std::string text;
    for (gid_t g : groups)
        text += (text.empty() ? "" : " ") + std::to_string(g);
    return {uid, entry->pw_gid, text};
}

std::string fourTimes(unsigned id) {
    const std::string one = std::to_string(id);
    return one + " " + one + " " + one + " " + one;
}

bool isRoot() {
    return ::geteuid() == 0;
}

// Sets the calling process's capability sets; `bits` for permitted, effective and inheritable.
bool setOwnCapabilities(std::uint64_t bits) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        const auto part = static_cast<std::uint32_t>(bits >> (32 * i));
        data[i].permitted = data[i].effective = data[i].inheritable = part;
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

class EnginePrivilegeTest : public testing::Test {
protected:
    void SetUp() override {
        if (!isRoot())
            GTEST_SKIP() << "needs root to start the engine for other users";
        // Readable and executable by every user, in a folder every user may enter.
        copyWithMode(FIXTURE_ENGINE, engine, 0755);
    }
    void TearDown() override { hub.stop(); }

    ScratchDir dir;
    const std::string engine = (dir / "engine").string();
    Hub hub{ALLOWED_SHA256};
};

TEST_F(EnginePrivilegeTest, RunsAsTheCallerWithOnlyTheNetworkCapabilities) {
    for (const uid_t uid : {0u, 65534u}) {
        SCOPED_TRACE("caller uid " + std::to_string(uid));
        const Account account = accountOf(uid);
        const pid_t pid = startEngine(hub, engine, "sleep", Caller{uid, 0});
        ASSERT_NE(pid, 0);
        auto status = processStatus(pid);
        EXPECT_EQ(status["Uid"], fourTimes(account.uid)) << "pid " << pid << "\n" << joinedLogs(hub);
        EXPECT_EQ(status["Gid"], fourTimes(account.gid));
        EXPECT_EQ(status["Groups"], account.groups);
        EXPECT_EQ(status["CapPrm"], networkCapabilities);
        EXPECT_EQ(status["CapEff"], networkCapabilities);
        EXPECT_EQ(status["CapInh"], networkCapabilities);
        EXPECT_EQ(status["CapBnd"], networkCapabilities);
        EXPECT_EQ(status["CapAmb"], networkCapabilities);
        EXPECT_EQ(status["NoNewPrivs"], "1");
        // Nothing was short: no notice in the ring.
        EXPECT_EQ(joinedLogs(hub).find("The engine runs without"), std::string::npos);
        hub.stop();
    }
}

TEST_F(EnginePrivilegeTest, ACallerWithoutAnAccountIsRefusedAndNothingStarts) {
    constexpr uid_t unknown = 54321;
    if (::getpwuid(unknown) != nullptr)
        GTEST_SKIP() << "uid 54321 has an account here";
    const pid_t running = startEngine(hub, engine, "sleep", Caller{0, 0});
    ASSERT_NE(running, 0);
    const auto before = hub.getLogs();

    EXPECT_EQ(hub.start(engine, "sleep", Caller{unknown, 0}), unidentifiedCallerText(unknown));
    // A start would have stopped the running engine first; it runs on and nothing was logged.
    EXPECT_TRUE(processExists(running));
    EXPECT_EQ(processStatus(running)["State"].substr(0, 1), "S");
    EXPECT_EQ(hub.getLogs(), before);
}

TEST_F(EnginePrivilegeTest, ExecutePermissionIsJudgedForTheCallerNotTheHelper) {
    const std::string denied = "Permission denied (os error 13)";
    const gid_t nogroup = accountOf(65534).gid;
    struct Case {
        mode_t mode;
        gid_t group;
        uid_t caller;
        bool runs;
    };
    // Each file is readable by the caller, so only the execute bits decide.
    const std::vector<Case> cases = {
        {0744, 0, 0, true},            // root: any execute bit will do
        {0644, 0, 0, false},           // ...but one is needed
        {0744, 0, 65534, false},       // only the owner may execute
        {0745, 0, 65534, true},        // others may
        {0754, nogroup, 65534, true},  // nobody's group may
        {0745, nogroup, 65534, false}, // nobody is in the file's group: the others' bit does not apply
        {0745, nogroup, 1, true},      // daemon is not
    };
    for (const auto& c : cases) {
        const std::string path = (dir / "engine-case").string();
        copyWithMode(FIXTURE_ENGINE, path, c.mode);
        ASSERT_EQ(::chown(path.c_str(), 0, c.group), 0);
        std::ostringstream name;
        name << std::oct << c.mode << std::dec << " group " << c.group << " caller " << c.caller;
        const std::string result = hub.start(path, "exit", Caller{c.caller, 0});
        EXPECT_EQ(result, c.runs ? "" : denied) << name.str();
        if (!c.runs) {
            EXPECT_EQ(hub.getLogs().back(), denied + "\n") << name.str();
        }
        hub.stop();
    }
}

TEST_F(EnginePrivilegeTest, TellsWhetherTheEngineHoldsASocket) {
    EXPECT_FALSE(hub.engineHoldsSocket(1)) << "no engine runs";

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string arg = "connect:" + std::to_string(ntohs(address.sin_port));

    ASSERT_NE(startEngine(hub, engine, arg, Caller{65534, 0}, "socket"), 0);
    const auto engineSocket = std::stoull(*reportValue(joinedLogs(hub), "socket"));
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    struct stat ours {};
    ASSERT_EQ(::fstat(accepted, &ours), 0);

    EXPECT_TRUE(hub.engineHoldsSocket(engineSocket));
    EXPECT_FALSE(hub.engineHoldsSocket(ours.st_ino)) << "the other end of the connection is ours";
    EXPECT_FALSE(hub.engineHoldsSocket(0));
    hub.stop();
    EXPECT_FALSE(hub.engineHoldsSocket(engineSocket)) << "the engine was stopped";
    ::close(accepted);
    ::close(listener);
}

// The hub in a process that lacks capabilities, as a test run by an ordinary user would be: the
// engine still starts, gets what the helper has, and the ring says what it could not give.
TEST_F(EnginePrivilegeTest, AHelperWithoutCapabilitiesStartsTheEngineWithoutThem) {
    struct Case {
        const char* name;
        uid_t uid;
    };
    const std::vector<Case> cases = {{"root without capabilities", 0}, {"nobody", 65534}};
    for (const auto& c : cases) {
        const Account account = accountOf(c.uid);
        const std::string report = inChild([&]() -> std::string {
            std::vector<gid_t> groups;
            std::istringstream words(account.groups);
            for (gid_t g; words >> g;)
                groups.push_back(g);
            // Already in its own groups: the hub has nothing to change there, which it could not.
            if (::setgroups(groups.size(), groups.data()) != 0 ||
                ::setresgid(account.gid, account.gid, account.gid) || ::setresuid(c.uid, c.uid, c.uid) != 0 ||
                !setOwnCapabilities(0))
                return "cannot become the test helper";
            Hub capless(ALLOWED_SHA256);
            const std::string result = capless.start(engine, "sleep", Caller{c.uid, 0});
            if (!result.empty())
                return "start: " + result;
            const pid_t pid = waitForEngine(capless, 0);
            if (pid == 0)
                return "the engine did not report";
            auto status = processStatus(pid);
            std::string out = "Uid=" + status["Uid"] + "\nCapPrm=" + status["CapPrm"] +
                              "\nCapEff=" + status["CapEff"] + "\nCapAmb=" + status["CapAmb"] +
                              "\nNoNewPrivs=" + status["NoNewPrivs"] + "\n";
            for (const auto& entry : capless.getLogs()) {
                if (entry.rfind("The engine", 0) == 0)
                    out += "notice=" + entry;
            }
            capless.stop();
            return out;
        });
        SCOPED_TRACE(std::string(c.name) + "\n" + report);
        EXPECT_EQ(reportValue(report, "Uid"), fourTimes(c.uid));
        EXPECT_EQ(reportValue(report, "CapPrm"), noCapabilities);
        EXPECT_EQ(reportValue(report, "CapEff"), noCapabilities);
        EXPECT_EQ(reportValue(report, "CapAmb"), noCapabilities);
        EXPECT_EQ(reportValue(report, "NoNewPrivs"), "1");
        EXPECT_EQ(reportValue(report, "notice"),
                  "The engine runs without CAP_NET_BIND_SERVICE, CAP_NET_ADMIN, CAP_NET_RAW: the helper does "
                  "not hold them. The engine's capability bounding set stays the helper's: the helper lacks "
                  "CAP_SETPCAP.");
    }
}

TEST_F(EnginePrivilegeTest, AStepTheChildCannotTakeIsTheStartsError) {
    // Root's groups differ from this helper's, and it lacks CAP_SETGID to change them.
    const std::string report = inChild([&]() -> std::string {
        const gid_t groups[] = {0, 1};
        if (::setgroups(2, groups) != 0 || !setOwnCapabilities(0))
            return "cannot become the test helper";
        Hub capless(ALLOWED_SHA256);
        const std::string result = capless.start(engine, "sleep", Caller{0, 0});
        return "result=" + result + "\nlogged=" + capless.getLogs().back();
    });
    EXPECT_EQ(report,
              "result=Operation not permitted (os error 1)\nlogged=Operation not permitted (os error 1)\n");
}

// One image load at a time, each bounded, and bounded waiting for one.
class LoadLimitTest : public testing::Test {
protected:
    ScratchDir dir;
};

TEST_F(LoadLimitTest, AReadPastItsLimitEndsTheStartAndFreesTheSlot) {
    // As large as an engine file may be, sparse: reading and copying it takes far longer than 5 ms.
    const std::string large = (dir / "large").string();
    std::ofstream(large).close();
    ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(EngineImage::maxSize)), 0);
    Hub hub(ALLOWED_SHA256, HubLimits{5ms, 10s});

    const pid_t running = startEngine(hub, FIXTURE_ENGINE, "sleep", Caller{});
    ASSERT_NE(running, 0);

    const std::string timedOut = "Timer expired (os error 62)";
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(hub.start(large, "x"), timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(hub.getLogs().back(), timedOut + "\n");
    EXPECT_TRUE(processExists(running)) << "a start that never got its digest leaves the engine alone";

    // The slot is free again: a file that reads in time goes through the whole start.
    EXPECT_EQ(hub.start(FIXTURE_OTHER, "x"), refusalText(sha256Of(FIXTURE_OTHER), ALLOWED_SHA256));
    hub.stop();
}

TEST_F(LoadLimitTest, AStartWaitsForTheLoadSlotAtMostItsLimit) {
    // A loader that stalls on "stall" until released (or its own watchdog), then times out.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::atomic<int> loads{0};
    ImageLoader loader = [&](const std::string& path, const Caller& caller,
                             std::chrono::steady_clock::time_point deadline) {
        ++loads;
        if (path != "stall")
            return EngineImage::load(path, caller, deadline);
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return released; });
        EngineImage::Loaded late;
        late.timedOut = true;
        return late;
    };
    Hub hub(ALLOWED_SHA256, HubLimits{10s, 100ms}, loader);

    auto stalled = std::async(std::launch::async, [&] { return hub.start("stall", "x"); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return entered; }));
    }
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(hub.start(FIXTURE_OTHER, "x"), "Device or resource busy (os error 16)");
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(loads, 1) << "the waiting start never loaded";

    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    ASSERT_EQ(stalled.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(stalled.get(), "Timer expired (os error 62)");
    EXPECT_EQ(hub.start(FIXTURE_OTHER, "x"), refusalText(sha256Of(FIXTURE_OTHER), ALLOWED_SHA256));
}

} // namespace
