/*
 * Turns rule lines into RuleDef values and condenses a list of them into a RuleIndex. parseRule
 * splits a line at its commas, finds the kind from the first part, then prepares what matching
 * needs: lower-cased text, a Cidr or port ranges. buildRuleIndex takes those prepared rules and
 * files each position under its name, its masked network or the list of others, so it relies on
 * parseRule having filled match and cidr. Cidr and IpAddress hold addresses as network-order
 * bytes, which lets prefixes be compared byte by byte.
 */
#include "core/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace nuvora::engine {

namespace {

// Text made only of blanks gives an empty string, which is how parseRule recognises a missing
// payload or target.
std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return "";
    }
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::string upper(std::string text) {
    // Taking unsigned char matters: toupper is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Reads ports and ranges separated by "/" or ",": "80/8000-8100" gives (80,80) and (8000,8100). A
// single port becomes a range with equal ends. One bad part fails the whole payload, and out may
// then already hold the ranges read before it.
bool parsePortRanges(const std::string& payload, std::vector<std::pair<int, int>>& out) {
    size_t start = 0;
    // The comparison includes size() so that a trailing separator still yields a last, empty part:
    // "80/" comes back here with start 3 and size 3, and the empty part is refused.
    while (start <= payload.size()) {
        size_t end = payload.find_first_of("/,", start);
        std::string part =
            trim(payload.substr(start, end == std::string::npos ? std::string::npos : end - start));
        size_t dash = part.find('-');
        std::string lo = dash == std::string::npos ? part : part.substr(0, dash);
        std::string hi = dash == std::string::npos ? part : part.substr(dash + 1);
        auto number = [](const std::string& t) -> int {
            // Five digits at most keep stoi from overflowing; the range check below then refuses
            // values such as 65536. The result -1 stands for any unusable number, including the
            // empty side of "80-".
            if (t.empty() || t.size() > 5 || !std::all_of(t.begin(), t.end(), ::isdigit)) {
                return -1;
            }
            int v = std::stoi(t);
            return v <= 65535 ? v : -1;
        };
        int a = number(lo);
        int b = number(hi);
        if (a < 0 || b < 0 || a > b) {
            return false;
        }
        out.emplace_back(a, b);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return !out.empty();
}

} // namespace

std::optional<Cidr> Cidr::parse(const std::string& text) {
    size_t slash = text.find('/');
    std::string address = slash == std::string::npos ? text : text.substr(0, slash);
    Cidr cidr;
    in_addr a4{};
    in6_addr a6{};
    int maxBits = 0;
    if (::inet_pton(AF_INET, address.c_str(), &a4) == 1) {
        std::memcpy(cidr.address.data(), &a4, 4);
        maxBits = 32;
    } else if (::inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
        std::memcpy(cidr.address.data(), &a6, 16);
        cidr.v6 = true;
        maxBits = 128;
    } else {
        return std::nullopt;
    }
    cidr.bits = maxBits;
    if (slash != std::string::npos) {
        std::string bits = text.substr(slash + 1);
        // Three digits suffice for 128 and keep stoi in range. The digit check also refuses signs
        // and blanks, so "/-1" and "/ 8" fail, as does a slash with nothing after it.
        if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), ::isdigit)) {
            return std::nullopt;
        }
        cidr.bits = std::stoi(bits);
        // The limit depends on the family found above: "/64" is fine for IPv6 but refused for an
        // IPv4 address.
        if (cidr.bits > maxBits) {
            return std::nullopt;
        }
    }
    return cidr;
}

std::optional<IpAddress> IpAddress::parse(const std::string& text) {
    IpAddress ip;
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        std::memcpy(ip.bytes.data(), &a4, 4);
    } else if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            std::memcpy(ip.bytes.data(), &a6.s6_addr[12], 4);
        } else {
            std::memcpy(ip.bytes.data(), &a6, 16);
            ip.v6 = true;
        }
    } else {
        return std::nullopt;
    }
    return ip;
}

// Text that is not an IP address is simply not contained. To test one address against many
// networks, parse it once and use the other overload.
bool Cidr::contains(const std::string& ip) const {
    auto parsed = IpAddress::parse(ip);
    return parsed && contains(*parsed);
}

bool Cidr::contains(const IpAddress& ip) const {
    if (ip.v6 != v6) {
        return false;
    }
    int full = bits / 8;
    if (std::memcmp(ip.bytes.data(), address.data(), static_cast<size_t>(full)) != 0) {
        return false;
    }
    int remaining = bits % 8;
    // This return must come before the masked byte is read: for a /128, full is 16, one past the
    // end of the array.
    if (remaining == 0) {
        return true;
    }
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - remaining));
    return (ip.bytes[static_cast<size_t>(full)] & mask) == (address[static_cast<size_t>(full)] & mask);
}

