#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nuvora::sandbox {

using Json = nlohmann::ordered_json;

// Header names compare without case, as HTTP does.
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using HeaderMap = std::map<std::string, std::string, CaseLess>;

// One request as a listener received it.
struct Incoming {
    int host = 0;       // index of the listener, 0 to 3
    std::string method; // "GET", "POST", ...
    std::string path;   // the full path, "/api/v1/profile"
    std::multimap<std::string, std::string> query;
    HeaderMap headers;
    std::string body; // raw bytes; empty for a parsed multipart form
    bool multipart = false;
    struct Part {
        std::string name;
        std::string filename;
        std::string contentType;
        std::string content;
    };
    std::vector<Part> parts;
};

// What a listener sends back. `hang` asks it to hold the request until the host's fault changes.
struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json; charset=utf-8";
    bool hang = false;
    int delayMs = 0;
};

enum class HostFault { None, Down, Hanging, Http500, Envelope500 };
std::optional<HostFault> parseHostFault(const std::string& name);
std::string hostFaultName(HostFault fault);

// Values shared with the client build and run.
struct ServiceSecrets {
    std::string salt;        // 11 ASCII characters
    std::string responseKey; // 16 ASCII characters
};

// The account API with its accounts, sessions, codes, orders and seed data, plus what the control
// interface sets and reads. Every member function is safe to call from any listener thread.
class AccountService final {
public:
    // `webBase`: "https://127.0.0.1:<port>/" of the first host, for the addresses inside seed data.
    // `proxyNodes`: kind, port and credentials of the upstream proxies behind the nodes.
    struct ProxyEndpoint {
        std::string type; // "socks5" or "http"
        uint16_t port = 0;
        std::string username;
        std::string password;
    };
    AccountService(ServiceSecrets secrets, std::string webBase, std::vector<ProxyEndpoint> proxies);

    // Answers one request (recording it first). Never throws.
    Answer handle(const Incoming& request);

    // Blocks while `host` is set to hang (or until `stop`), at most `limitMs`.
    void waitWhileHanging(int host, int limitMs);
    // Sleeps `ms`, cut short by `stop`.
    void pause(int ms);
    // Releases every held request; later ones are answered at once.
    void stop();

    // Control operations; each returns the JSON the control interface sends, or throws
    // std::invalid_argument with the reason for a bad argument.
    HostFault fault(int host) const;
    void setFault(int host, HostFault fault);
    Json settings() const;
    void updateSettings(const Json& changes);
    void addScriptedAnswer(const Json& answer);
    void clearScriptedAnswers();
    Json requests() const;
    void clearRequests();
    Json codes() const;
    Json seed(const std::string& name) const;
    void replaceSeed(const std::string& name, const Json& value);
    Json users() const;
    void updateUser(int64_t id, const Json& changes);
    void expireTokens();
    bool payOrder(const std::string& orderNo);
    Json uploads() const;

    static const std::vector<std::string>& seedNames();

private:
    struct User {
        int64_t id = 0;
        std::string username;
        std::string nickname;
        std::string avatar;
        std::string email;
        std::string countryCode;
        std::string phone;
        std::string password;
        int64_t level = 0;
        int64_t packageBandwidth = 0;
        int64_t usedBandwidth = 0;
        std::optional<std::string> bandwidthRestDate;
        std::optional<std::string> levelRestDate;
        int64_t coins = 0;
        bool isAnonymous = false;
        std::string anonymousDeviceId; // the device an anonymous user belongs to
        std::set<int64_t> favourites;
        std::set<int64_t> readNotices;
        std::vector<Json> coinLog; // newest first
    };
    struct Device {
        int64_t id = 0;
        std::string deviceId;
        std::string selfInviteCode;
        std::string bindInviteCode;
        int64_t inviteCount = 0;
        int64_t freeTime = 3600;
        int64_t connectTime = 0;
        int64_t dailyTraffic = 0;
        int64_t dailyTrafficLimit = 1073741824;
    };
    struct Session {
        int64_t userId = 0;
        std::string deviceId;
    };
    struct Code {
        std::string scene;
        std::string target; // the e-mail, or country code and phone as "+86 138..."
        std::string code;
        std::string sentAt;
    };
    struct Order {
        int64_t id = 0;
        std::string orderNo;
        int64_t userId = 0;
        int64_t packageId = 0;
        std::string packageName;
        double amount = 0;
        int64_t status = 0;
        std::string createdAt;
        std::string paidAt;
        // What paying grants.
        int64_t months = 0;
        int64_t quantity = 0;
    };
    struct Scripted {
        std::string method; // empty: any
        std::string path;   // relative to "/api/", empty: any
        int host = -1;      // -1: any
        int remaining = 1;  // -1: without end
        Json answer;
    };
    struct Settings {
        bool encryptAnswers = true;
        bool enforceSignature = true;
        int64_t timestampWindowSeconds = 300;
        int64_t clockOffsetMs = 0;
    };

    using Lock = std::unique_lock<std::mutex>;

    Answer route(const Incoming& request, const std::string& path, Json& record, Lock& lock);
    Answer web(const Incoming& request, const std::string& path);
    Answer envelope(int64_t code, const std::optional<std::string>& message, const std::optional<Json>& data,
                    std::optional<bool> encrypt = std::nullopt, const std::string& corrupt = {}) const;
    Answer ok(const Json& data) const { return envelope(0, "ok", data); }
    Answer fail(int64_t code, const std::string& message) const {
        return envelope(code, message, std::nullopt);
    }
    Answer scripted(const Json& answer) const;

    Session* session(const Incoming& request);
    User* userById(int64_t id);
    Device& deviceFor(const std::string& deviceId);
    std::string issueToken(int64_t userId, const std::string& deviceId);
    Json profileJson(const User& user, const Device& device) const;
    Json userJson(const User& user) const;
    bool takeCode(const std::string& scene, const std::string& target, const std::string& code);
    User* findAccount(const Json& body, std::string& target);
    Json nodeTree(bool favouritesOnly, const User& user) const;
    std::optional<Json> findNode(int64_t id) const;
    std::string clashProfile(const Json& node) const;
    Json orderJson(const Order& order) const;
    // One entry of the order history ("v1/pay/orders").
    Json orderHistoryJson(const Order& order) const;
    void grant(Order& order);
    bool payOrderLocked(const std::string& orderNo);
    void addCoinLog(User& user, int64_t amount, const std::string& type, const std::string& remark);

    const ServiceSecrets _secrets;
    const std::string _webBase;
    const std::vector<ProxyEndpoint> _proxies;

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    bool _stopping = false;
    std::array<HostFault, 4> _faults{HostFault::None, HostFault::None, HostFault::None, HostFault::None};
    Settings _settings;
    std::deque<Scripted> _scripted;
    std::deque<Json> _requests;
    std::vector<Code> _codes;
    std::map<std::string, Json> _seeds;
    std::map<int64_t, User> _users;
    std::map<std::string, Device> _devices;
    std::map<std::string, Session> _sessions;
    std::vector<Order> _orders;
    std::vector<Json> _uploads;
    std::map<std::string, std::string> _avatars; // file name -> bytes
    std::map<int64_t, std::string> _nodeKinds;   // node id -> proxy type
    int64_t _nextUserId = 5001;
    int64_t _nextDeviceId = 1;
    int64_t _nextOrderId = 1;
    int64_t _nextLogId = 1;
};

} // namespace nuvora::sandbox
