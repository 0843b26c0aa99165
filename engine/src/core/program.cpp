/*
 * Runs the engine as a child of one client: it dials the client's loopback port and serves
 * newline-separated JSON over that connection until it closes. The main thread cuts the byte
 * stream into lines, and handleLine passes each JSON object to the engine and the reply to the
 * ControlChannel. The engine's own pushes enter the same channel from whichever thread raises
 * them. One queue and one writer thread put both kinds on the socket, so lines do not interleave.
 * Channel and engine are never freed, because detached threads keep pointers to them, and the
 * process leaves through _exit.
 */
#include "core/program.h"

#include "core/engine.h"
#include "core/fault_hooks.h"
#include "core/io.h"
#include "core/push_queue.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace nuvora::engine {

namespace {

// 256 MiB. The limit is tested on the unfinished tail of each chunk, so it bounds what the reader
// holds while it waits for a newline.
constexpr size_t maxLine = 256u << 20;

// Writes whole lines to the control connection from one writer thread; any
// thread may hand it a line and never waits for the client. Replies are always
// written, in order with the pushes. When the client lags, pushes are bounded
// (see PushQueue): a proxy's delay replaces its older one still waiting, and
// the oldest "request" and "log" pushes are dropped (counted, said once on
// standard error per lag), so a client that stops reading cannot slow a
// connection down.
class ControlChannel final {
public:
    ControlChannel(int fd, FaultHooks hooks)
        : _fd(fd)
        , _hooks(std::move(hooks)) {
        // Started in the constructor body, when the descriptor, hooks and queue are already built.
        // The thread keeps `this`, so a ControlChannel must not be destroyed while the process
        // runs.
        std::thread([this] { writeLoop(); }).detach(); // lives until the process ends
    }

    // Picks how the queue may treat the message when the client lags, then wraps it in the reply
    // envelope with a null id. A message whose type is missing or not a string is kept.
    void push(const Json& message) {
        const std::string& type = message.contains("type") && message["type"].is_string()
                                      ? message["type"].get_ref<const std::string&>()
                                      : std::string();
        PushQueue::Line line{{}, _hooks.splits("message"), PushQueue::Kind::kept, {}};
        if (type == "request" || type == "log") {
            line.kind = PushQueue::Kind::droppable;
        } else if (type == "delay") {
            // A proxy's delay as measured against one test address: only the latest matters.
            auto data = message.find("data");
            if (data != message.end() && data->is_object()) {
                line.kind = PushQueue::Kind::keyed;
                // The key joins proxy name and test address, so results for one proxy against two
                // addresses do not replace each other. A missing field counts as null.
                line.key =
                    dumpJson(data->value("name", Json())) + "\n" + dumpJson(data->value("url", Json()));
            } else {
                line.kind = PushQueue::Kind::droppable;
            }
        }
        line.text = dumpJson(Json{{"method", "message"}, {"data", message}, {"id", nullptr}, {"code", 0}});
        enqueue(std::move(line));
    }

    // Applies the fault hooks for this method in a fixed order: a dropped reply ends here, a
    // pending one is swapped for a log push, and a wrong type is set before the text is split or
    // delayed.
    void reply(const std::string& method, Json reply) {
        if (_hooks.drop.count(method)) {
            return;
        }
        if (_hooks.pendingPush.count(method)) {
            // The push carries the id of the request it stands in for, unlike the pushes above,
            // whose id is null. The real reply is not sent.
            Json line = {{"method", "message"},
                         {"data",
                          {{"type", "log"},
                           {"data", {{"LogLevel", "info"}, {"Payload", "push for pending " + method}}}}},
                         {"id", reply["id"]},
                         {"code", 0}};
            enqueue({dumpJson(line), false, PushQueue::Kind::kept, {}});
            return;
        }
        if (_hooks.wrongType.count(method)) {
            Json& data = reply["data"];
            // Text becomes the number 42 and everything else becomes a text, so the type differs
            // from the real one in either case.
            data = data.is_string() ? Json(42) : Json("wrong type");
        }
        const bool split = _hooks.splits(method);
        auto delay = _hooks.delayMs.find(method);
        if (delay != _hooks.delayMs.end()) {
            int ms = delay->second;
            // Waits on its own thread so that the reader goes on serving requests, which lets
            // later replies overtake this one. The text is built before the thread starts, as
            // `reply` ends with this call.
            std::thread([this, ms, split, text = dumpJson(reply)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                enqueue({std::move(text), split, PushQueue::Kind::kept, {}});
            }).detach();
            return;
        }
        enqueue({dumpJson(reply), split, PushQueue::Kind::kept, {}});
    }

private:
    void enqueue(PushQueue::Line line) {
        if (_queue.add(std::move(line))) {
            std::fprintf(stderr, "BrambletCore: the client is not reading its control connection; older "
                                 "pushes are dropped until it catches up\n");
        }
    }

    void writeLoop() {
        for (;;) {
            uint64_t dropped = 0;
            PushQueue::Line line = _queue.take(dropped);
            if (dropped > 0) {
                std::fprintf(stderr, "BrambletCore: the client caught up; %llu pushes were dropped\n",
                             static_cast<unsigned long long>(dropped));
            }
            write(line.text + "\n", line.split);
        }
    }