std::string RuleIndex::networkKey(const std::array<uint8_t, 16>& bytes, bool v6, int bits) {
    std::string key(reinterpret_cast<const char*>(bytes.data()), v6 ? 16 : 4);
    const size_t full = static_cast<size_t>(bits / 8);
    // A full-length prefix (/32 or /128) leaves nothing to clear, and key[full] would lie past the
    // last byte. With /0 the mask becomes 0 and the whole key is zeroed.
    if (full < key.size()) {
        const int remaining = bits % 8;
        key[full] = static_cast<char>(static_cast<uint8_t>(key[full]) &
                                      static_cast<uint8_t>(0xff << (8 - remaining)));
        std::fill(key.begin() + static_cast<std::ptrdiff_t>(full) + 1, key.end(), '\0');
    }
    return key;
}

// Positions in the index refer to the given list, so an index is valid only for that list in that
// order and has to be built again when the rules change.
RuleIndex buildRuleIndex(const std::vector<RuleDef>& rules) {
    RuleIndex index;
    index.count = rules.size();
    index.built = true;
    // Earlier rules win: a name or network already present keeps its position.
    for (size_t position = 0; position < rules.size(); ++position) {
        const RuleDef& rule = rules[position];
        switch (rule.kind) {
        case RuleKind::Domain:
            index.domains.try_emplace(rule.match, position);
            break;
        case RuleKind::DomainSuffix:
            index.suffixes.try_emplace(rule.match, position);
            break;
        case RuleKind::IpCidr:
        case RuleKind::IpCidr6: {
            // parseRule sets cidr for both of these kinds or fails, so the optional is read
            // without a check; a RuleDef built in another way must set it too.
            const Cidr& cidr = *rule.cidr;
            // Networks are grouped by family and prefix length, since a key is comparable only
            // with keys masked to the same length. The linear search runs over the distinct
            // lengths, not over the rules.
            auto networks = std::find_if(index.networks.begin(), index.networks.end(), [&](const auto& n) {
                return n.v6 == cidr.v6 && n.bits == cidr.bits;
            });
            if (networks == index.networks.end()) {
                networks =
                    index.networks.insert(index.networks.end(), RuleIndex::Networks{cidr.v6, cidr.bits, {}});
            }
            RuleIndex::NetworkHit& hit =
                networks->byAddress[RuleIndex::networkKey(cidr.address, cidr.v6, cidr.bits)];
            // Two positions are kept for each network, because a no-resolve rule must not count as
            // a reason to resolve a name. If the same network appears at position 3 with
            // no-resolve and at 7 without, any is 3 and resolving is 7.
            hit.any = std::min(hit.any, position);
            if (!rule.noResolve) {
                hit.resolving = std::min(hit.resolving, position);
                index.firstResolving = std::min(index.firstResolving, position);
            }
            break;
        }
        case RuleKind::DomainKeyword:
            // The letter mask stored beside the keyword allows a cheap first test: a text lacking
            // one of these bits cannot contain the keyword.
            index.others.push_back({position, true, RuleIndex::lettersOf(rule.match), rule.match});
            break;
        default:
            // Kinds that cannot be looked up by name or destination network, source networks among
            // them, keep just their position.
            index.others.push_back({position, false, 0, {}});
            break;
        }
    }
    return index;
}

// Sets one bit for each byte, chosen by its low six bits: 'a' (97) sets bit 33 and 'b' (98) bit
// 34. Different bytes can share a bit, as 'm' (109) and '-' (45) both set bit 45, so a matching
// mask only suggests containment and the text itself must still be searched.
uint64_t RuleIndex::lettersOf(const std::string& text) {
    uint64_t letters = 0;
    for (unsigned char c : text) {
        letters |= uint64_t{1} << (c & 63);
    }
    return letters;
}

// Gives the spelling used in reports, which differs from the one in configurations: "IP-CIDR"
// becomes "IPCIDR". Kinds mapped to Never have no such spelling and return their upper-cased type.
std::string RuleDef::reportName() const {
    switch (kind) {
    case RuleKind::Domain:
        return "Domain";
    case RuleKind::DomainSuffix:
        return "DomainSuffix";
    case RuleKind::DomainKeyword:
        return "DomainKeyword";
    case RuleKind::IpCidr:
        return "IPCIDR";
    case RuleKind::IpCidr6:
        return "IPCIDR6";
    case RuleKind::SrcIpCidr:
        return "SrcIPCIDR";
    case RuleKind::DstPort:
        return "DstPort";
    case RuleKind::SrcPort:
        return "SrcPort";
    case RuleKind::GeoIp:
        return "GeoIP";
    case RuleKind::GeoSite:
        return "GeoSite";
    case RuleKind::RuleSet:
        return "RuleSet";
    case RuleKind::Match:
        return "Match";
    case RuleKind::Never:
        return type;
    }
    return type;
}

