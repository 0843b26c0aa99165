/*
 * Builds the fixed data set the service starts with: JSON documents keyed by name, a kind for each
 * node id, and two accounts. buildSeed fills one SeedData from top to bottom and takes from the
 * context only the base address for web links and the two proxy ports. Node records come from a
 * shared helper, so the tree and the free node have the same shape and both point at loopback. The
 * image part is independent of this: it assembles a one-pixel PNG by hand, checksums included, and
 * keeps it for the life of the process.
 */
#include "core/seed.h"

namespace nuvora::sandbox {

namespace {

using Json = nlohmann::ordered_json;

// Bytes in one GiB, 2^30. The 64-bit type matters: 100 * gib is 107374182400, too large for a
// 32-bit int.
constexpr int64_t gib = 1073741824;

// Filled by position in buildSeed, so swapping two of the text members would still compile and
// silently exchange their values.
struct NodeSeed {
    int64_t id;
    const char* name;
    const char* flag;
    // "http" selects the HTTP proxy port in node(); any other value gets the SOCKS port.
    const char* kind;
    int64_t level;
    const char* category2;
};

// CRC-32 as PNG wants it: reflected polynomial, register starting at all ones, result inverted. It
// works bit by bit without a table, which is enough for a few dozen bytes.
std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    // Reading as unsigned char keeps bytes from 0x80 up from sign-extending into the upper bits of
    // the register.
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) {
            // 0u - 1u is all ones and 0u - 0u is zero, so the polynomial is mixed in exactly when
            // the low bit is set, without a branch.
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Most significant byte first, as PNG fields and the zlib trailer need: 13 is written as 00 00 00
// 0d.
void putBig(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

// The length counts the data alone, while the checksum covers type and data. Empty data is valid
// and gives length 0 with a checksum over the type, as for IEND.
void chunk(std::string& png, const std::string& type, const std::string& data) {
    putBig(png, static_cast<std::uint32_t>(data.size()));
    png += type + data;
    putBig(png, crc32(type + data));
}

std::string makePng() {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    putBig(header, 1);
    putBig(header, 1);
    // The explicit length is required: the literal contains zero bytes, and without it the string
    // would end after the first two.
    header += std::string("\x08\x06\x00\x00\x00", 5); // 8-bit RGBA
    chunk(png, "IHDR", header);
    const std::string raw("\x00\x2f\x6f\xd6\xff", 5); // filter byte, one blue pixel
    // Adler-32 over the uncompressed bytes, starting at a = 1, b = 0. For the five bytes of raw, a
    // runs 1, 48, 159, 373, 628 and b runs 1, 49, 208, 581, 1209, so the trailer is 0x04b90274.
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (unsigned char byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    // The block length is hard-coded here together with its complement, so a change to the size of
    // raw has to be made here as well.
    std::string zlib("\x78\x01\x01\x05\x00\xfa\xff", 7); // one stored block of 5 bytes
    zlib += raw;
    putBig(zlib, (b << 16) | a);
    chunk(png, "IDAT", zlib);
    chunk(png, "IEND", "");
    return png;
}

// Returns a JSON string that holds serialized JSON, not a nested object, so a reader has to parse
// it a second time. For false and "tcp" the text is {"tls":false,"path":"","network":"tcp"}.
Json protocolConfigText(bool tls, const char* network) {
    return Json(Json{{"tls", tls}, {"path", ""}, {"network", network}}.dump());
}

// The kind only picks the port and is not part of the record, which is why buildSeed also stores
// it in nodeKinds.
Json node(const SeedContext& context, const NodeSeed& seed, const char* category1) {
    // Wrapped in std::string because == on two char pointers would compare addresses, not text.
    const bool http = std::string(seed.kind) == "http";
    return Json{{"id", seed.id},
                {"name", seed.name},
                {"icon", context.webBase + "static/flag-" + seed.flag + ".png"},
                {"server", "127.0.0.1"},
                {"port", http ? context.httpPort : context.socksPort},
                {"protocolConfig", protocolConfigText(false, "tcp")},
                {"level", seed.level},
                {"status", 1},
                {"category1", category1},
                {"category2", seed.category2}};
}

} // namespace

// Built on the first call and shared afterwards. C++ guarantees that concurrent first calls
// initialize the static once.
const std::string& tinyPng() {
    static const std::string png = makePng();
    return png;
}

// Each call builds a fresh value, so changing one result does not affect another. Paths are
// appended to webBase without a separator, so it must end in a slash.
SeedData buildSeed(const SeedContext& context) {
    const std::string& web = context.webBase;
    SeedData data;

    struct CategorySeed {
        int64_t id;
        const char* name;
        // Part of a file name, not an address: "asia" becomes static/category-asia.png under the
        // web base.
        const char* icon;
        std::vector<NodeSeed> nodes;
    };
    // Node ids must be unique across categories, because nodeKinds is one flat map and a repeated
    // id would overwrite the earlier kind.
    const std::vector<CategorySeed> categories{
        {1, "亚洲", "asia", {{1, "香港 01", "hk", "socks5", 0, "推荐"}, {2, "日本 01", "jp", "http", 0, ""}}},
        {2,
         "美洲",
         "america",
         {{3, "美国 01", "us", "socks5", 1, "会员"}, {4, "加拿大 01", "ca", "http", 1, ""}}},
        {3,
         "欧洲",
         "europe",
         {{5, "德国 01", "de", "socks5", 0, ""}, {6, "英国 01", "gb", "http", 1, "会员"}}},
    };
    Json tree = Json::array();
    for (const auto& category : categories) {
        // Starts as an explicit array so that a category without nodes would serialize as [] and
        // not as null.
        Json nodes = Json::array();
        for (const auto& seed : category.nodes) {
            nodes.push_back(node(context, seed, category.name));
            data.nodeKinds[seed.id] = seed.kind;
        }
        tree.push_back({{"id", category.id},
                        {"name", category.name},
                        {"icon", web + "static/category-" + category.icon + ".png"},
                        {"nodes", nodes}});
    }
    data.documents["nodes"] = Json{{"treeList", tree}};
    // The free node is outside the tree, so the loop above does not register its kind and that is
    // done here. Its id 100 stays clear of the tree's 1 to 6.
    const NodeSeed free{100, "智能线路", "auto", "socks5", 0, ""};
    data.nodeKinds[free.id] = free.kind;
    data.documents["freeNode"] = Json{{"node", node(context, free, "免费")}};

    // The key repeats inside the document, so member settings are under
    // documents["conf"]["conf"]["member"]. Some values are also spelled out in display text: the
    // "eq" step names the target 23, and the "lt" step names the 100 coins of inviteRewardCoins.
    // Change them together.
    data.documents["conf"] = Json{
        {"conf",
         {{"member",
           {{"coinExchangeRate", 0.01},
            {"guideMsg", "邀请好友可获得金币"},
            {"renewMsg", "会员即将到期，请及时续费"},
            {"inviteRewardThreshold", 5},
            {"inviteRewardCoins", 100},
            {"inviteRewardUserThreshold", 10},
            {"freeVipcoinThreshold", 1000},
            {"coinExchangeVipName", "黄金会员 1 个月"},
            {"coinExchangeVipPrice", 1000},
            {"inviteSteps",
             {{"target", 23},
              {"lt", "每邀请 1 人得 100 金币"},
              {"eq", "达到 23 人送 1 个月会员"},
              {"gt", "之后每人得 200 金币"}}}}},
          {"vip", {{"png", web + "static/vip.png"}}},
          {"promotion", {{"inviteUrl", web + "invite.html"}, {"promotionRulesUrl", web + "promotion.html"}}},
          {"urls",
           {{"contact", web + "contact.html"},
            {"help", web + "help.html"},
            {"avatar", web},
            {"homepage", web},
            {"privacy", web + "privacy.html?v=2"},
            {"terms", web + "terms.html?v=2"},
            {"service", web + "service.html"}}},
          {"nodes", {{"allowAnonymous", true}}},
          {"debug", {{"on", false}, {"autoUploadLog", false}}}}}};

    data.documents["update"] = Json{{"needUpdate", false},
                                    {"forceUpdate", false},
                                    {"downloadUrl", web + "download.html"},
                                    {"latestVersion", "0.1.0"}};

    // The type decides what content holds: the message itself for "text", an address for "link".
    data.documents["announcements"] = Json{{"list",
                                            {{{"id", 1},
                                              {"title", "欢迎使用 Nuvora"},
                                              {"type", "text"},
                                              {"content", "本地测试服务已就绪。"},
                                              {"dialog", 1}},
                                             {{"id", 2},
                                              {"title", "帮助中心"},
                                              {"type", "link"},
                                              {"content", web + "help.html"},
                                              {"dialog", 0}}}}};

    // Entries sit one level down, under each group's "navigations". The second group has a single
    // entry, and its extra braces keep it a one-element array; without them the library would
    // build a plain object.
    data.documents["navigation"] = Json{{"list",
                                         {{{"id", 1},
                                           {"icon", web + "static/guide-tools.png"},
                                           {"name", "常用工具"},
                                           {"navigations",
                                            {{{"id", 11},
                                              {"name", "搜索"},
                                              {"icon", web + "static/guide-search.png"},
                                              {"url", web + "search.html"},
                                              {"openType", "system"},
                                              {"isSensitive", 0}},
                                             {{"id", 12},
                                              {"name", "视频"},
                                              {"icon", web + "static/guide-video.png"},
                                              {"url", web + "video.html"},
                                              {"openType", "app"},
                                              {"isSensitive", 1}}}}},
                                          {{"id", 2},
                                           {"icon", web + "static/guide-news.png"},
                                           {"name", "资讯"},
                                           {"navigations",
                                            {{{"id", 21},
                                              {"name", "新闻"},
                                              {"icon", web + "static/guide-news.png"},
                                              {"url", web + "news.html"},
                                              {"openType", "app"},
                                              {"isSensitive", 0}}}}}}}};

    // Newest first by createdAt, unlike the accounts' coin logs and orders, which run oldest
    // first. extraJson is text, not nested JSON, and may be empty, as in the third record.
    data.documents["notifications"] = Json{{"list",
                                            {{{"id", 11},
                                              {"notificationId", 1},
                                              {"title", "系统维护通知"},
                                              {"content", "本周六凌晨进行例行维护。"},
                                              {"type", "system"},
                                              {"deeplink", ""},
                                              {"extraJson", "{}"},
                                              {"isRead", 0},
                                              {"readAt", ""},
                                              {"createdAt", "2025-01-05T08:30:00.000Z"}},
                                             {{"id", 12},
                                              {"notificationId", 2},
                                              {"title", "会员优惠"},
                                              {"content", "年付套餐限时八折。"},
                                              {"type", "promotion"},
                                              {"deeplink", "/buyPackage"},
                                              {"extraJson", "{\"plan\":2}"},
                                              {"isRead", 0},
                                              {"readAt", ""},
                                              {"createdAt", "2025-01-04T12:00:00.000Z"}},
                                             {{"id", 13},
                                              {"notificationId", 3},
                                              {"title", "新节点上线"},
                                              {"content", "欧洲新增德国节点。"},
                                              {"type", "system"},
                                              {"deeplink", ""},
                                              {"extraJson", ""},
                                              {"isRead", 0},
                                              {"readAt", ""},
                                              {"createdAt", "2025-01-03T09:15:00.000Z"}}}}};

    // goldPrices lists explicit prices for plans 100 and 300 at 12 months only. They do not follow
    // from the other tables: 7.99 * 10 paid months * 0.8 is 63.92, while the entry for plan 100
    // says 59.99.
    data.documents["packages"] = Json{
        {"plans",
         {{{"plan", 50}, {"name", "基础版"}, {"baseGold", 4.99}, {"baseSuper", 7.99}, {"recommended", false}},
          {{"plan", 100},
           {"name", "标准版"},
           {"baseGold", 7.99},
           {"baseSuper", 11.99},
           {"recommended", true}},
          {{"plan", 300},
           {"name", "专业版"},
           {"baseGold", 14.99},
           {"baseSuper", 19.99},
           {"recommended", false}}}},
        {"durations",
         {{{"months", 1}, {"paidMonths", 1}, {"rate", 1}, {"label", "月付"}, {"recommended", false}},
          {{"months", 3}, {"paidMonths", 3}, {"rate", 0.9}, {"label", "季付"}, {"recommended", true}},
          {{"months", 12}, {"paidMonths", 10}, {"rate", 0.8}, {"label", ""}, {"recommended", false}}}},
        {"goldPrices",
         {{{"plan", 100}, {"months", 12}, {"price", 59.99}, {"cnyPrice", 429}},
          {{"plan", 300}, {"months", 12}, {"price", 119.99}, {"cnyPrice", 859}}}},
        {"emergency", {{"unitPrice", 1.99}, {"name", "10G 应急流量包"}, {"desc", "30 天内有效"}}}};

    data.documents["paymentMethods"] = Json{{"list",
                                             {{{"code", "paypal"}, {"name", "PayPal"}, {"type", "web"}},
                                              {{"code", "alipay"}, {"name", "支付宝"}, {"type", "sdk"}},
                                              {{"code", "card"}, {"name", "银行卡"}, {"type", "web"}}}}};

    SeedAccount member;
    member.id = 1001;
    member.username = "member@nuvora.test";
    member.nickname = "会员用户";
    member.email = "member@nuvora.test";
    member.password = "member-pass";
    member.level = 1;
    // Equals the sum of the log below: 500 + 800 - 100 = 1200. Keep the two in step.
    member.coins = 1200;
    // Both figures are bytes; 12 of 100 GiB used leaves 88 GiB.
    member.packageBandwidth = 100 * gib;
    member.usedBandwidth = 12 * gib;
    member.levelRestDate = "2030-01-01T00:00:00.000Z";
    member.bandwidthRestDate = "2030-01-01T00:00:00.000Z";
    member.coinLog = {{500, "invite", "邀请奖励"}, {800, "invite", "邀请奖励"}, {-100, "exchange", ""}};
    // Amounts repeat the packages document: 59.99 is the 12-month price of plan 100 and 1.99 the
    // emergency unit price. The order with status 0 has an empty paidAt.
    member.orders = {
        {"SB2024120100001", 10012, "标准版 12个月", 59.99, 1, "2024-12-01T10:00:00.000Z",
         "2024-12-01T10:02:11.000Z"},
        {"SB2025010200002", 900, "10G 应急流量包", 1.99, 0, "2025-01-02T11:00:00.000Z", ""},
    };
    data.accounts.push_back(member);

    // An account identified by phone number, with no email. Fields not set here keep their
    // defaults: level 0, no bandwidth, no end dates, empty lists. The username repeats the number
    // without the country code, which has its own field.
    SeedAccount phone;
    phone.id = 1002;
    phone.username = "13800000000";
    phone.nickname = "手机用户";
    phone.countryCode = "+86";
    phone.phone = "13800000000";
    phone.password = "phone-pass";
    phone.coins = 30;
    data.accounts.push_back(phone);
    return data;
}

} // namespace nuvora::sandbox
