/*
 * Runs an HTTP server as one event loop plus a pool of worker threads that grows on demand. The
 * loop accepts, reads and enforces deadlines; a connection with a complete request goes through
 * submit() to a worker, which runs the handler, sends the answer and passes the connection back
 * through `returned` and the waker. A connection has one owner at a time, so its fields need no
 * lock; the two mutexes cover the hand-over queues and the pool's state. bind() must succeed
 * before serve(), and serve() must have returned before destruction.
 */
#include "service/http/http_server.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace nuvora {

namespace {

using Clock = std::chrono::steady_clock;

// Connections are counted per peer user; on Windows, where the caller is a process, per process.
using UserKey = std::pair<std::int64_t, std::uint32_t>;

// Destroying a Conn does not close its socket, so whoever drops one has to close the socket first.
struct Conn {
    net::Socket socket = net::invalidSocket;
    Caller caller;
    RequestReader reader;
    // Lies idleTime ahead while waiting for a first byte and requestTime ahead once one has
    // arrived; not checked while a worker has the connection.
    Clock::time_point deadline;
    HttpRequest request;  // the complete request while a worker has the connection
    bool close = false;   // set by the worker: end it once it is back
    bool removed = false; // no longer read by the loop (handed over or closed)
};

} // namespace

struct HttpServer::Impl {
    Impl(Handler handler, ServerLimits limits, Acceptor accept, Identifier identify)
        : handler(std::move(handler))
        , limits(limits)
        , accept(std::move(accept))
        , identify(std::move(identify)) {}

    ~Impl() {
        {
            std::lock_guard lock(poolMutex);
            poolStopping = true;
        }
        poolWake.notify_all();
        // Workers finish the queued tasks before they exit and still use `returned` and the waker,
        // so they are joined before the sockets are closed here.
        for (auto& worker : workers)
            worker.join();
        for (auto& conn : reading)
            net::closeSocket(conn->socket);
        for (auto& conn : tasks)
            net::closeSocket(conn->socket);
        for (auto& conn : returned)
            net::closeSocket(conn->socket);
        net::closeSocket(listener);
    }

    void serve();
    void acceptPending(Clock::time_point now);
    void read(Conn& conn, Clock::time_point now);
    // Acts on what the reader made of the bytes so far; true when the loop is done with `conn`.
    bool afterRead(Conn& conn, RequestReader::Result result);
    void close(Conn& conn);
    void takeReturned(Clock::time_point now);
    void submit(std::unique_ptr<Conn> conn);
    void work();

    // Called by several workers at once, so it must tolerate concurrent calls.
    const Handler handler;
    const ServerLimits limits;
    const Acceptor accept;
    const Identifier identify;
    net::Socket listener = net::invalidSocket;
    net::Waker waker;
    std::atomic<bool> stopping = false;

    // Owned by the loop thread.
    std::vector<std::unique_ptr<Conn>> reading;
    // Includes connections held by workers, since a count drops only in close().
    std::map<UserKey, int> perUser;
    Clock::time_point acceptPausedUntil{};

    // Connections that workers have answered, back to the loop.
    std::mutex returnedMutex;
    std::vector<std::unique_ptr<Conn>> returned;

    std::mutex poolMutex;
    std::condition_variable poolWake;
    std::deque<std::unique_ptr<Conn>> tasks;
    std::vector<std::thread> workers;
    int idleWorkers = 0;
    bool poolStopping = false;
};