// Reads TYPE,payload,target,options; withTarget says whether the target part is expected. Every
// error quotes the whole line, so the user can find it in the configuration.
Result<RuleDef> parseRule(const std::string& line, bool withTarget) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = line.find(',', start);
        parts.push_back(
            trim(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    RuleDef rule;
    // The loop above pushes at least one part even for an empty line, so parts[0] exists; an empty
    // type then fails the lookup below.
    rule.type = upper(parts[0]);
    static const std::map<std::string, RuleKind> kinds{
        {"DOMAIN", RuleKind::Domain},
        {"DOMAIN-SUFFIX", RuleKind::DomainSuffix},
        {"DOMAIN-KEYWORD", RuleKind::DomainKeyword},
        {"IP-CIDR", RuleKind::IpCidr},
        {"IP-CIDR6", RuleKind::IpCidr6},
        {"SRC-IP-CIDR", RuleKind::SrcIpCidr},
        {"DST-PORT", RuleKind::DstPort},
        {"SRC-PORT", RuleKind::SrcPort},
        {"GEOIP", RuleKind::GeoIp},
        {"GEOSITE", RuleKind::GeoSite},
        {"RULE-SET", RuleKind::RuleSet},
        {"MATCH", RuleKind::Match},
        {"FINAL", RuleKind::Match},
        {"PROCESS-NAME", RuleKind::Never},
        {"PROCESS-PATH", RuleKind::Never},
        {"IP-ASN", RuleKind::Never},
        {"IN-PORT", RuleKind::Never},
        {"NETWORK", RuleKind::Never},
        {"DOMAIN-REGEX", RuleKind::Never},
        {"AND", RuleKind::Never},
        {"OR", RuleKind::Never},
        {"NOT", RuleKind::Never},
    };
    auto kind = kinds.find(rule.type);
    if (kind == kinds.end()) {
        return Failure{"rule \"" + line + "\": unsupported rule type " + parts[0]};
    }
    rule.kind = kind->second;
    // Index of the first part not consumed yet. MATCH has no payload, so its target is part 1; for
    // the other kinds handled below it is part 2.
    size_t next = 1;
    if (rule.kind == RuleKind::Match) {
        if (rule.type == "FINAL") {
            rule.type = "MATCH";
        }
    } else if (rule.kind == RuleKind::Never &&
               (rule.type == "AND" || rule.type == "OR" || rule.type == "NOT")) {
        // Logic rules nest commas in parentheses: the target is the last part.
        rule.payload = line.substr(line.find(',') + 1);
        if (withTarget) {
            // Uses the last comma of the raw line, as parts has cut the nested conditions apart.
            // "AND,((NETWORK,UDP),(DST-PORT,443)),REJECT" gives the target REJECT and keeps
            // everything in the outer parentheses as payload.
            size_t last = rule.payload.rfind(',');
            if (last == std::string::npos) {
                return Failure{"rule \"" + line + "\": missing target"};
            }
            rule.target = trim(rule.payload.substr(last + 1));
            rule.payload = trim(rule.payload.substr(0, last));
        }
        return rule;
    } else {
        if (parts.size() < 2 || parts[1].empty()) {
            return Failure{"rule \"" + line + "\": missing payload"};
        }
        rule.payload = parts[1];
        next = 2;
    }
    if (withTarget) {
        if (parts.size() <= next || parts[next].empty()) {
            return Failure{"rule \"" + line + "\": missing target"};
        }
        rule.target = parts[next];
        ++next;
    }
    // What remains are options. Empty parts, as left by a trailing comma, are skipped, and "src"
    // is accepted without changing the rule; other words fail the line rather than being ignored.
    for (; next < parts.size(); ++next) {
        if (parts[next] == "no-resolve") {
            rule.noResolve = true;
        } else if (!parts[next].empty() && parts[next] != "src") {
            return Failure{"rule \"" + line + "\": unknown option " + parts[next]};
        }
    }
    // Checks and converts the payload now, so that a bad network or port is reported when the rule
    // is read. The payload itself stays as written.
    switch (rule.kind) {
    case RuleKind::Domain:
    case RuleKind::DomainSuffix:
    case RuleKind::DomainKeyword:
        // Lower-cased once here, not for every connection.
        rule.match = rule.payload;
        std::transform(rule.match.begin(), rule.match.end(), rule.match.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        break;
    case RuleKind::IpCidr:
    case RuleKind::IpCidr6:
    case RuleKind::SrcIpCidr:
        rule.cidr = Cidr::parse(rule.payload);
        if (!rule.cidr) {
            return Failure{"rule \"" + line + "\": invalid network " + rule.payload};
        }
        break;
    case RuleKind::DstPort:
    case RuleKind::SrcPort:
        if (!parsePortRanges(rule.payload, rule.ports)) {
            return Failure{"rule \"" + line + "\": invalid port " + rule.payload};
        }
        break;
    default:
        break;
    }
    return rule;
}

} // namespace nuvora::engine
