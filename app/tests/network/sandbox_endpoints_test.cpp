// The node, account, content and commerce endpoints against the real local
// account service: what they read is compared with the service's own data (read
// through its control interface), and what they change shows in later reads.

#include "sandbox_fixture.h"

#include "database/app_database.h"
#include "network/domain/account_profile.h"
#include "network/domain/content.h"
#include "network/domain/node_list.h"
#include "network/domain/purchase.h"
#include "network/domain/service_config.h"
#include "storage/store_values.h"

#include "support/files.h"
#include "support/task.h"

#include <QFile>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace nuvora;
using namespace nuvora::test;

namespace {

QString str(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// `object` without the members `dropped`, the rest in their order.
Json without(Json object, std::initializer_list<const char*> dropped) {
    for (const char* key : dropped)
        object.erase(key);
    return object;
}

Json notificationJson(const NotificationItem& item) {
    return Json{{"id", item.id},
                {"notificationId", item.notificationId},
                {"title", item.title.toStdString()},
                {"content", item.content.toStdString()},
                {"type", item.type.toStdString()},
                {"deeplink", item.deeplink.toStdString()},
                {"extraJson", item.extraJson.toStdString()},
                {"isRead", item.isRead},
                {"readAt", item.readAt.toStdString()},
                {"createdAt", item.createdAt.toStdString()}};
}

Json coinLogJson(const CoinLogItem& item) {
    return Json{{"amount", item.amount},
                {"type", item.type.toStdString()},
                {"remark", item.remark.toStdString()},
                {"createdAt", item.createdAt.toStdString()}};
}

Json orderItemJson(const PayOrderItem& item) {
    return Json{{"packageName", item.packageName.toStdString()},
                {"amount", item.amount},
                {"currency", item.currency.toStdString()},
                {"status", item.status},
                {"createdAt", item.createdAt.toStdString()},
                {"paidAt", item.paidAt.toStdString()}};
}

// The row the node database should hold for a node of the service.
Json expectedRow(Json node, int categoryId, int sortOrder, bool favourite = false) {
    node["protocolConfig"] = Json::parse(node["protocolConfig"].get<std::string>());
    node["isCollect"] = favourite;
    node["categoryId"] = categoryId;
    node["sortOrder"] = sortOrder;
    return node;
}

class SandboxEndpointsTest : public SandboxTest {
protected:
    // The service's record of the seeded member, without what it keeps beside it.
    Json memberRecord() const {
        for (const Json& user : sandbox->control("GET", QStringLiteral("/control/users"))) {
            if (user["email"] == member()["email"])
                return user;
        }
        ADD_FAILURE() << "the member is not among the service's users";
        return Json::object();
    }
    Json seed(const char* name) const {
        return sandbox->control("GET", QStringLiteral("/control/seed/") + QLatin1String(name));
    }
    AccountProfile freshProfile() {
        const std::optional<AccountProfile> profile = runTask(api->getProfile());
        EXPECT_TRUE(profile);
        return profile.value_or(AccountProfile());
    }
};

// Puts a seed back when the test ends, however it ends.
struct SeedRestorer {
    const SandboxProcess& service;
    QString name;
    Json original;
    ~SeedRestorer() {
        try {
            service.control("PUT", QStringLiteral("/control/seed/") + name, original);
        } catch (const std::exception&) {
            // already reported as a failure by the control call
        }
    }
};

} // namespace

TEST_F(SandboxEndpointsTest, EveryRecordReadEqualsTheServicesSeedData) {
    DefaultStoreValues(*plain).setPrivacyAgreed(true); // the session is this device's own
    signInAsMember();

    // Records with a writer: what the reader made of the answer writes back to
    // the seed's object, member order included (a whole number may come back
    // as a fraction: the field is one).
    struct Case {
        const char* seed;
        std::function<Json()> read;
    };
    const Case cases[] = {
        {"conf",
         [&] {
             const auto config = runTask(api->getConfig());
             return config ? toJson(*config) : Json();
         }},
        {"update", [&] { return toJson(runTask(api->checkUpdate())); }},
        {"announcements",
         [&] {
             return Json{{"list", toJson(runTask(api->getAnnouncementInfo()))}};
         }},
        {"navigation",
         [&] {
             const auto guide = runTask(api->getGuideInfo());
             return guide ? toJson(*guide) : Json();
         }},
        {"packages",
         [&] {
             const auto packages = runTask(api->getPackageListV2());
             return packages ? toJson(*packages) : Json();
         }},
        {"paymentMethods",
         [&] {
             return Json{{"list", toJson(runTask(api->getPaymentMethods()))}};
         }},
        // The node records are read inside the node operations; here through
        // the same request and reader.
        {"nodes",
         [&] {
             const Response answer =
                 runTask(network->get(QStringLiteral("v1/nodes"), Json{{"favs", 0}, {"flat", 0}}));
             return toJson(fromJson<ClashCategoryNodeList>(answer.data));
         }},
        {"freeNode",
         [&] {
             return toJson(fromJson<SingleNode>(runTask(network->get(QStringLiteral("v1/nodes/0"))).data));
         }},
    };
    for (const Case& c : cases) {
        const Json expected = seed(c.seed);
        ASSERT_TRUE(expected.is_object()) << c.seed;
        EXPECT_EQ(c.read(), expected) << c.seed;
    }

    // The profile: the user part is the service's record of the member.
    const AccountProfile profile = freshProfile();
    const Json record = memberRecord();
    EXPECT_EQ(toJson(profile.user), without(record, {"favourites", "coinLog", "orders"}));
    EXPECT_EQ(profile.device.deviceId, QStringLiteral("sandbox-test-device"));
    EXPECT_FALSE(profile.device.selfInviteCode.isEmpty());

    // The plain records (no writer), member by member.
    const Json notices = seed("notifications")["list"];
    const QList<NotificationItem> read = runTask(api->getNotifications());
    ASSERT_EQ(qsizetype(notices.size()), read.size());
    for (qsizetype i = 0; i < read.size(); ++i)
        EXPECT_EQ(notificationJson(read[i]), notices[std::size_t(i)]) << i;
    EXPECT_EQ(runTask(api->getNotificationsUnreadCount()), qint64(notices.size())); // none read yet

    const CoinLogResponse coins = runTask(api->getCoinLogs());
    EXPECT_EQ(coins.coins, record["coins"].get<qint64>());
    ASSERT_EQ(qsizetype(record["coinLog"].size()), coins.list.size());
    ASSERT_FALSE(coins.list.isEmpty());
    for (qsizetype i = 0; i < coins.list.size(); ++i) {
        EXPECT_EQ(coinLogJson(coins.list[i]),
                  without(record["coinLog"][std::size_t(i)], {"id", "userId", "balance"}))
            << i;
    }

    const PayOrderList orders = runTask(api->getPayOrders(1));
    const Json seeded = record["orders"];
    EXPECT_EQ(orders.total, qint64(seeded.size()));
    ASSERT_EQ(qsizetype(seeded.size()), orders.list.size());
    ASSERT_FALSE(orders.list.isEmpty());
    for (qsizetype i = 0; i < orders.list.size(); ++i) {
        const Json& order = seeded[std::size_t(i)];
        EXPECT_EQ(orderItemJson(orders.list[i]), without(order, {"id", "orderNo", "check"})) << i;
        // The order check is a record with a writer.
        const std::optional<PayResult> result = runTask(api->checkPayResult(str(order["orderNo"])));
        ASSERT_TRUE(result) << i;
        EXPECT_EQ(toJson(*result), order["check"]) << i;
    }
    EXPECT_TRUE(runTask(api->getPayOrders(2)).list.isEmpty()); // one page holds them all
}

TEST_F(SandboxEndpointsTest, WritesChangeWhatIsReadLater) {
    // An anonymous device first (no consent: the fallback id), whose code the
    // member binds below from this device.
    ASSERT_TRUE(runTask(api->deviceLogin()));
    const AccountProfile guest = freshProfile();
    EXPECT_EQ(guest.device.deviceId, str(sandbox->info()["fallbackDeviceId"]));
    const QString guestCode = guest.device.selfInviteCode;
    ASSERT_FALSE(guestCode.isEmpty());
    DefaultStoreValues(*plain).setPrivacyAgreed(true);
    signInAsMember();
    const AccountProfile before = freshProfile();
    ASSERT_EQ(before.device.deviceId, QStringLiteral("sandbox-test-device"));

    // Nickname alone, then the avatar through its upload.
    ASSERT_TRUE(runTask(api->updateUserProfile(QStringLiteral("新的昵称"), std::nullopt)));
    EXPECT_EQ(freshProfile().user.nickname, QStringLiteral("新的昵称"));
    EXPECT_EQ(freshProfile().user.avatar, before.user.avatar);
    EXPECT_EQ(str(memberRecord()["nickname"]), QStringLiteral("新的昵称"));
    const QString picture = dir.path() + QStringLiteral("/pictures/me.png");
    const QByteArray pictureBytes = QByteArray(500, 'p') + "end";
    writeFile(picture, pictureBytes);
    const std::optional<QString> url = runTask(api->uploadAvatar(picture));
    ASSERT_TRUE(url && !url->isEmpty());
    EXPECT_EQ(freshProfile().user.avatar, *url);
    EXPECT_EQ(freshProfile().user.nickname, QStringLiteral("新的昵称"));
    const auto config = runTask(api->getConfig());
    ASSERT_TRUE(config);
    EXPECT_EQ(runTask(network->getImageBytes(config->conf.urls.avatar + *url)), pictureBytes);

    // A notice marked read, by the id the notice screen sends.
    const QList<NotificationItem> notices = runTask(api->getNotifications());
    ASSERT_GE(notices.size(), 2);
    const qint64 unread = runTask(api->getNotificationsUnreadCount());
    ASSERT_GE(notices[1].notificationId, 1);
    ASSERT_TRUE(runTask(api->markNotificationRead(notices[1].notificationId)));
    EXPECT_EQ(runTask(api->getNotificationsUnreadCount()), unread - 1);
    const QList<NotificationItem> after = runTask(api->getNotifications());
    ASSERT_EQ(after.size(), notices.size());
    EXPECT_EQ(after[1].isRead, 1);
    EXPECT_FALSE(after[1].readAt.isEmpty());
    EXPECT_EQ(after[0].isRead, 0);
    EXPECT_FALSE(runTask(api->markNotificationRead(987654))); // no such notice

    // Coins exchanged for a plan: the price they cover is gone, the order is paid at once.
    const Json packages = seed("packages");
    const double rate = seed("conf")["conf"]["member"]["coinExchangeRate"].get<double>();
    const Json& plan = packages["plans"][1];
    const Json& month = packages["durations"][0];
    ASSERT_EQ(month["months"], 1);
    const double price = plan["baseGold"].get<double>();
    const qint64 coinsBefore = before.user.coins;
    const auto needed = qint64(std::ceil(price / rate - 1e-9));
    ASSERT_GE(coinsBefore, needed); // the seed lets the coins cover it
    const PayOrderResult exchange =
        runTask(api->payOrderV2(plan["plan"].get<int>(), 1, QStringLiteral("paypal"), true));
    ASSERT_TRUE(exchange.ok);
    EXPECT_EQ(exchange.amount, 0.0);
    const CoinLogResponse coins = runTask(api->getCoinLogs());
    EXPECT_EQ(coins.coins, coinsBefore - needed);
    ASSERT_FALSE(coins.list.isEmpty());
    EXPECT_EQ(coins.list[0].amount, -needed);
    EXPECT_EQ(coins.list[0].type, QStringLiteral("exchange"));
    EXPECT_EQ(freshProfile().user.coins, coinsBefore - needed);
    const std::optional<PayResult> exchanged = runTask(api->checkPayResult(exchange.orderNo));
    ASSERT_TRUE(exchanged);
    EXPECT_TRUE(exchanged->isPaid());

    // A traffic package: open until the service is told it was paid.
    const PayOrderResult emergency = runTask(api->payEmergencyV2(2, QStringLiteral("paypal")));
    ASSERT_TRUE(emergency.ok);
    EXPECT_FALSE(emergency.approvalUrl.isEmpty());
    EXPECT_DOUBLE_EQ(emergency.amount, 2 * packages["emergency"]["unitPrice"].get<double>());
    const std::optional<PayResult> open = runTask(api->checkPayResult(emergency.orderNo));
    ASSERT_TRUE(open);
    EXPECT_FALSE(open->isPaid());
    EXPECT_EQ(open->orderNo, emergency.orderNo);
    const std::int64_t bandwidth = freshProfile().user.packageBandwidth;
    sandbox->control("POST", QStringLiteral("/control/orders/%1/pay").arg(emergency.orderNo));
    const std::optional<PayResult> paid = runTask(api->checkPayResult(emergency.orderNo));
    ASSERT_TRUE(paid);
    EXPECT_TRUE(paid->isPaid());
    EXPECT_EQ(freshProfile().user.packageBandwidth, bandwidth + 2 * 10 * std::int64_t(1073741824));
    const PayOrderList history = runTask(api->getPayOrders(1));
    ASSERT_GE(history.list.size(), 2);
    EXPECT_EQ(history.list[0].packageName, str(packages["emergency"]["name"])); // newest first
    EXPECT_EQ(history.list[0].status, 1);
    EXPECT_FALSE(history.list[0].paidAt.isEmpty());
    EXPECT_FALSE(runTask(api->checkPayResult(QStringLiteral("NO-SUCH-ORDER"))));

    // Through the payment SDK: no page, the SDK's parameter instead; a fixed price holds.
    const Json& fixed = packages["goldPrices"][1];
    const PayOrderResult sdk = runTask(api->payOrderV2(
        fixed["plan"].get<int>(), fixed["months"].get<int>(), QStringLiteral("alipay"), false));
    ASSERT_TRUE(sdk.ok);
    EXPECT_TRUE(sdk.approvalUrl.isEmpty());
    EXPECT_EQ(sdk.payParams.value(QStringLiteral("alipayOrderStr")),
              QStringLiteral("sandbox_order_no=") + sdk.orderNo);
    EXPECT_DOUBLE_EQ(sdk.amount, fixed["price"].get<double>());
    const std::optional<PayResult> pending = runTask(api->checkPayResult(sdk.orderNo));
    ASSERT_TRUE(pending);
    EXPECT_FALSE(pending->isPaid());

    // The guest's invitation code, bound once.
    EXPECT_TRUE(freshProfile().device.bindInviteCode.isEmpty());
    EXPECT_FALSE(runTask(api->inviteBind(QStringLiteral("NV-UNKNOWN"))));
    ASSERT_TRUE(runTask(api->inviteBind(guestCode)));
    EXPECT_EQ(freshProfile().device.bindInviteCode, guestCode);
    EXPECT_FALSE(runTask(api->inviteBind(guestCode)));

    // The log archive: sent under its base name as "debug", then removed.
    const QString archive = dir.path() + QStringLiteral("/exports/nuvora-logs.zip");
    writeFile(archive, QByteArray(2048, 'l'));
    EXPECT_TRUE(runTask(api->uploadLog(archive)));
    EXPECT_FALSE(QFile::exists(archive));
    const Json upload = sandbox->control("GET", QStringLiteral("/control/uploads")).back();
    EXPECT_EQ(upload["filename"], "nuvora-logs.zip");
    EXPECT_EQ(upload["logType"], "debug");
    EXPECT_EQ(upload["size"], 2048);
    EXPECT_EQ(upload["userId"], memberRecord()["id"]);
}

TEST_F(SandboxEndpointsTest, TheNodeListIsStoredInOneTransactionWithTheFreeNodeFirst) {
    AppDatabase db(dir.path() + QStringLiteral("/db/app.sqlite"));
    API nodes(API::Dependencies{network.get(), &hooks, {}, &db});
    int commits = -1; // the watch's first call is the current list
    const AppDatabase::ListenerId watch = db.watchAllNodes([&](const std::vector<Node>&) { ++commits; });
    auto stored = [&] {
        Json rows = Json::array();
        for (const Node& node : db.getAllNodes())
            rows.push_back(toJson(node));
        return rows;
    };
    signInAsMember();

    const Json tree = seed("nodes")["treeList"];
    const Json free = seed("freeNode")["node"];
    Json freeRow = expectedRow(free, 0, 0);
    freeRow["id"] = 0; // the service's own id of the free node is not used

    // The free node alone.
    runTask(nodes.syncFreeNode());
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(stored(), Json::array({freeRow}));

    // A full refresh: free node first, then the service's order.
    Json expected = Json::array({freeRow});
    for (const Json& category : tree) {
        for (const Json& node : category["nodes"])
            expected.push_back(expectedRow(node, category["id"].get<int>(), int(expected.size())));
    }
    ASSERT_GT(expected.size(), 3u);
    EXPECT_EQ(runTask(nodes.getNodeList()).size(), expected.size());
    EXPECT_EQ(commits, 2);
    EXPECT_EQ(stored(), expected);
    const std::vector<Category> categories = db.getCategoriesByIds({0, 1, 2, 3});
    ASSERT_EQ(categories.size(), tree.size() + 1);
    EXPECT_EQ(categories[0].id, 0);
    EXPECT_EQ(categories[0].name, QStringLiteral("智能线路"));
    EXPECT_EQ(categories[0].icon, str(free["icon"]));
    for (std::size_t i = 0; i < tree.size(); ++i) {
        EXPECT_EQ(categories[i + 1].id, tree[i]["id"].get<int>());
        EXPECT_EQ(categories[i + 1].name, str(tree[i]["name"]));
        EXPECT_EQ(categories[i + 1].icon, str(tree[i]["icon"]));
        EXPECT_EQ(categories[i + 1].sortOrder, int(i + 1));
    }

    // Every stored node leads to a listening server of the service, on a host
    // that answers ping.
    for (const Node& node : db.getAllNodes())
        EXPECT_GE(runTask(nodes.getTcpLatency(node)), 0) << node.id;
    EXPECT_GE(runTask(nodes.getPingLatency(str(free["server"]))), 0);

    // Favourites uploaded, then refreshed: marked in place, nothing moved.
    const int first = tree[0]["nodes"][1]["id"].get<int>();
    const int second = tree[2]["nodes"][0]["id"].get<int>();
    ASSERT_TRUE(runTask(nodes.uploadCollectNodes({first, second})));
    EXPECT_EQ(memberRecord()["favourites"], Json::array({first, second}));
    EXPECT_EQ(runTask(nodes.getNodeList(true)).size(), 3u); // the free node and the two
    EXPECT_EQ(commits, 3);
    for (Json& row : expected)
        row["isCollect"] = row["id"] == first || row["id"] == second;
    EXPECT_EQ(stored(), expected);

    // A full refresh after the service dropped one favourite: the other keeps
    // its mark, the dropped one is gone and the order closes up.
    SeedRestorer restore{*sandbox, QStringLiteral("nodes"), seed("nodes")};
    Json fewer = seed("nodes");
    Json& kept = fewer["treeList"][2]["nodes"];
    kept.erase(kept.begin());
    sandbox->control("PUT", QStringLiteral("/control/seed/nodes"), fewer);
    runTask(nodes.getNodeList());
    EXPECT_EQ(commits, 4);
    Json remaining = Json::array();
    for (const Json& row : expected) {
        if (row["id"] == second)
            continue;
        remaining.push_back(row);
        remaining.back()["sortOrder"] = int(remaining.size() - 1);
    }
    EXPECT_EQ(stored(), remaining);
    db.stopWatching(watch);
}

TEST_F(SandboxEndpointsTest, TheEngineProfileOfANodeGoesThroughTheServicesUpstreamProxy) {
    const Json tree = seed("nodes")["treeList"];
    const Json proxies = sandbox->info()["proxies"];

    // A device that is not a member gets the free levels only.
    ASSERT_TRUE(runTask(api->deviceLogin()));
    hooks.toasts.clear();
    int memberOnly = 0;
    for (const Json& category : tree) {
        for (const Json& node : category["nodes"]) {
            if (node["level"].get<int>() > 0 && memberOnly == 0)
                memberOnly = node["id"].get<int>();
        }
    }
    ASSERT_NE(memberOnly, 0);
    EXPECT_EQ(runTask(api->getClashInfo(memberOnly)), QString());
    EXPECT_EQ(hooks.toasts.value(0), QStringLiteral("连接失败"));

    signInAsMember();
    // The free node is asked for under its row id 0, the others under their own.
    std::vector<std::pair<int, Json>> targets{{0, seed("freeNode")["node"]}};
    for (const Json& category : tree) {
        for (const Json& node : category["nodes"])
            targets.emplace_back(node["id"].get<int>(), node);
    }
    for (const auto& [id, node] : targets) {
        const QString text = runTask(api->getClashInfo(id));
        ASSERT_FALSE(text.isEmpty()) << id;
        const YAML::Node profile = YAML::Load(text.toStdString());
        ASSERT_EQ(profile["proxies"].size(), 1u) << id;
        const YAML::Node proxy = profile["proxies"][0];
        const std::string type = proxy["type"].as<std::string>();
        ASSERT_TRUE(proxies.contains(type)) << id << ' ' << type;
        const Json& upstream = proxies[type];
        EXPECT_EQ(proxy["server"].as<std::string>(), "127.0.0.1") << id;
        EXPECT_EQ(proxy["port"].as<int>(), upstream["port"].get<int>()) << id;
        EXPECT_EQ(node["port"], upstream["port"]) << id; // the node's own address is the proxy
        EXPECT_EQ(proxy["username"].as<std::string>(), upstream["username"].get<std::string>()) << id;
        EXPECT_EQ(proxy["password"].as<std::string>(), upstream["password"].get<std::string>()) << id;
        const YAML::Node group = profile["proxy-groups"][0];
        EXPECT_EQ(group["name"].as<std::string>(), "0Proxy") << id;
        ASSERT_EQ(group["proxies"].size(), 1u) << id;
        EXPECT_EQ(group["proxies"][0].as<std::string>(), proxy["name"].as<std::string>()) << id;
    }
    EXPECT_EQ(runTask(api->getClashInfo(987654)), QString()); // no such node

    // A connection through each kind of upstream proxy, with the profile's
    // credentials, really crosses it to a local listener.
    for (const char* kind : {"socks5", "http"}) {
        const Json& upstream = proxies[kind];
        const int tunnelsBefore =
            sandbox->control("GET", QStringLiteral("/control/proxies"))[kind]["tunnels"].get<int>();
        QTcpServer target;
        ASSERT_TRUE(target.listen(QHostAddress::LocalHost));
        QTcpSocket socket;
        socket.setProxy(
            QNetworkProxy(std::string(kind) == "http" ? QNetworkProxy::HttpProxy : QNetworkProxy::Socks5Proxy,
                          QStringLiteral("127.0.0.1"),
                          quint16(upstream["port"].get<int>()),
                          str(upstream["username"]),
                          str(upstream["password"])));
        socket.connectToHost(QStringLiteral("127.0.0.1"), target.serverPort());
        ASSERT_TRUE(socket.waitForConnected(5000)) << kind << ' ' << socket.errorString().toStdString();
        ASSERT_TRUE(target.hasPendingConnections() || target.waitForNewConnection(5000)) << kind;
        QTcpSocket* accepted = target.nextPendingConnection();
        ASSERT_TRUE(accepted);
        socket.write("through");
        socket.waitForBytesWritten(2000);
        ASSERT_TRUE(spinUntil([&] { return accepted->bytesAvailable() >= 7; }, std::chrono::seconds(5)))
            << kind;
        EXPECT_EQ(accepted->readAll(), "through");
        EXPECT_TRUE(spinUntil([&] {
            return sandbox->control("GET", QStringLiteral("/control/proxies"))[kind]["tunnels"].get<int>() >
                   tunnelsBefore;
        })) << kind;
    }
}
