/*
 * Plays the account backend from memory for local tests: login, profiles, nodes, orders, coins and
 * a few web pages. Requests enter through handle, which under one mutex applies the host's fault,
 * passes /api/ paths to route and others to web, and records the request. In route the signature
 * comes first, then scripted answers, open endpoints and those that need a session. The control
 * methods at the end take the same mutex to read or change that state. Helpers such as session,
 * userById and grant take no lock and rely on their caller holding it.
 */
#include "core/account_service.h"

#include "core/crypto.h"
#include "core/seed.h"
#include "core/signature.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <strings.h>

namespace nuvora::sandbox {

namespace {

// Limits on what handle keeps: beyond 2000 records the oldest go, and a stored body is cut at
// 65536 bytes while bodySize still gives the full length.
constexpr std::size_t maxRecords = 2000;
constexpr std::size_t maxRecordedBody = 64 * 1024;
constexpr int64_t gib = 1073741824;

const std::set<std::string> tokenPaths{"v1/auth/devlogin", "v1/auth/login", "v1/auth/login/code",
                                       "v1/auth/register"};

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Formats seconds since 1970 as UTC with a fixed .000 for the milliseconds: 0 gives
// 1970-01-01T00:00:00.000Z. With a four-digit year that is 24 characters and the NUL, which fits
// the buffer.
std::string isoTime(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return text;
}

std::string isoNow() {
    return isoTime(nowMs() / 1000);
}

// Invalid UTF-8 is written as U+FFFD, where the library's default would throw. Request bytes can
// reach an answer, for example in the 404 message that repeats the path.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A missing key and a value that is not text both read as empty, so handlers refuse either with a
// single test.
std::string text(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// "/api/v1/nodes/7/clash" with prefix "v1/nodes/" and suffix "/clash" gives 7.
std::optional<int64_t> idBetween(const std::string& path, const std::string& prefix,
                                 const std::string& suffix) {
    // The length test keeps prefix and suffix from sharing characters. "v1/nodes/clash" starts
    // with "v1/nodes/" and ends with "/clash", but has 14 characters where 16 are needed; without
    // the test the length passed to substr would wrap around.
    if (!startsWith(path, prefix) || path.size() < prefix.size() + suffix.size() + 1 ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::string digits = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // At most 15 digits, so the largest number is 999999999999999 and stoll cannot overflow. A
    // sign or a blank is refused as well.
    if (digits.empty() || digits.size() > 15 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoll(digits);
}

// Inside YAML double quotes a quote or backslash needs a backslash before it, so a"b is written as
// "a\"b".
std::string yamlQuote(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\"";
}

std::string html(const std::string& title, const std::string& body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
           "</title></head><body><h1>" + title + "</h1><p>" + body + "</p></body></html>";
}

// For answers outside the JSON envelope: the pages of web and the Http500 fault.
Answer htmlAnswer(int status, const std::string& title, const std::string& body) {
    Answer answer;
    answer.status = status;
    answer.contentType = "text/html; charset=utf-8";
    answer.body = html(title, body);
    return answer;
}

} // namespace

// Orders text without regard to case, so a map that uses it finds "Deviceid" when the client sent
// "deviceid", and keys that differ only in case are one entry.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Reads back the names that hostFaultName writes. Unknown text gives nullopt, not None, so a
// caller can tell a misspelt name from a wish to clear the fault.
std::optional<HostFault> parseHostFault(const std::string& name) {
    if (name == "none") {
        return HostFault::None;
    }
    if (name == "down") {
        return HostFault::Down;
    }
    if (name == "hanging") {
        return HostFault::Hanging;
    }
    if (name == "http500") {
        return HostFault::Http500;
    }
    if (name == "envelope500") {
        return HostFault::Envelope500;
    }
    return std::nullopt;
}

// A new fault needs its name here and in parseHostFault, and a branch in handle; without that
// branch a host with the fault would answer normally.
std::string hostFaultName(HostFault fault) {
    switch (fault) {
    case HostFault::None:
        return "none";
    case HostFault::Down:
        return "down";
    case HostFault::Hanging:
        return "hanging";
    case HostFault::Http500:
        return "http500";
    case HostFault::Envelope500:
        return "envelope500";
    }
    return "none";
}

// route and the node helpers look the documents up by these literal names, so a name changed here
// has to change there as well.
const std::vector<std::string>& AccountService::seedNames() {
    static const std::vector<std::string> names{"conf",           "update",        "announcements",
                                                "navigation",     "notifications", "packages",
                                                "paymentMethods", "nodes",         "freeNode"};
    return names;
}

AccountService::AccountService(ServiceSecrets secrets, std::string webBase,
                               std::vector<ProxyEndpoint> proxies)
    : _secrets(std::move(secrets))
    , _webBase(std::move(webBase))
    , _proxies(std::move(proxies)) {
    // AES-128 takes a key of 16 bytes. Checking here makes a wrong key fail at construction and
    // not at the first encrypted answer.
    if (_secrets.responseKey.size() != 16) {
        throw std::invalid_argument("the response key must be 16 characters");
    }
    SeedContext context{_webBase};
    // A type other than "http" sets the SOCKS port, and of several proxies of one kind the last
    // wins. The ports must be known before buildSeed runs, since it gets them through the context.
    for (const auto& proxy : _proxies) {
        (proxy.type == "http" ? context.httpPort : context.socksPort) = proxy.port;
    }
    SeedData data = buildSeed(context);
    _seeds = std::move(data.documents);
    _nodeKinds = std::move(data.nodeKinds);
    for (const auto& account : data.accounts) {
        User user;
        user.id = account.id;
        user.username = account.username;
        user.nickname = account.nickname;
        user.email = account.email;
        user.countryCode = account.countryCode;
        user.phone = account.phone;
        user.password = account.password;
        user.level = account.level;
        user.coins = account.coins;
        user.packageBandwidth = account.packageBandwidth;
        user.usedBandwidth = account.usedBandwidth;
        user.levelRestDate = account.levelRestDate;
        user.bandwidthRestDate = account.bandwidthRestDate;
        _users.emplace(user.id, user);
        // The user has to be in the map by now, because the log is written to the stored copy and
        // not to the local one. addCoinLog inserts at the front, so the last seed entry becomes
        // the first in the log.
        for (const auto& entry : account.coinLog) {
            addCoinLog(_users[user.id], entry.amount, entry.type, entry.remark);
        }
        // Past orders draw ids from the same counter as later ones and go to the back of the list
        // in seed order. The history reads from the back, so newer orders come before them.
        for (const auto& past : account.orders) {
            Order order;
            order.id = _nextOrderId++;
            order.orderNo = past.orderNo;
            order.userId = user.id;
            order.packageId = past.packageId;
            order.packageName = past.packageName;
            order.amount = past.amount;
            order.status = past.status;
            order.createdAt = past.createdAt;
            order.paidAt = past.paidAt;
            _orders.push_back(order);
        }
    }
}

// ---- listener side -------------------------------------------------------------------------------------

Answer AccountService::handle(const Incoming& request) {
    // The lock is held for the whole request, so a control method cannot see or make a change
    // halfway through it. An exception, such as one from a replaced seed of the wrong shape,
    // becomes a 500 answer, and that request gets no record.
    try {
        Lock lock(_mutex);
        Json record;
        // Counts on from the last stored record, so dropping old ones does not disturb the
        // numbers. After clearRequests the list is empty and counting starts at 1 again.
        record["seq"] =
            static_cast<int64_t>(_requests.empty() ? 1 : _requests.back()["seq"].get<int64_t>() + 1);
        record["time"] = isoNow();
        record["host"] = request.host;
        record["method"] = request.method;
        record["path"] = request.path;
        Json query = Json::object();
        for (const auto& [key, value] : request.query) {
            query[key] = value;
        }
        record["query"] = query;
        Json headers = Json::object();
        for (const auto& [key, value] : request.headers) {
            headers[key] = value;
        }
        record["headers"] = headers;
        record["body"] = request.body.substr(0, maxRecordedBody);
        record["bodySize"] = request.body.size();
        record["multipart"] = request.multipart;
        Json parts = Json::array();
        for (const auto& part : request.parts) {
            // Only parts without a file name show their content, up to 256 bytes; for a file the
            // size has to do.
            parts.push_back({{"name", part.name},
                             {"filename", part.filename},
                             {"contentType", part.contentType},
                             {"size", part.content.size()},
                             {"value", part.filename.empty() ? part.content.substr(0, 256) : std::string{}}});
        }
        record["parts"] = parts;
        // Both stay null when route is not reached, and tokenValid also when a bad signature ends
        // the request. Null therefore means not checked, while false means checked and found
        // wrong.
        record["signature"] = nullptr;
        record["tokenValid"] = nullptr;

        Answer answer;
        const HostFault fault = _faults[static_cast<std::size_t>(request.host)];
        // A fault is applied before routing, so the request is recorded but changes no account,
        // and it uses up no scripted answer or code.
        if (fault == HostFault::Hanging) {
            answer.hang = true;
        } else if (fault == HostFault::Http500) {
            answer = htmlAnswer(500, "Internal Server Error", "host fault");
        } else if (fault == HostFault::Envelope500) {
            answer = fail(500, "服务器内部错误");
        } else if (startsWith(request.path, "/api/")) {
            // The five characters of "/api/" are cut off, so route compares "/api/v1/conf" as
            // "v1/conf".
            answer = route(request, request.path.substr(5), record, lock);
        } else {
            answer = web(request, request.path);
        }
        record["answer"] = {{"status", answer.status}, {"hang", answer.hang}};
        // Stored before the answer goes back to the caller, so a request left hanging can already
        // be seen through requests.
        _requests.push_back(std::move(record));
        while (_requests.size() > maxRecords) {
            _requests.pop_front();
        }
        return answer;
    } catch (const std::exception& error) {
        Answer answer;
        answer.status = 500;
        answer.body = dump(Json{{"code", 500}, {"message", std::string("sandbox error: ") + error.what()}});
        return answer;
    }
}

// Blocks while the host's fault is Hanging, for at most limitMs. The wait gives up the mutex while
// it sleeps, which lets setFault change the fault and wake it. The condition is tested again after
// a wake-up, so a change to another host does not end the wait.
void AccountService::waitWhileHanging(int host, int limitMs) {
    Lock lock(_mutex);
    _changed.wait_for(lock, std::chrono::milliseconds(limitMs), [&] {
        return _stopping || _faults[static_cast<std::size_t>(host)] != HostFault::Hanging;
    });
}

// A delay that stop can cut short; an ordinary sleep would hold up the shutdown for the rest of
// the time. A wake-up from setFault finds _stopping still false and the wait goes on.
void AccountService::pause(int ms) {
    Lock lock(_mutex);
    _changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return _stopping; });
}

void AccountService::stop() {
    {
        // Set under the mutex because a waiter holds it from testing its condition until it
        // sleeps. Without the lock the notification could fall in between and be lost.
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _changed.notify_all();
}

Answer AccountService::route(const Incoming& request, const std::string& path, Json& record, Lock&) {
    // Signature and clock first: a request that fails them reaches nothing else.
    SignedRequest signedRequest;
    // A header that was not sent reads as empty, which leaves the verdict to verifySignature.
    auto header = [&](const char* name) {
        auto it = request.headers.find(name);
        return it == request.headers.end() ? std::string{} : it->second;
    };
    signedRequest.timestamp = header("Timestamp");
    signedRequest.deviceId = header("Deviceid");
    signedRequest.sign = header("Sign");
    signedRequest.body = request.body;
    signedRequest.multipart = request.multipart;
    const SignatureCheck check =
        verifySignature(signedRequest, _secrets.salt, nowMs() / 1000, _settings.timestampWindowSeconds);
    // Recorded whether or not signatures are enforced, so a test can still see a wrong one that
    // was let through.
    record["signature"] = {{"valid", check.valid}, {"error", check.error}};
    if (!check.valid && _settings.enforceSignature) {
        // Two codes, so a client can tell a clock that is off (1002) from a wrong signature
        // (1001).
        return check.timestampRejected ? fail(1002, "请求时间无效") : fail(1001, "签名校验失败");
    }
    const std::string token = header("token");
    {
        // Only notes whether the token is known. Open endpoints work without one, and session
        // looks it up again for the others.
        auto it = _sessions.find(token);
        record["tokenValid"] = !token.empty() && it != _sessions.end();
    }

    // The first fitting entry wins, in the order they were added; an empty method or path and a
    // negative host fit everything. This comes before the body is parsed and the session checked,
    // so a script can answer for a path that has no handler.
    for (auto it = _scripted.begin(); it != _scripted.end(); ++it) {
        if ((!it->method.empty() && it->method != request.method) ||
            (!it->path.empty() && it->path != path) || (it->host >= 0 && it->host != request.host)) {
            continue;
        }
        // Copied because erase destroys the entry it came from. A count of 2 goes to 1, then to 0,
        // and the entry is removed with its second use; -1 is not positive and so is never counted
        // down.
        const Json answer = it->answer;
        if (it->remaining > 0 && --it->remaining == 0) {
            _scripted.erase(it);
        }
        record["scripted"] = true;
        return scripted(answer);
    }

    Json body = Json::object();
    if ((request.method == "POST" || request.method == "PUT") && !request.multipart &&
        !request.body.empty()) {
        // With exceptions turned off, text that does not parse comes back as discarded. An empty
        // body, a multipart one and other methods keep the empty object, so handlers can look up
        // fields without asking first.
        body = Json::parse(request.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            return fail(400, "请求体不是 JSON 对象");
        }
    }
    const std::string method = request.method;
    auto is = [&](const char* m, const char* p) { return method == m && path == p; };

    // Open endpoints.
    if (is("GET", "v1/ts")) {
        // The offset shifts this answer only; the signature check above uses the real clock. A
        // test can so give a client a wrong idea of the time.
        return ok(Json{{"timestamp", nowMs() + _settings.clockOffsetMs}});
    }
    if (is("POST", "v1/auth/devlogin")) {
        const std::string deviceId = signedRequest.deviceId;
        // The device is needed first because its id names a new user: device 3 gives "device-3".
        Device& device = deviceFor(deviceId);
        User* user = nullptr;
        // There is one anonymous user for a device id. A repeated login finds it again, so
        // favourites and read marks outlive the old token.
        for (auto& [id, candidate] : _users) {
            if (candidate.isAnonymous && candidate.anonymousDeviceId == deviceId) {
                user = &candidate;
            }
        }
        if (!user) {
            User fresh;
            fresh.id = _nextUserId++;
            fresh.username = "device-" + std::to_string(device.id);
            fresh.nickname = "访客" + std::to_string(device.id);
            fresh.isAnonymous = true;
            fresh.anonymousDeviceId = deviceId;
            user = &_users.emplace(fresh.id, fresh).first->second;
        }
        return ok(
            Json{{"token", issueToken(user->id, deviceId)}, {"userId", user->id}, {"isAnonymous", true}});
    }
    if (is("POST", "v1/auth/login") || is("POST", "v1/auth/login/code")) {
        std::string target;
        User* user = findAccount(body, target);
        // findAccount fills target even when no account matches, so it is empty only when the body
        // names neither an email nor a phone.
        if (target.empty()) {
            return fail(400, "缺少账号");
        }
        if (path == "v1/auth/login") {
            // An unknown account and a wrong password give the same answer.
            if (!user || !constantTimeEquals(user->password, text(body, "password"))) {
                return fail(2001, "账号或密码错误");
            }
        } else if (!takeCode("login", target, text(body, "code"))) {
            return fail(2002, "验证码错误");
        } else if (!user) {
            // Tested after takeCode, so only a client with a valid code learns that the account is
            // missing, and the code is used up by then.
            return fail(2004, "账号不存在");
        }
        return ok(Json{{"token", issueToken(user->id, signedRequest.deviceId)}, {"userId", user->id}});
    }
    if (is("POST", "v1/auth/register")) {
        std::string target;
        User* existing = findAccount(body, target);
        if (target.empty() || text(body, "password").empty()) {
            return fail(400, "缺少账号或密码");
        }
        // Comes before takeCode, so a refused registration does not use up the code.
        if (existing) {
            return fail(2003, "账号已存在");
        }
        if (!takeCode("register", target, text(body, "code"))) {
            return fail(2002, "验证码错误");
        }
        User fresh;
        fresh.id = _nextUserId++;
        fresh.email = text(body, "email");
        // Follows the order of findAccount, where an email beats a phone. If both are sent, only
        // the email is stored, and later logins have to use it.
        fresh.countryCode = fresh.email.empty() ? text(body, "countryCode") : std::string{};
        fresh.phone = fresh.email.empty() ? text(body, "phone") : std::string{};
        fresh.username = fresh.email.empty() ? fresh.phone : fresh.email;
        fresh.nickname = fresh.username;
        fresh.password = text(body, "password");
        _users.emplace(fresh.id, fresh);
        return ok(Json{{"token", issueToken(fresh.id, signedRequest.deviceId)}, {"userId", fresh.id}});
    }
    if (is("POST", "v1/auth/code/send")) {
        std::string target;
        // Called for target alone. The account may be missing, since a code for "register" is
        // asked for before there is one.
        findAccount(body, target);
        const std::string scene = text(body, "scene");
        static const std::set<std::string> scenes{"login", "register", "reset_password", "delete_account"};
        if (target.empty() || !scenes.count(scene)) {
            return fail(400, "缺少场景或账号");
        }
        // Nothing is sent out: the code waits here until takeCode removes it, and codes shows it
        // meanwhile. The answer to the client does not contain it.
        _codes.push_back(Code{scene, target, randomDigits(6), isoNow()});
        return ok(Json{{"ok", true}});
    }
    if (is("POST", "v1/auth/password/reset")) {
        std::string target;
        User* user = findAccount(body, target);
        if (!user) {
            return fail(2004, "账号不存在");
        }
        // The empty password is tested first, so that mistake leaves the code unused.
        if (text(body, "password").empty() || !takeCode("reset_password", target, text(body, "code"))) {
            return fail(2002, "验证码错误");
        }
        user->password = text(body, "password");
        return ok(Json{{"ok", true}});
    }
    if (is("GET", "v1/conf")) {
        return ok(_seeds["conf"]);
    }
    if (is("GET", "v1/check-update")) {
        return ok(_seeds["update"]);
    }
    if (is("GET", "v1/announcements")) {
        return ok(_seeds["announcements"]);
    }
    if (is("GET", "v1/navigation")) {
        return ok(_seeds["navigation"]);
    }
    if (is("GET", "v2/packages")) {
        return ok(_seeds["packages"]);
    }
    if (is("GET", "v1/pay/methods")) {
        return ok(_seeds["paymentMethods"]);
    }

    // Everything below needs a session.
    Session* current = session(request);
    // Both pointers lead into the service's own maps, so handlers change the stored user directly.
    // Logout and account deletion erase what they point to and must not use them afterwards.
    User* user = current ? userById(current->userId) : nullptr;
    // Without a session a path that has no handler also ends here, so the 404 at the end of route
    // is seen only by clients that are logged in.
    if (!current || !user) {
        return fail(61, "登录已过期");
    }
    Device& device = deviceFor(current->deviceId);
    const bool account = !user->isAnonymous;

    if (is("POST", "v1/auth/logout")) {
        _sessions.erase(token);
        return ok(Json{{"ok", true}});
    }
    if (is("GET", "v1/profile")) {
        return ok(profileJson(*user, device));
    }
    if (is("GET", "v1/notifications")) {
        Json list = Json::array();
        // Each item is a copy; the read marks belong to one user and must not get into the seed
        // that all users share.
        for (Json item : _seeds["notifications"].value("list", Json::array())) {
            if (item.is_object()) {
                const int64_t id = item.value("notificationId", int64_t{0});
                // Either id counts, because the read endpoint below stores whichever of the two
                // the client used.
                const bool read =
                    user->readNotices.count(id) || user->readNotices.count(item.value("id", int64_t{0}));
                item["isRead"] = read ? 1 : 0;
                // Only the ids of read notices are kept, so this is the time of the answer.
                item["readAt"] = read ? isoNow() : std::string{};
            }
            list.push_back(item);
        }
        return ok(Json{{"list", list}});
    }
    if (is("GET", "v1/notifications/unread-count")) {
        int64_t count = 0;
        for (const Json& item : _seeds["notifications"].value("list", Json::array())) {
            // The same test as in the list above, turned round. If one changes, the other must
            // follow, or the count and the list disagree.
            if (item.is_object() && !user->readNotices.count(item.value("notificationId", int64_t{0})) &&
                !user->readNotices.count(item.value("id", int64_t{0}))) {
                ++count;
            }
        }
        return ok(Json{{"count", count}});
    }
    if (auto id = idBetween(path, "v1/notifications/", "/read"); id && method == "POST") {
        for (const Json& item : _seeds["notifications"].value("list", Json::array())) {
            if (item.is_object() &&
                (item.value("notificationId", int64_t{0}) == *id || item.value("id", int64_t{0}) == *id)) {
                user->readNotices.insert(*id);
                return ok(Json{{"ok", true}});
            }
        }
        return fail(404, "通知不存在");
    }
    if (is("GET", "v1/nodes")) {
        std::string favs;
        if (auto it = request.query.find("favs"); it != request.query.end()) {
            favs = it->second;
        }
        return ok(nodeTree(favs == "1", *user));
    }
    if (is("GET", "v1/nodes/0")) {
        return ok(_seeds["freeNode"]);
    }
    if (auto id = idBetween(path, "v1/nodes/", "/clash"); id && method == "GET") {
        // findNode takes 0 for the free node, so "v1/nodes/0/clash" works like any other id.
        auto node = findNode(*id);
        if (!node) {
            return fail(404, "节点不存在");
        }
        // A node of level 1 is closed to a user of level 0 and opens after a paid membership
        // order, because grant raises the level to at least 1.
        if (node->value("level", int64_t{0}) > user->level) {
            return fail(403, "该节点仅限会员使用");
        }
        return ok(Json{{"content", clashProfile(*node)}});
    }
    if (is("PUT", "v1/nodes/favs")) {
        auto ids = body.find("nodeIds");
        if (ids == body.end() || !ids->is_array()) {
            return fail(400, "nodeIds 必须是列表");
        }
        // Collected apart from the user, so a bad item returns with the old favourites untouched.
        // The new set replaces the old one as a whole: duplicates merge, and an empty list clears
        // it.
        std::set<int64_t> favourites;
        for (const Json& id : *ids) {
            if (!id.is_number_integer()) {
                return fail(400, "nodeIds 必须是整数");
            }
            favourites.insert(id.get<int64_t>());
        }
        user->favourites = favourites;
        return ok(Json{{"success", true}});
    }
    if (is("GET", "v2/coins/logs")) {
        return ok(Json{{"coins", user->coins}, {"list", user->coinLog}});
    }
    if (is("GET", "v1/pay/orders")) {
        int64_t page = 1;
        int64_t pageSize = 20;
        if (auto it = request.query.find("page"); it != request.query.end()) {
            // atoll gives 0 for text that is no number, which becomes page 1. A pageSize like that
            // becomes 1, while a missing one keeps the default of 20.
            page = std::max<int64_t>(1, std::atoll(it->second.c_str()));
        }
        if (auto it = request.query.find("pageSize"); it != request.query.end()) {
            pageSize = std::clamp<int64_t>(std::atoll(it->second.c_str()), 1, 100);
        }
        std::vector<const Order*> mine;
        // Orders are appended as they are made, so walking from the back gives the newest first.
        // The pointers hold because nothing is added while the lock is held.
        for (auto it = _orders.rbegin(); it != _orders.rend(); ++it) {
            if (it->userId == user->id) {
                mine.push_back(&*it);
            }
        }
        Json list = Json::array();
        // Page 3 of size 20 starts at index 40. A page past the end gives an empty list with the
        // total still correct.
        for (std::size_t i = static_cast<std::size_t>((page - 1) * pageSize);
             i < mine.size() && list.size() < static_cast<std::size_t>(pageSize); ++i) {
            list.push_back(orderHistoryJson(*mine[i]));
        }
        return ok(Json{{"total", mine.size()}, {"list", list}});
    }
    if (startsWith(path, "v1/pay/order/") && method == "GET") {
        const std::string orderNo = path.substr(13);
        for (const Order& order : _orders) {
            // An order of another user is skipped, so it gets the same 404 as a number that does
            // not exist.
            if (order.orderNo == orderNo && order.userId == user->id) {
                return ok(Json{{"data", orderJson(order)}});
            }
        }
        return fail(404, "订单不存在");
    }
    if (is("POST", "v1/invite/bind")) {
        const std::string code = text(body, "inviteCode");
        // A device binds once. This is tested before the code itself, so a bound device gets 2006
        // even for an invalid code.
        if (!device.bindInviteCode.empty()) {
            return fail(2006, "已绑定邀请码");
        }
        for (auto& [key, other] : _devices) {
            // A device cannot invite itself, and an empty code matches nothing.
            if (other.selfInviteCode == code && !code.empty() && key != device.deviceId) {
                device.bindInviteCode = code;
                ++other.inviteCount;
                return ok(Json{{"success", true}});
            }
        }
        return fail(2005, "邀请码无效");
    }
    if (is("POST", "v1/logs/upload")) {
        const Incoming::Part* file = nullptr;
        std::string logType;
        for (const auto& part : request.parts) {
            if (part.name == "file") {
                file = &part;
            } else if (part.name == "logType") {
                logType = part.content;
            }
        }
        if (!file) {
            return fail(400, "缺少文件");
        }
        // The content is not kept; its size and SHA-1 are enough to compare an upload with its
        // source. With several parts named "file" the last one counts.
        _uploads.push_back({{"userId", user->id},
                            {"filename", file->filename},
                            {"size", file->content.size()},
                            {"logType", logType},
                            {"sha1", sha1Hex(file->content)},
                            {"time", isoNow()}});
        return ok(Json{{"ok", true}});
    }

    // Real accounts only.
    static const std::set<std::string> accountOnly{"v1/user/profile", "v1/user/avatar", "v2/orders",
                                                   "v2/emergency", "v1/auth/delete"};
    // Goes by the path alone, whatever the method. Anonymous users have already had their chance
    // at the endpoints above, such as nodes and the order history.
    if (accountOnly.count(path) && !account) {
        return fail(-1001, "未登录");
    }
    if (is("PUT", "v1/user/profile")) {
        if (body.contains("nickname")) {
            if (!body["nickname"].is_string()) {
                return fail(400, "nickname 必须是文本");
            }
            user->nickname = body["nickname"].get<std::string>();
        }
        if (body.contains("avatar")) {
            if (!body["avatar"].is_string()) {
                return fail(400, "avatar 必须是文本");
            }
            user->avatar = body["avatar"].get<std::string>();
        }
        return ok(Json{{"ok", true}});
    }
    if (is("POST", "v1/user/avatar")) {
        for (const auto& part : request.parts) {
            if (part.name == "file" && !part.content.empty()) {
                std::string extension = ".png";
                // The dot counts towards the six characters: ".jpeg" has five and is kept. A
                // longer ending or a name without a dot gets ".png".
                if (auto dot = part.filename.rfind('.');
                    dot != std::string::npos && part.filename.size() - dot <= 6) {
                    extension = part.filename.substr(dot);
                }
                // The random part gives each upload an address of its own, so an earlier picture
                // is not replaced under the same name. web finds the bytes in _avatars by this
                // name.
                const std::string name = std::to_string(user->id) + "-" + randomHex(8) + extension;
                _avatars[name] = part.content;
                user->avatar = "avatars/" + name;
                return ok(Json{{"ok", true}, {"url", user->avatar}});
            }
        }
        return fail(400, "缺少文件");
    }
    if (is("POST", "v2/orders") || is("POST", "v2/emergency")) {
        const bool emergency = path == "v2/emergency";
        const Json& catalogue = _seeds["packages"];
        Order order;
        // Number and id are taken before the input is checked, so a refused order leaves a gap in
        // the ids.
        order.id = _nextOrderId++;
        order.orderNo = "SB" + std::to_string(nowMs()) + randomDigits(4);
        order.userId = user->id;
        order.createdAt = isoNow();
        double price = 0;
        if (emergency) {
            const int64_t quantity = body.value("quantity", int64_t{0});
            if (quantity < 1) {
                return fail(400, "数量无效");
            }
            // grant tells the kinds of order apart by quantity and months, so each branch fills in
            // only its own.
            order.quantity = quantity;
            order.packageId = 900;
            order.packageName =
                catalogue.value("emergency", Json::object()).value("name", std::string("流量包"));
            price = catalogue.value("emergency", Json::object()).value("unitPrice", 0.0) *
                    static_cast<double>(quantity);
        } else {
            const int64_t plan = body.value("plan", int64_t{0});
            const int64_t months = body.value("duration", int64_t{0});
            // Kept alive for the pointers below.
            const Json plans = catalogue.value("plans", Json::array());
            const Json durations = catalogue.value("durations", Json::array());
            const Json* planRecord = nullptr;
            const Json* durationRecord = nullptr;
            for (const Json& candidate : plans) {
                if (candidate.value("plan", int64_t{-1}) == plan) {
                    planRecord = &candidate;
                }
            }
            for (const Json& candidate : durations) {
                if (candidate.value("months", int64_t{-1}) == months) {
                    durationRecord = &candidate;
                }
            }
            if (!planRecord || !durationRecord) {
                return fail(400, "套餐或时长无效");
            }
            // Charges paidMonths, which may differ from the months granted. With baseGold 10,
            // paidMonths 10 and rate 0.9 the price is 90, even if the duration is 12 months.
            price = planRecord->value("baseGold", 0.0) *
                    static_cast<double>(durationRecord->value("paidMonths", int64_t{0})) *
                    durationRecord->value("rate", 1.0);
            // A fixed price for exactly this plan and duration replaces the computed one; an entry
            // without a price leaves it as it is.
            for (const Json& fixed : catalogue.value("goldPrices", Json::array())) {
                if (fixed.value("plan", int64_t{-1}) == plan &&
                    fixed.value("months", int64_t{-1}) == months) {
                    price = fixed.value("price", price);
                }
            }
            order.months = months;
            // Plan 2 for 12 months gives 212.
            order.packageId = plan * 100 + months;
            order.packageName =
                planRecord->value("name", std::string("套餐")) + " " + std::to_string(months) + "个月";
        }
        // Rounded to two decimals before coins are counted, so the coins cover the price that is
        // really charged.
        price = std::round(price * 100) / 100;
        if (!emergency && body.value("useCoins", false)) {
            const double rate = _seeds["conf"]
                                    .value("conf", Json::object())
                                    .value("member", Json::object())
                                    .value("coinExchangeRate", 0.0);
            if (rate > 0 && user->coins > 0) {
                // Coins are whole, so the need is rounded up. The small subtraction absorbs
                // floating-point noise: 500.0000000001 gives 500 coins, not 501.
                const auto needed = static_cast<int64_t>(std::ceil(price / rate - 1e-9));
                const int64_t used = std::min(user->coins, needed);
                // With price 9.99, rate 0.01 and 300 coins, 6.99 remains. Rounding up can make the
                // coins worth more than the price, and the lower bound then gives 0.
                price = std::max(0.0, std::round((price - static_cast<double>(used) * rate) * 100) / 100);
                // Subtracted before addCoinLog, which records the user's coins at that moment as
                // the balance.
                user->coins -= used;
                addCoinLog(*user, -used, "exchange", "兑换 " + order.packageName);
            }
        }
        order.amount = price;
        const std::string method = text(body, "method");
        Json payParams = Json::object();
        std::string approvalUrl;
        // Nothing is left to pay, so the order is granted at once. This must happen before
        // push_back, which stores a copy: a later change to the local order would not reach the
        // list.
        if (price <= 0) {
            grant(order);
        } else if (method == "alipay") {
            payParams["alipayOrderStr"] = "sandbox_order_no=" + order.orderNo;
        } else {
            // Any other method, even an empty one, gets the address of the page in web that marks
            // the order as paid when it is opened.
            approvalUrl = _webBase + "pay/" + order.orderNo;
        }
        _orders.push_back(order);
        return ok(Json{{"ok", true},
                       {"orderNo", order.orderNo},
                       {"approvalUrl", approvalUrl},
                       {"payParams", payParams},
                       {"amount", price}});
    }
    if (is("POST", "v1/auth/delete")) {
        // Must be put together exactly as findAccount does it, because the code was stored under
        // that text: country code "+1" and phone "555" give "+1 555".
        const std::string target = user->email.empty() ? user->countryCode + " " + user->phone : user->email;
        if (!takeCode("delete_account", target, text(body, "code"))) {
            return fail(2002, "验证码错误");
        }
        const int64_t id = user->id;
        // Ends the user's sessions on all devices. erase returns the next position, so the loop
        // never steps on from a removed entry. The user goes last; orders and devices stay.
        for (auto it = _sessions.begin(); it != _sessions.end();) {
            it = it->second.userId == id ? _sessions.erase(it) : std::next(it);
        }
        _users.erase(id);
        return ok(Json{{"ok", true}});
    }
    return fail(404, "接口不存在: " + method + " " + path);
}

// Needs neither signature nor session. The order of the tests matters: the terms and privacy pages
// come before the general ".html" page, which would otherwise answer for them.
Answer AccountService::web(const Incoming& request, const std::string& path) {
    if (request.method != "GET") {
        return htmlAnswer(405, "Method Not Allowed", "");
    }
    if (path == "/terms.html") {
        return htmlAnswer(200, "服务条款", "Nuvora 本地测试服务的服务条款。");
    }
    if (path == "/privacy.html") {
        return htmlAnswer(200, "隐私政策", "Nuvora 本地测试服务的隐私政策。");
    }
    // "/static/" and ".png" make 12 characters, so the name between them needs at least one. All
    // such paths give the same small picture.
    if (startsWith(path, "/static/") && path.size() > 12 && path.compare(path.size() - 4, 4, ".png") == 0) {
        Answer answer;
        answer.contentType = "image/png";
        answer.body = tinyPng();
        return answer;
    }
    if (startsWith(path, "/avatars/")) {
        auto it = _avatars.find(path.substr(9));
        if (it == _avatars.end()) {
            return htmlAnswer(404, "Not Found", "");
        }
        Answer answer;
        // The type of the uploaded file was not stored, so the bytes go out under the general one.
        answer.contentType = "application/octet-stream";
        answer.body = it->second;
        return answer;
    }
    // Opening the page is the payment. Loading it again shows success once more, and
    // payOrderLocked does not grant twice.
    if (startsWith(path, "/pay/")) {
        return payOrderLocked(path.substr(5)) ? htmlAnswer(200, "支付成功", "订单已支付，可以返回应用。")
                                              : htmlAnswer(404, "订单不存在", "");
    }
    if (path == "/" || (path.size() > 5 && path.compare(path.size() - 5, 5, ".html") == 0)) {
        return htmlAnswer(200, "Nuvora sandbox", path);
    }
    return htmlAnswer(404, "Not Found", "");
}

// ---- answers ---------------------------------------------------------------------------------------------

Answer AccountService::envelope(int64_t code, const std::optional<std::string>& message,
                                const std::optional<Json>& data, std::optional<bool> encrypt,
                                const std::string& corrupt) const {
    Json out;
    out["code"] = code;
    if (message) {
        out["message"] = *message;
    }
    if (data) {
        // Only objects and arrays are encrypted; a number, text or null goes out plain even when
        // encryption is asked for. The `encrypt` argument, if given, overrides the setting for
        // this one answer.
        const bool structured = data->is_object() || data->is_array();
        if (!corrupt.empty()) {
            if (corrupt == "base64") {
                // The corruptions break different stages of a client's decoding. Here the asterisk
                // and the exclamation mark are outside the base64 alphabet.
                out["data"] = "not*base64!";
            } else if (corrupt == "short") {
                out["data"] = base64Encode(randomBytes(16));
            } else if (corrupt == "padding") {
                // A whole padding block whose last byte is flipped through the block before it: never valid
                // PKCS7.
                std::string plain = dump(*data);
                // Blanks after JSON do no harm. With the length a multiple of 16, the padding
                // fills a block of its own, sixteen bytes of 0x10.
                plain.append((16 - plain.size() % 16) % 16, ' ');
                std::string sealed = aes128CbcEncrypt(_secrets.responseKey, plain);
                // The 17th byte from the end closes the block before the last. In CBC, flipping a
                // bit there flips the same bit in the last plain byte: 0x10 becomes 0x90, or 144,
                // more than a block can hold.
                sealed[sealed.size() - 17] = static_cast<char>(sealed[sealed.size() - 17] ^ 0x80);
                out["data"] = base64Encode(sealed);
            } else if (corrupt == "utf8") {
                // Decrypts correctly, but 0xFF and 0xFE cannot occur in UTF-8.
                out["data"] = base64Encode(aes128CbcEncrypt(_secrets.responseKey, "\xff\xfe\"x\""));
            } else if (corrupt == "json") {
                // Decrypts to readable text that then fails to parse as JSON.
                out["data"] = base64Encode(aes128CbcEncrypt(_secrets.responseKey, "{not json"));
            } else {
                // addScriptedAnswer refuses unknown names beforehand; during a request this would
                // turn into a 500 through handle.
                throw std::invalid_argument("unknown corruption " + corrupt);
            }
        } else if (structured && encrypt.value_or(_settings.encryptAnswers)) {
            out["data"] = base64Encode(aes128CbcEncrypt(_secrets.responseKey, dump(*data)));
        } else {
            out["data"] = *data;
        }
    }
    Answer answer;
    answer.body = dump(out);
    return answer;
}

Answer AccountService::scripted(const Json& answer) const {
    Answer out;
    // A raw body goes out as it is, and the fields that describe an envelope, from code to
    // corrupt, are ignored. Status and delay apply in both cases.
    if (answer.contains("rawBody")) {
        out.body = answer["rawBody"].get<std::string>();
        out.contentType = answer.value("contentType", out.contentType);
    } else {
        std::optional<std::string> message;
        if (answer.contains("message") && answer["message"].is_string()) {
            message = answer["message"].get<std::string>();
        }
        std::optional<Json> data;
        if (answer.contains("data")) {
            data = answer["data"];
        }
        std::optional<bool> encrypt;
        if (answer.contains("encrypt")) {
            encrypt = answer["encrypt"].get<bool>();
        }
        // A code of null differs from a missing one: null leaves the field out of the answer,
        // missing means 0. In the answer without a code the data is always plain, whatever encrypt
        // and corrupt say.
        if (answer.contains("code") && answer["code"].is_null()) {
            // An envelope without code.
            Json plain = Json::object();
            if (message) {
                plain["message"] = *message;
            }
            if (data) {
                plain["data"] = *data;
            }
            out.body = dump(plain);
        } else {
            out = envelope(answer.value("code", int64_t{0}), message, data, encrypt,
                           answer.value("corrupt", std::string{}));
        }
    }
    out.status = answer.value("status", 200);
    out.delayMs = answer.value("delayMs", 0);
    return out;
}

// ---- accounts ---------------------------------------------------------------------------------------------

AccountService::Session* AccountService::session(const Incoming& request) {
    auto header = request.headers.find("token");
    if (header == request.headers.end() || header->second.empty()) {
        return nullptr;
    }
    auto it = _sessions.find(header->second);
    return it == _sessions.end() ? nullptr : &it->second;
}

AccountService::User* AccountService::userById(int64_t id) {
    auto it = _users.find(id);
    return it == _users.end() ? nullptr : &it->second;
}

// Creates the device on first sight, with an invite code of its own, and gives the stored one
// afterwards. The reference leads into the map, so callers change the device itself.
AccountService::Device& AccountService::deviceFor(const std::string& deviceId) {
    auto it = _devices.find(deviceId);
    if (it != _devices.end()) {
        return it->second;
    }
    Device device;
    device.id = _nextDeviceId++;
    device.deviceId = deviceId;
    device.selfInviteCode = "NV" + randomDigits(6);
    return _devices.emplace(deviceId, device).first->second;
}

// Each login adds a token; earlier ones of the same user stay valid. The device is looked up just
// to make sure that it exists, since others can bind its invite code from then on.
std::string AccountService::issueToken(int64_t userId, const std::string& deviceId) {
    const std::string token = randomHex(40);
    _sessions[token] = Session{userId, deviceId};
    deviceFor(deviceId);
    return token;
}

// What clients and the control side see of a user; the password is left out on purpose of neither
// being needed there. A date that is not set becomes null.
Json AccountService::userJson(const User& user) const {
    return Json{{"id", user.id},
                {"username", user.username},
                {"nickname", user.nickname},
                {"avatar", user.avatar},
                {"email", user.email},
                {"countryCode", user.countryCode},
                {"phone", user.phone},
                {"level", user.level},
                {"packageBandwidth", user.packageBandwidth},
                {"usedBandwidth", user.usedBandwidth},
                {"bandwidthRestDate", user.bandwidthRestDate ? Json(*user.bandwidthRestDate) : Json(nullptr)},
                {"levelRestDate", user.levelRestDate ? Json(*user.levelRestDate) : Json(nullptr)},
                {"coins", user.coins},
                {"isAnonymous", user.isAnonymous}};
}

Json AccountService::profileJson(const User& user, const Device& device) const {
    return Json{{"user", userJson(user)},
                {"device",
                 {{"id", device.id},
                  {"deviceId", device.deviceId},
                  {"selfInviteCode", device.selfInviteCode},
                  {"bindInviteCode", device.bindInviteCode},
                  {"inviteCount", device.inviteCount},
                  {"freeTime", device.freeTime},
                  {"connectTime", device.connectTime},
                  {"dailyTraffic", device.dailyTraffic},
                  {"dailyTrafficLimit", device.dailyTrafficLimit}}}};
}

// Sets target to the text under which codes are stored, found or not: the email, else country
// code, blank and phone. If an email is given, the phone is ignored. Anonymous users are skipped,
// as they have no login of their own.
AccountService::User* AccountService::findAccount(const Json& body, std::string& target) {
    const std::string email = text(body, "email");
    const std::string countryCode = text(body, "countryCode");
    const std::string phone = text(body, "phone");
    target = !email.empty() ? email : (!phone.empty() ? countryCode + " " + phone : std::string{});
    for (auto& [id, user] : _users) {
        if (user.isAnonymous) {
            continue;
        }
        if ((!email.empty() && user.email == email) ||
            (email.empty() && !phone.empty() && user.phone == phone && user.countryCode == countryCode)) {
            return &user;
        }
    }
    return nullptr;
}

bool AccountService::takeCode(const std::string& scene, const std::string& target, const std::string& code) {
    if (code.empty()) {
        return false;
    }
    // Searches from the newest code back and removes the one that matches, so a code works once
    // and only for its own scene and target. A failed attempt removes nothing.
    for (auto it = _codes.rbegin(); it != _codes.rend(); ++it) {
        if (it->scene == scene && it->target == target && constantTimeEquals(it->code, code)) {
            // The base of a reverse iterator lies one place after its element, so the next one's
            // base is the element itself, in the form that erase takes.
            _codes.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

// ---- nodes
// --------------------------------------------------------------------------------------------------

Json AccountService::nodeTree(bool favouritesOnly, const User& user) const {
    const Json& seed = _seeds.at("nodes");
    if (!favouritesOnly) {
        return seed;
    }
    Json tree = Json::array();
    for (const Json& category : seed.value("treeList", Json::array())) {
        if (!category.is_object()) {
            continue;
        }
        // Keeps the category's other fields and refills only its nodes. Categories without a
        // favourite are dropped, and favourite ids that are not in the tree have no effect.
        Json kept = category;
        kept["nodes"] = Json::array();
        for (const Json& node : category.value("nodes", Json::array())) {
            if (node.is_object() && user.favourites.count(node.value("id", int64_t{-1}))) {
                kept["nodes"].push_back(node);
            }
        }
        if (!kept["nodes"].empty()) {
            tree.push_back(kept);
        }
    }
    return Json{{"treeList", tree}};
}

// Gives a copy of the node. The free node is looked at first and answers both to 0 and to its own
// id; after it comes the tree, category by category.
std::optional<Json> AccountService::findNode(int64_t id) const {
    const Json& free = _seeds.at("freeNode");
    if (free.is_object() && free.contains("node") && free["node"].is_object() &&
        (id == 0 || free["node"].value("id", int64_t{-1}) == id)) {
        return free["node"];
    }
    for (const Json& category : _seeds.at("nodes").value("treeList", Json::array())) {
        for (const Json& node :
             category.is_object() ? category.value("nodes", Json::array()) : Json::array()) {
            if (node.is_object() && node.value("id", int64_t{-1}) == id) {
                return node;
            }
        }
    }
    return std::nullopt;
}

// Builds the profile as YAML text. The kind of node decides the type, "socks5" if it is not
// listed, and the login comes from the proxy endpoint of the same type. Without such an endpoint
// the profile has no login lines.
std::string AccountService::clashProfile(const Json& node) const {
    const int64_t id = node.value("id", int64_t{0});
    std::string type = "socks5";
    if (auto it = _nodeKinds.find(id); it != _nodeKinds.end()) {
        type = it->second;
    }
    const ProxyEndpoint* endpoint = nullptr;
    for (const auto& proxy : _proxies) {
        if (proxy.type == type) {
            endpoint = &proxy;
        }
    }
    // The proxy entry and the group below must use the same name, since the group refers to the
    // proxy by it: node 7 gives "node7-0Proxy".
    const std::string name = "node" + std::to_string(id) + "-0Proxy";
    std::string out = "proxies:\n";
    out += "  - name: " + yamlQuote(name) + "\n";
    out += "    type: " + type + "\n";
    out += "    server: " + yamlQuote(node.value("server", std::string("127.0.0.1"))) + "\n";
    out += "    port: " + std::to_string(node.value("port", int64_t{0})) + "\n";
    if (endpoint) {
        out += "    username: " + yamlQuote(endpoint->username) + "\n";
        out += "    password: " + yamlQuote(endpoint->password) + "\n";
    }
    out += "proxy-groups:\n";
    out += "  - name: \"0Proxy\"\n    type: select\n    proxies:\n      - " + yamlQuote(name) + "\n";
    // The single rule sends all traffic to the group, whose only member is this node.
    out += "rules:\n  - \"MATCH,0Proxy\"\n";
    return out;
}

// ---- orders and coins -----------------------------------------------------------------------------------

Json AccountService::orderJson(const Order& order) const {
    return Json{{"id", order.id},         {"orderNo", order.orderNo},
                {"userId", order.userId}, {"packageId", order.packageId},
                {"amount", order.amount}, {"status", order.status}};
}

Json AccountService::orderHistoryJson(const Order& order) const {
    return Json{{"id", order.id},
                {"orderNo", order.orderNo},
                {"packageName", order.packageName},
                {"amount", order.amount},
                {"currency", "USD"},
                {"status", order.status},
                {"createdAt", order.createdAt},
                {"paidAt", order.paidAt}};
}

// Marks the order as paid and gives the user what it bought. Callers make sure it runs once for an
// order, because a second run would add the bandwidth again. If the user was deleted meanwhile,
// the order still counts as paid.
void AccountService::grant(Order& order) {
    order.status = 1;
    order.paidAt = isoNow();
    User* user = userById(order.userId);
    if (!user) {
        return;
    }
    const int64_t now = nowMs() / 1000;
    if (order.months > 0) {
        // Raises the level to 1 but does not lower a higher one.
        user->level = std::max<int64_t>(user->level, 1);
        // A month counts as 30 days from now, so 3 months are 90 days. An earlier end date is
        // replaced, not extended.
        user->levelRestDate = isoTime(now + order.months * 30 * 86400);
    }
    if (order.quantity > 0) {
        // Each unit is 10 GiB: a quantity of 2 adds 21474836480 bytes to what is there.
        user->packageBandwidth += order.quantity * 10 * gib;
        user->bandwidthRestDate = isoTime(now + 30 * 86400);
    }
}

// Expects the mutex to be held: web runs inside handle's lock, and payOrder takes it first. The
// status test makes a repeated payment harmless; it still answers true because the order exists.
bool AccountService::payOrderLocked(const std::string& orderNo) {
    for (Order& order : _orders) {
        if (order.orderNo == orderNo) {
            if (order.status != 1) {
                grant(order);
            }
            return true;
        }
    }
    return false;
}

// Puts the entry at the front, so the log reads newest first. The balance is taken from the user
// as it is now, so a caller changes the coins first.
void AccountService::addCoinLog(User& user, int64_t amount, const std::string& type,
                                const std::string& remark) {
    user.coinLog.insert(user.coinLog.begin(), Json{{"id", _nextLogId++},
                                                   {"userId", user.id},
                                                   {"amount", amount},
                                                   {"balance", user.coins},
                                                   {"type", type},
                                                   {"remark", remark},
                                                   {"createdAt", isoNow()}});
}

// ---- control ----------------------------------------------------------------------------------------------

HostFault AccountService::fault(int host) const {
    std::lock_guard lock(_mutex);
    return _faults.at(static_cast<std::size_t>(host));
}

void AccountService::setFault(int host, HostFault fault) {
    {
        std::lock_guard lock(_mutex);
        // at throws for a host number that does not exist, before anything has changed. The
        // notification below lets waitWhileHanging notice a lifted fault at once.
        _faults.at(static_cast<std::size_t>(host)) = fault;
    }
    _changed.notify_all();
}

// The faults are listed by host number, under the names that parseHostFault reads. Of the scripted
// answers only the number of entries is given.
Json AccountService::settings() const {
    std::lock_guard lock(_mutex);
    Json faults = Json::array();
    for (HostFault fault : _faults) {
        faults.push_back(hostFaultName(fault));
    }
    return Json{{"encryptAnswers", _settings.encryptAnswers},
                {"enforceSignature", _settings.enforceSignature},
                {"timestampWindowSeconds", _settings.timestampWindowSeconds},
                {"clockOffsetMs", _settings.clockOffsetMs},
                {"faults", faults},
                {"scriptedAnswers", _scripted.size()}};
}

void AccountService::updateSettings(const Json& changes) {
    if (!changes.is_object()) {
        throw std::invalid_argument("settings must be an object");
    }
    std::lock_guard lock(_mutex);
    // Changes go into a copy that replaces the settings at the end, so one bad key or type leaves
    // them all as they were.
    Settings next = _settings;
    for (const auto& [key, value] : changes.items()) {
        if (key == "encryptAnswers" && value.is_boolean()) {
            next.encryptAnswers = value.get<bool>();
        } else if (key == "enforceSignature" && value.is_boolean()) {
            next.enforceSignature = value.get<bool>();
        } else if (key == "timestampWindowSeconds" && value.is_number_integer() &&
                   value.get<int64_t>() >= 0) {
            next.timestampWindowSeconds = value.get<int64_t>();
        } else if (key == "clockOffsetMs" && value.is_number_integer()) {
            next.clockOffsetMs = value.get<int64_t>();
        } else {
            throw std::invalid_argument("unknown setting or wrong type: " + key);
        }
    }
    _settings = next;
}

// Checks what it can before the lock is taken and the entry stored, so a mistake reaches whoever
// writes the script and not a later request.
void AccountService::addScriptedAnswer(const Json& answer) {
    if (!answer.is_object()) {
        throw std::invalid_argument("an answer must be an object");
    }
    Scripted entry;
    entry.method = answer.value("method", std::string{});
    entry.path = answer.value("path", std::string{});
    // Lets a script name the path in full: "/api/v1/conf" becomes "v1/conf", the form that route
    // compares.
    if (startsWith(entry.path, "/api/")) {
        entry.path = entry.path.substr(5);
    }
    entry.host = answer.value("host", -1);
    entry.remaining = answer.value("count", 1);
    // 3 answers three matching requests, and -1 goes on until clearScriptedAnswers. Zero would
    // never be counted down and so would act like -1.
    if (entry.remaining == 0 || entry.remaining < -1) {
        throw std::invalid_argument("count must be positive or -1");
    }
    if (answer.contains("rawBody") && !answer["rawBody"].is_string()) {
        throw std::invalid_argument("rawBody must be text");
    }
    if (answer.contains("encrypt") && !answer["encrypt"].is_boolean()) {
        throw std::invalid_argument("encrypt must be true or false");
    }
    static const std::set<std::string> corruptions{"", "base64", "short", "padding", "utf8", "json"};
    if (!corruptions.count(answer.value("corrupt", std::string{}))) {
        throw std::invalid_argument("corrupt must be base64, short, padding, utf8 or json");
    }
    // The whole object is kept, with the matching fields; scripted picks out what it needs for
    // each answer.
    entry.answer = answer;
    std::lock_guard lock(_mutex);
    _scripted.push_back(std::move(entry));
}

void AccountService::clearScriptedAnswers() {
    std::lock_guard lock(_mutex);
    _scripted.clear();
}

Json AccountService::requests() const {
    std::lock_guard lock(_mutex);
    Json list = Json::array();
    for (const Json& record : _requests) {
        list.push_back(record);
    }
    return list;
}

void AccountService::clearRequests() {
    std::lock_guard lock(_mutex);
    _requests.clear();
}

// Stands in for the mailbox or phone: a test reads here the code that v1/auth/code/send made. Used
// codes are gone from the list.
Json AccountService::codes() const {
    std::lock_guard lock(_mutex);
    Json list = Json::array();
    for (const Code& code : _codes) {
        list.push_back(
            {{"scene", code.scene}, {"target", code.target}, {"code", code.code}, {"sentAt", code.sentAt}});
    }
    return list;
}

Json AccountService::seed(const std::string& name) const {
    std::lock_guard lock(_mutex);
    auto it = _seeds.find(name);
    if (it == _seeds.end()) {
        throw std::invalid_argument("unknown seed " + name);
    }
    return it->second;
}

// Only documents that exist can be replaced, so a misspelt name throws instead of adding one that
// nothing reads. The shape of the value is not checked; the next request that uses the document
// sees it.
void AccountService::replaceSeed(const std::string& name, const Json& value) {
    std::lock_guard lock(_mutex);
    auto it = _seeds.find(name);
    if (it == _seeds.end()) {
        throw std::invalid_argument("unknown seed " + name);
    }
    it->second = value;
}

// Gives each user as the client sees it, with favourites, coin log and orders added, so a test can
// compare the state with the answers.
Json AccountService::users() const {
    std::lock_guard lock(_mutex);
    Json list = Json::array();
    for (const auto& [id, user] : _users) {
        Json entry = userJson(user);
        entry["favourites"] = user.favourites;
        entry["coinLog"] = user.coinLog;
        // Newest first, each as the order history and the order check give it.
        Json orders = Json::array();
        for (auto it = _orders.rbegin(); it != _orders.rend(); ++it) {
            if (it->userId == id) {
                Json order = orderHistoryJson(*it);
                order["check"] = orderJson(*it);
                orders.push_back(std::move(order));
            }
        }
        entry["orders"] = orders;
        list.push_back(entry);
    }
    return list;
}

// Works on a copy of the user that is stored only after the last field, so an unknown key or a
// wrong type changes nothing. Coins set here get no entry in the coin log.
void AccountService::updateUser(int64_t id, const Json& changes) {
    if (!changes.is_object()) {
        throw std::invalid_argument("changes must be an object");
    }
    std::lock_guard lock(_mutex);
    User* user = userById(id);
    if (!user) {
        throw std::invalid_argument("unknown user " + std::to_string(id));
    }
    User next = *user;
    for (const auto& [key, value] : changes.items()) {
        auto integer = [&](int64_t& field) {
            // Fractions are accepted and cut off, so 2.7 is stored as 2.
            if (!value.is_number()) {
                throw std::invalid_argument(key + " must be a number");
            }
            field = value.get<int64_t>();
        };
        auto textField = [&](std::string& field) {
            if (!value.is_string()) {
                throw std::invalid_argument(key + " must be text");
            }
            field = value.get<std::string>();
        };
        if (key == "level") {
            integer(next.level);
        } else if (key == "coins") {
            integer(next.coins);
        } else if (key == "packageBandwidth") {
            integer(next.packageBandwidth);
        } else if (key == "usedBandwidth") {
            integer(next.usedBandwidth);
        } else if (key == "nickname") {
            textField(next.nickname);
        } else if (key == "password") {
            textField(next.password);
        } else if (key == "levelRestDate" || key == "bandwidthRestDate") {
            auto& field = key == "levelRestDate" ? next.levelRestDate : next.bandwidthRestDate;
            // Null removes the date, which userJson then shows as null again. The text is stored
            // without checking that it is a date.
            if (value.is_null()) {
                field.reset();
            } else if (value.is_string()) {
                field = value.get<std::string>();
            } else {
                throw std::invalid_argument(key + " must be text or null");
            }
        } else {
            throw std::invalid_argument("unknown user field " + key);
        }
    }
    *user = next;
}

// Users and devices stay. The next call that needs a session gets code 61, and a new device login
// leads back to the same anonymous user.
void AccountService::expireTokens() {
    std::lock_guard lock(_mutex);
    _sessions.clear();
}

// Pays from the control side with the same effect as opening the page in web; false means that
// there is no such order.
bool AccountService::payOrder(const std::string& orderNo) {
    std::lock_guard lock(_mutex);
    return payOrderLocked(orderNo);
}

Json AccountService::uploads() const {
    std::lock_guard lock(_mutex);
    Json list = Json::array();
    for (const Json& upload : _uploads) {
        list.push_back(upload);
    }
    return list;
}

} // namespace nuvora::sandbox