    // A split line goes out in two parts 50 ms apart, so the client can see half a line in one
    // read: 11 bytes go as 5, then 6. Only the writer thread calls this, so nothing lands between
    // the halves.
    void write(const std::string& line, bool split) {
        if (split && line.size() > 2) {
            size_t half = line.size() / 2;
            net::writeAll(_fd, line.data(), half);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            net::writeAll(_fd, line.data() + half, line.size() - half);
            return;
        }
        net::writeAll(_fd, line);
    }

    int _fd;
    FaultHooks _hooks;
    PushQueue _queue;
};

// _exit may be called from a signal handler, whereas exit would run destructors and exit handlers
// while other threads still work.
void onTerminate(int) {
    ::_exit(0);
}

// Takes one line without its newline. Blank, malformed and non-object lines get no reply, and the
// connection stays open.
void handleLine(Engine& engine, ControlChannel& channel, std::string line) {
    auto begin = line.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return;
    }
    line = line.substr(begin, line.find_last_not_of(" \t\r\n") - begin + 1);
    auto read = readJson(line);
    if (!read) {
        std::fprintf(stderr, "BrambletCore: malformed control line skipped: %s\n", read.message.c_str());
        return;
    }
    const Json& request = *read;
    if (!request.is_object()) {
        std::fprintf(stderr, "BrambletCore: control line is not a JSON object, skipped\n");
        return;
    }
    Json reply = engine.handle(request);
    // Copied out before `reply` is moved below. A reply without a method text gives "", which is
    // noted on standard error and still sent.
    std::string method = reply["method"].is_string() ? reply["method"].get<std::string>() : "";
    if (method.empty()) {
        std::fprintf(stderr, "BrambletCore: request without a method: %s\n", dumpJson(reply["data"]).c_str());
    }
    channel.reply(method, std::move(reply));
}

} // namespace

std::optional<int> parsePortArgument(int argc, char** argv, std::string& error) {
    if (argc != 2) {
        error = "usage: BrambletCore <port>  (exactly one argument: the client's loopback port)";
        return std::nullopt;
    }
    std::string text = argv[1];
    // At most five digits keeps std::stoi within int. "00080" passes as 80, while "99999" passes
    // here and fails the range check below.
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit)) {
        error = "BrambletCore: the port must be a decimal number from 1 to 65535, got \"" + text + "\"";
        return std::nullopt;
    }
    int port = std::stoi(text);
    if (port < 1 || port > 65535) {
        error = "BrambletCore: the port must be a decimal number from 1 to 65535, got \"" + text + "\"";
        return std::nullopt;
    }
    return port;
}

// Returns 2 for a bad argument and 1 when the client cannot be reached. Once connected it does not
// return but ends the process with status 0.
int runProgram(int argc, char** argv) {
    std::string error;
    auto port = parsePortArgument(argc, argv, error);
    if (!port) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Every tunnel holds two descriptors: take all the hard limit allows.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    struct sigaction terminate {};
    terminate.sa_handler = onTerminate;
    ::sigaction(SIGTERM, &terminate, nullptr);
    ::sigaction(SIGINT, &terminate, nullptr);

    Fd control = net::dialAddresses({"127.0.0.1"}, static_cast<uint16_t>(*port), 5000, error);
    if (!control.valid()) {
        std::fprintf(stderr, "BrambletCore: cannot connect to the client at 127.0.0.1:%d: %s\n", *port,
                     error.c_str());
        return 1;
    }
    FaultHooks hooks = FaultHooks::fromEnvironment();
    if (!hooks.stderrText.empty()) {
        std::fprintf(stderr, "%s\n", hooks.stderrText.c_str());
        std::fflush(stderr);
    }
    // The channel borrows the descriptor. `control` stays open because this function does not
    // return from here on.
    auto* channel = new ControlChannel(control.get(), hooks);
    // Lives until the process ends: connection threads may still use it.
    auto* engine = new Engine([channel](const Json& message) { channel->push(message); });
    engine->setControlPort(*port);

    std::string buffer;
    char chunk[65536];
    // True while the rest of an oversized line is being thrown away. The next newline ends that
    // state, and the line after it is read normally.
    bool overlong = false;
    for (;;) {
        ssize_t n = io::retry([&] { return ::recv(control.get(), chunk, sizeof chunk, 0); });
        if (n <= 0) {
            break; // the client is gone: no engine without its client
        }
        // Index of the first byte not yet consumed. For the chunk "A\nB\nC", line A leaves it at 2
        // and line B at 4, and C waits in `buffer` for the next chunk.
        size_t start = 0;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != '\n') {
                continue;
            }
            if (!overlong) {
                buffer.append(chunk + start, static_cast<size_t>(i) - start);
                handleLine(*engine, *channel, std::move(buffer));
            }
            // Needed after the move above, which leaves the string's content unspecified.
            buffer.clear();
            overlong = false;
            start = static_cast<size_t>(i) + 1;
        }
        if (!overlong) {
            buffer.append(chunk + start, static_cast<size_t>(n) - start);
            if (buffer.size() > maxLine) {
                std::fprintf(stderr, "BrambletCore: control line longer than %zu bytes skipped\n", maxLine);
                buffer.clear();
                overlong = true;
            }
        }
    }
    // _exit flushes no stdio streams and runs no destructors, so detached threads do not see their
    // objects vanish.
    std::fflush(stderr);
    ::_exit(0);
}

} // namespace nuvora::engine
