#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuvora::sandbox {

struct SeedContext {
    std::string webBase; // "https://127.0.0.1:<port>/"
    uint16_t socksPort = 0;
    uint16_t httpPort = 0;
};

struct SeedAccount {
    int64_t id = 0;
    std::string username;
    std::string nickname;
    std::string email;
    std::string countryCode;
    std::string phone;
    std::string password;
    int64_t level = 0;
    int64_t coins = 0;
    int64_t packageBandwidth = 0;
    int64_t usedBandwidth = 0;
    std::optional<std::string> levelRestDate;
    std::optional<std::string> bandwidthRestDate;
    struct CoinEntry {
        int64_t amount = 0;
        std::string type;
        std::string remark;
    };
    std::vector<CoinEntry> coinLog; // oldest first
    struct PastOrder {
        std::string orderNo;
        int64_t packageId = 0;
        std::string packageName;
        double amount = 0;
        int64_t status = 0;
        std::string createdAt;
        std::string paidAt;
    };
    std::vector<PastOrder> orders; // oldest first
};

struct SeedData {
    // Data parts by seed name: "conf", "update", "announcements", "navigation", "notifications",
    // "packages", "paymentMethods", "nodes", "freeNode".
    std::map<std::string, nlohmann::ordered_json> documents;
    std::map<int64_t, std::string> nodeKinds; // node id -> "socks5" or "http"
    std::vector<SeedAccount> accounts;
};

// The records every endpoint serves at start: two accounts, three node categories of two nodes each and
// a free node, all pointing at the upstream proxies on loopback.
SeedData buildSeed(const SeedContext& context);

// A valid 1x1 PNG for icon and image addresses.
const std::string& tinyPng();

} // namespace nuvora::sandbox