void HttpServer::Impl::serve() {
    std::vector<net::PollEntry> entries;
    while (!stopping) {
        auto now = Clock::now();
        for (auto& conn : reading) {
            if (now >= conn->deadline) {
                // A connection that sent nothing is closed without an answer. For the 408, `now`
                // as send deadline keeps the loop from waiting for the peer.
                if (conn->reader.midRequest())
                    net::sendAll(conn->socket, serializeResponse(errorResponse(408), true), now);
                close(*conn);
            }
        }
        std::erase_if(reading, [](const auto& conn) { return conn->removed; });

        const bool acceptPaused = now < acceptPausedUntil;
        entries.clear();
        entries.push_back({waker.socket()});
        if (!acceptPaused)
            entries.push_back({listener});
        auto wakeAt = Clock::time_point::max();
        if (acceptPaused)
            wakeAt = acceptPausedUntil;
        // These entries follow the order of `reading`, which must hold until the polled ones are
        // handled: nothing may be erased from it in between.
        for (const auto& conn : reading) {
            entries.push_back({conn->socket});
            wakeAt = std::min(wakeAt, conn->deadline);
        }
        int timeoutMs = -1;
        // Rounded up, so that the wait does not end just before the deadline and spin: 0.3 ms left
        // becomes 1 ms, not 0.
        if (wakeAt != Clock::time_point::max())
            timeoutMs = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(std::max(wakeAt - now, Clock::duration::zero()))
                    .count());
        if (!net::pollReadable(entries, timeoutMs)) {
            // Out of memory for the wait, say: try again shortly rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (stopping)
            break;
        now = Clock::now();
        std::size_t index = 0;
        // Drained before takeReturned(): a worker that returns a connection after the swap then
        // leaves a fresh wake for the next poll, where the other order could swallow it.
        if (entries[index++].readable) {
            waker.drain();
        }
        takeReturned(now);
        if (!acceptPaused && entries[index++].readable)
            acceptPending(now);
        // Connections accepted or taken back just now are after the polled ones and not yet polled.
        const std::size_t polled = entries.size() - index;
        for (std::size_t i = 0; i < polled; ++i) {
            if (entries[index + i].readable && !reading[i]->removed)
                read(*reading[i], now);
        }
        // Must happen before the next deadline pass: the placeholder from afterRead() has its
        // deadline at the clock's epoch and would be taken for an expired connection.
        std::erase_if(reading, [](const auto& conn) { return conn->removed; });
    }
}

void HttpServer::Impl::acceptPending(Clock::time_point now) {
    // A bounded batch, so reading the open connections goes on under a flood of new ones.
    for (int i = 0; i < 64; ++i) {
        net::Accepted accepted = accept(listener);
        // Either kind of failure ends the batch. Running out of descriptors would leave the
        // listener readable and spin the loop, hence the pause of a second.
        if (accepted.socket == net::invalidSocket) {
            if (net::classifyAcceptError(accepted.error) == net::AcceptFailure::pause)
                acceptPausedUntil = now + std::chrono::seconds(1);
            return;
        }
        const std::optional<Caller> caller = identify(accepted.connection);
        if (!caller) {
            net::closeSocket(accepted.socket);
            continue;
        }
        // With the default limit of 4, a fifth connection under the same key finds a count of 4
        // and is closed without raising it.
        int& count = perUser[{caller->uid, caller->processId}];
        if (count >= limits.connectionsPerUser) {
            net::closeSocket(accepted.socket);
            continue;
        }
        ++count;
        auto conn = std::make_unique<Conn>();
        conn->socket = accepted.socket;
        conn->caller = *caller;
        conn->reader = RequestReader(limits.reader);
        conn->deadline = now + limits.idleTime;
        reading.push_back(std::move(conn));
    }
}

void HttpServer::Impl::read(Conn& conn, Clock::time_point now) {
    char buffer[16 * 1024];
    // A few reads per wake, so one fast sender cannot hold the loop.
    for (int i = 0; i < 4; ++i) {
        const long n = net::receiveSome(conn.socket, buffer, sizeof buffer);
        if (n == -1)
            return;
        if (n <= 0) {
            close(conn);
            return;
        }
        // Compared before and after feed(), so that the request deadline starts with the first
        // byte and later bytes do not push it back.
        const bool started = conn.reader.midRequest();
        const auto result = conn.reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (!started && conn.reader.midRequest())
            conn.deadline = now + limits.requestTime;
        if (afterRead(conn, result))
            return;
    }
}

bool HttpServer::Impl::afterRead(Conn& conn, RequestReader::Result result) {
    switch (result) {
    case RequestReader::Result::incomplete:
        if (conn.reader.takeContinueRequest())
            net::sendAll(conn.socket, "HTTP/1.1 100 Continue\r\n\r\n", Clock::now());
        return false;
    case RequestReader::Result::failed:
        // One attempt that never waits: a peer that does not read gets nothing.
        net::sendAll(conn.socket, serializeResponse(errorResponse(conn.reader.failureStatus()), true),
                     Clock::now());
        close(conn);
        return true;
    case RequestReader::Result::complete:
        break;
    }
    conn.request = conn.reader.take();
    conn.removed = true;
    auto it =
        std::find_if(reading.begin(), reading.end(), [&](const auto& held) { return held.get() == &conn; });
    // The slot is refilled rather than erased, because serve() goes on indexing `reading` by poll
    // position and reads `removed` through the pointer.
    std::unique_ptr<Conn> owned = std::move(*it);
    // The emptied slot is dropped by the loop's erase; mark it so.
    *it = std::make_unique<Conn>();
    (*it)->removed = true;
    // From here a worker may already be using the connection, so neither this method nor its
    // callers may touch `conn` again.
    submit(std::move(owned));
    return true;
}

// Must run once per connection: a second call could lower the user's count again and let in more
// than the limit.
void HttpServer::Impl::close(Conn& conn) {
    net::closeSocket(conn.socket);
    conn.socket = net::invalidSocket;
    conn.removed = true;
    const UserKey key{conn.caller.uid, conn.caller.processId};
    if (auto it = perUser.find(key); it != perUser.end() && --it->second <= 0)
        perUser.erase(it);
}

void HttpServer::Impl::takeReturned(Clock::time_point now) {
    std::vector<std::unique_ptr<Conn>> back;
    {
        std::lock_guard lock(returnedMutex);
        back.swap(returned);
    }
    for (auto& conn : back) {
        conn->removed = false;
        if (conn->close) {
            close(*conn);
            continue;
        }
        conn->deadline = now + limits.idleTime;
        reading.push_back(std::move(conn));
        Conn& held = *reading.back();
        // Bytes that followed the answered request start the next one.
        if (held.reader.midRequest()) {
            held.deadline = now + limits.requestTime;
            afterRead(held, held.reader.resume());
        }
    }
}

void HttpServer::Impl::submit(std::unique_ptr<Conn> conn) {
    std::lock_guard lock(poolMutex);
    tasks.push_back(std::move(conn));
    // A notified worker counts as idle until it wakes, so the queue length is compared: with 1
    // idle, one queued task starts no thread, but a second one queued before the wake gives 2 > 1
    // and does.
    if (static_cast<int>(tasks.size()) > idleWorkers && static_cast<int>(workers.size()) < limits.maxWorkers)
        workers.emplace_back([this] { work(); });
    poolWake.notify_one();
}

void HttpServer::Impl::work() {
    for (;;) {
        std::unique_ptr<Conn> conn;
        {
            std::unique_lock lock(poolMutex);
            ++idleWorkers;
            poolWake.wait(lock, [&] { return poolStopping || !tasks.empty(); });
            --idleWorkers;
            // An empty queue here means the pool is stopping; while tasks are left, the worker
            // goes on until they are done.
            if (tasks.empty())
                return;
            conn = std::move(tasks.front());
            tasks.pop_front();
        }
        const HttpResponse response = handler(conn->request, conn->caller);
        const bool close = response.close || !conn->request.keepAlive || stopping;
        const bool sent =
            net::sendAll(conn->socket, serializeResponse(response, close), Clock::now() + limits.idleTime);
        conn->request = {};
        conn->close = close || !sent;
        {
            std::lock_guard lock(returnedMutex);
            returned.push_back(std::move(conn));
        }
        // Comes after the push, so that the woken loop finds the connection in `returned`.
        waker.wake();
    }
}

HttpServer::HttpServer(Handler handler, ServerLimits limits, Acceptor accept, Identifier identify)
    : _impl(std::make_unique<Impl>(std::move(handler), limits, std::move(accept), std::move(identify))) {}

HttpServer::~HttpServer() = default;

bool HttpServer::bind(const std::string& host, int port, std::string& error) {
    int code = 0;
    if (!net::initialize() || !_impl->waker.valid()) {
        error = "the server cannot start its event loop";
        return false;
    }
    _impl->listener = net::openListener(host, port, _port, code);
    if (_impl->listener == net::invalidSocket) {
        error = "the listening socket cannot be opened: " + osErrorText(code);
        return false;
    }
    return true;
}

void HttpServer::serve() {
    _impl->serve();
}

void HttpServer::stop() {
    // The flag comes first, as the woken loop tests it right after the poll. A wake sent before
    // the loop starts to poll stays pending and ends that poll at once.
    _impl->stopping = true;
    _impl->waker.wake();
}

} // namespace nuvora
