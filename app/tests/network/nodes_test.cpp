/*
 * Runs the API's node operations against a local server with canned answers and a real SQLite
 * database in the fixture's directory, then checks three results: the returned value, the stored
 * rows and the log text. A test sets the answers with server.answer, runs a task to its end
 * through runTask and reads the tables back through rows() and categories(). The log grows during
 * a whole test, so repeated checks compare a count taken before a call with one taken after it.
 * The ping tests replace the ping tool with small shell scripts and rebuild the API around them.
 */
#include "network_test_support.h"

#include "database/app_database.h"
#include "log/logger.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <tuple>
#include <vector>

using namespace nuvora;
using namespace nuvora::test;

namespace {

// id, categoryId, sortOrder, isCollect (rows() lists them by id)
using Row = std::tuple<int, std::optional<int>, int, bool>;
// id, sortOrder
using CategoryRow = std::pair<int, int>;

// The id runs through the name, icon and server address, so a test can tell which node filled a
// row: id 77 gives server 10.0.0.77. protocolConfig is a JSON text inside the JSON, not a nested
// object.
Json serviceNode(int id, int port = 443) {
    const std::string n = std::to_string(id);
    return Json{{"id", id},
                {"name", "node " + n},
                {"icon", "https://flags.test/" + n + ".png"},
                {"server", "10.0.0." + n},
                {"port", port},
                {"protocolConfig", R"({"tls":true,"path":"/ws","network":"ws"})"},
                {"level", 0},
                {"status", 1},
                {"category1", "A"},
                {"category2", ""}};
}

// {"treeList": [...]}: each category with its node ids.
Json tree(const std::vector<std::pair<int, std::vector<int>>>& categories) {
    // Both lists start as explicit arrays because a default Json value is null. That way tree({})
    // sends "treeList": [] and a category without ids sends "nodes": [].
    Json list = Json::array();
    for (const auto& [id, nodes] : categories) {
        Json members = Json::array();
        for (const int node : nodes)
            members.push_back(serviceNode(node));
        list.push_back(Json{{"id", id},
                            {"name", "category " + std::to_string(id)},
                            {"icon", "https://icons.test/" + std::to_string(id)},
                            {"nodes", members}});
    }
    return Json{{"treeList", list}};
}

// Adds a database, a logger and an API built on both to the network fixture. The API only receives
// pointers to them, so they have to exist before it is used.
class NodesTest : public NetworkFixture {
protected:
    // Member initialisers run before the constructor body, so db and log are already built when
    // the API takes their addresses here.
    NodesTest() { usePing(QStringLiteral("ping")); }

    // Replaces the whole API, since the ping program is fixed when it is constructed. Database,
    // logger and hooks stay the same objects, so stored rows and earlier log lines survive the
    // change.
    void usePing(const QString& program) {
        api = std::make_unique<API>(
            API::Dependencies{network.get(), &hooks, [this] { return now; }, db.get(), &log, program});
    }

    // Sends the data encrypted, while several tests send the same kind of data in a plain
    // envelope. Both forms have to lead to the same stored rows.
    void serveList(const Json& data) { server.answer("/api/v1/nodes", {200, encryptedEnvelope(data)}); }
    // The free node as the service sends it (its own id is not the row's).
    void serveFreeNode() {
        server.answer("/api/v1/nodes/0", {200, envelope(0, Json{{"node", serviceNode(77)}})});
    }

    std::vector<Row> rows() {
        std::vector<Row> out;
        for (const Node& node : db->getAllNodes())
            out.emplace_back(node.id, node.categoryId, node.sortOrder, node.isCollect);
        std::sort(out.begin(), out.end()); // by id: equal sort orders come in any order
        return out;
    }
    std::vector<CategoryRow> categories() {
        std::vector<CategoryRow> out;
        // Looks up a fixed set of ids, so a category outside this list stays invisible to the
        // comparisons. A test that uses another category id must add it here.
        for (const Category& category : db->getCategoriesByIds({0, 10, 20, 30, 40}))
            out.emplace_back(category.id, category.sortOrder);
        std::sort(out.begin(), out.end());
        return out;
    }
    // An entry without an id becomes -1, which no test expects, so it shows up as a readable
    // mismatch instead of an exception.
    static std::vector<int> ids(const std::vector<NodesCompanion>& written) {
        std::vector<int> out;
        for (const NodesCompanion& row : written)
            out.push_back(row.id.value_or(-1));
        return out;
    }

    QString logText() {
        // Flushing comes first so that lines the logger still holds reach the files before they
        // are read.
        log.flush();
        QString text;
        const QDir logs(dir.path() + QStringLiteral("/logs"));
        for (const QString& name : logs.entryList(QDir::Files)) {
            QFile file(logs.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(file.readAll());
        }
        return text;
    }
    // Counts over everything logged since the test began, not since the last call. Callers
    // therefore take a count first and expect it to grow by a set number.
    int logCount(const QString& text) { return int(logText().count(text)); }

    // An executable shell script in the test folder.
    QString script(const QString& name, const QByteArray& body) {
        const QString path = dir.path() + u'/' + name;
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("#!/bin/sh\n" + body);
        // The file must be closed before it is run: Linux refuses to execute a file that is still
        // open for writing. The owner's execute bit set next lets it start as a program.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    // Declared ahead of db because the database's error callback appends to it. Members are
    // destroyed in reverse order, so the list outlives the database.
    QStringList dbErrors;
    // The lambda is called on the spot to build the options, as the directory is known only once
    // the fixture's folder exists. logText() reads from the same "logs" folder.
    Logger log{[this] {
        FileLogOutput::Options options;
        options.logsDirectory = dir.path() + QStringLiteral("/logs");
        return options;
    }()};
    std::unique_ptr<AppDatabase> db = std::make_unique<AppDatabase>(
        dir.path() + QStringLiteral("/app.sqlite"),
        AppDatabase::Dependencies{[this](const QString& message, const QString&) { dbErrors << message; }});
};

// Checks the numbering and the replacement of old contents. The two cases share one database, so
// the second also shows that a full refresh removes the row and the category 0 that the first one
// stored.
TEST_F(NodesTest, AFullRefreshWritesTheFreeNodeFirstAndTheRestInServiceOrder) {
    struct Case {
        bool freeNode;
        std::vector<Row> rows;
        std::vector<CategoryRow> categories;
    };
    // The node counter runs on across category borders, and the free node uses up one number in
    // each table. With it, node 3, the first of category 20, gets 3 and category 20 gets 2;
    // without it they get 2 and 1.
    const Case cases[] = {
        {true,
         {{0, 0, 0, false},
          {1, 10, 1, false},
          {2, 10, 2, false},
          {3, 20, 3, false},
          {4, 20, 4, false},
          {5, 30, 5, false},
          {6, 30, 6, false}},
         {{0, 0}, {10, 1}, {20, 2}, {30, 3}}},
        // Without the free node (its endpoint fails) the counters start at 0.
        {false,
         {{1, 10, 0, false},
          {2, 10, 1, false},
          {3, 20, 2, false},
          {4, 20, 3, false},
          {5, 30, 4, false},
          {6, 30, 5, false}},
         {{10, 0}, {20, 1}, {30, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freeNode ? "with the free node" : "without the free node");
        // Sets the failing answer first, because answers stay in place between passes;
        // serveFreeNode() then overwrites it where the case wants the node.
        server.answer("/api/v1/nodes/0", {404});
        if (c.freeNode)
            serveFreeNode();
        serveList(tree({{10, {1, 2}}, {20, {3, 4}}, {30, {5, 6}}}));
        const std::vector<NodesCompanion> written = runTask(api->getNodeList());
        EXPECT_EQ(rows(), c.rows);
        EXPECT_EQ(categories(), c.categories);
        std::vector<int> expectedIds;
        for (const Row& row : c.rows)
            expectedIds.push_back(std::get<0>(row));
        // The written list is compared unsorted, so this checks its order too: the free node
        // first, then the service's order, which here is also ascending by id.
        EXPECT_EQ(ids(written), expectedIds);
    }
    // The first request recorded is the one for the list, and a call without arguments asks for
    // favs=0.
    EXPECT_TRUE(server.requests().first().path.endsWith("v1/nodes?favs=0&flat=0"))
        << server.requests().first().path.toStdString();

    // The free rows carry the free node's own columns under id 0.
    serveFreeNode();
    runTask(api->getNodeList());
    const std::optional<Node> free = db->getNodeById(0);
    ASSERT_TRUE(free);
    EXPECT_EQ(free->server, QStringLiteral("10.0.0.77"));
    EXPECT_EQ(free->protocolConfig, (ProtocolConfig{true, QStringLiteral("/ws"), QStringLiteral("ws")}));
    const std::vector<Category> freeCategory = db->getCategoriesByIds({0});
    ASSERT_EQ(freeCategory.size(), 1u);
    // The category of the free node has a fixed name instead of the node's own "node 77", but its
    // icon is the node's icon.
    EXPECT_EQ(freeCategory[0].name, QStringLiteral("智能线路"));
    EXPECT_EQ(freeCategory[0].icon, QStringLiteral("https://flags.test/77.png"));
}

// Marks nodes 5 and 9, then refreshes with a list that holds only 5 and a new 6. Node 5 keeps its
// mark, node 9 disappears although it was a favourite, and node 6 starts unmarked.
TEST_F(NodesTest, AFullRefreshKeepsTheFavouritesItStillLists) {
    serveList(tree({{10, {5, 9}}}));
    runTask(api->getNodeList());
    ASSERT_TRUE(db->collectNode(5, true));
    ASSERT_TRUE(db->collectNode(9, true));

    serveList(tree({{10, {5}}, {20, {6}}}));
    const std::vector<NodesCompanion> written = runTask(api->getNodeList());
    EXPECT_EQ(rows(), (std::vector<Row>{{5, 10, 0, true}, {6, 20, 1, false}}));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].isCollect, true); // the result carries the mark too
    // For a node that was not marked the written entry leaves the column unset instead of false;
    // the stored row still reads false.
    EXPECT_EQ(written[1].isCollect, std::nullopt);
}

// A favourites refresh only adds to the tables: it marks what the answer lists and leaves all
// other rows alone, the opposite of a full refresh, which replaces them.
TEST_F(NodesTest, AFavouritesRefreshDeletesNothingAndKeepsTheOrder) {
    serveList(tree({{10, {1, 2}}, {20, {3}}}));
    runTask(api->getNodeList());

    // The service answers favs=1 with the favourites only; 7 is new here.
    server.answer("/api/v1/nodes", {200, envelope(0, tree({{20, {3, 7}}}))});
    const std::vector<NodesCompanion> written = runTask(api->getNodeList(true));
    EXPECT_EQ(ids(written), (std::vector<int>{3, 7}));
    // The list request is second to last in the record because a refresh sends one more request
    // after it.
    EXPECT_EQ(server.requests()[server.requests().size() - 2].path,
              QByteArray("/api/v1/nodes?favs=1&flat=0"));
    // Node 3 keeps its sort order 2 although it comes first in this answer, and gains the mark.
    // Node 7 has no earlier order to keep and gets 0. Nodes 1 and 2, absent from the answer, stay
    // as they were.
    EXPECT_EQ(rows(),
              (std::vector<Row>{{1, 10, 0, false}, {2, 10, 1, false}, {3, 20, 2, true}, {7, 20, 0, true}}));
    EXPECT_EQ(categories(), (std::vector<CategoryRow>{{10, 0}, {20, 1}}));

    // Both refreshes at once, as the node controller starts them: whichever
    // commits last, a favourite that the full list holds ends up marked.
    db->collectNode(3, false);
    // Canned answers are matched on the path without its query, so the favs=0 and the favs=1
    // request both receive this list. Node 3 is in it, and its mark was just cleared, so a mark at
    // the end can only come from the refreshes.
    server.answer("/api/v1/nodes", {200, envelope(0, tree({{10, {1}}, {20, {3}}}))});
    auto full = api->getNodeList();
    auto favourites = api->getNodeList(true);
    runTask(std::move(favourites));
    runTask(std::move(full));
    const std::optional<Node> three = db->getNodeById(3);
    ASSERT_TRUE(three);
    EXPECT_TRUE(three->isCollect);
}

// Stores a list with one favourite, then lets refreshes fail at different stages: reading the
// data, finding nothing to store, and writing either table. Each time the result is empty, one
// line is logged and both tables stay exactly as before.
TEST_F(NodesTest, AFailedRefreshLeavesTheOldList) {
    serveList(tree({{10, {1, 2}}, {20, {3}}}));
    runTask(api->getNodeList());
    db->collectNode(2, true);
    const std::vector<Row> before = rows();
    const std::vector<CategoryRow> categoriesBefore = categories();
    const QString path = db->path();

    Json malformed = tree({{10, {4}}, {20, {5}}});
    // Only the second category is damaged, by a port sent as text. Node 4 in the first category is
    // well formed, so finding it in the table would mean the list was stored piece by piece.
    malformed["treeList"][1]["nodes"][0]["port"] = "443";
    struct Case {
        const char* name;
        Json data;
        const char* trigger; // makes the database refuse a write
        QString logged;
    };
    const Case cases[] = {
        {"a malformed node in the last category", malformed, nullptr, "getNodeList 网络请求失败: "},
        {"data that is no object", nullptr, nullptr, "getNodeList: 返回的数据无效。"},
        {"no categories", tree({}), nullptr, "getNodeList: 没有数据返回"},
        {"categories without nodes",
         tree({{10, {}}, {20, {}}}),
         nullptr,
         "getNodeList 网络请求失败: 节点存储失败, 数据回滚"},
        {"node rows refused",
         tree({{10, {4}}}),
         R"(CREATE TRIGGER refuse BEFORE INSERT ON "nodes" BEGIN SELECT RAISE(ABORT, 'refused'); END;)",
         "getNodeList 网络请求失败: 节点存储失败, 数据回滚"},
        {"category rows refused",
         tree({{10, {4}}}),
         R"(CREATE TRIGGER refuse BEFORE INSERT ON "categories" BEGIN SELECT RAISE(ABORT, 'refused'); END;)",
         "getNodeList 网络请求失败: 类别存储失败, 数据回滚"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A second connection to the same file. Triggers belong to the database file, so one
        // created here also stops the API's own connection. RAISE(ABORT) makes the INSERT fail
        // with an error.
        SQLite::Database raw(path.toStdString(), SQLite::OPEN_READWRITE);
        // A trigger stays in the file after its case, so it is dropped first. Otherwise the last
        // case could not create one of the same name.
        raw.exec(R"(DROP TRIGGER IF EXISTS refuse;)");
        if (c.trigger)
            raw.exec(c.trigger);
        server.answer("/api/v1/nodes", {200, envelope(0, c.data)});
        // Several cases expect the same text, two of them word for word, so only the growth by one
        // shows that this pass logged its own line.
        const int logged = logCount(c.logged);
        EXPECT_TRUE(runTask(api->getNodeList()).empty());
        EXPECT_EQ(logCount(c.logged), logged + 1);
        EXPECT_EQ(rows(), before);
        EXPECT_EQ(categories(), categoriesBefore);
    }
}

// Unlike a list refresh, this operation lets a database error reach the caller. A failed request
// is still only logged.
TEST_F(NodesTest, TheFreeNodeSyncWritesItsRowsOrPassesTheFailureOn) {
    server.answer("/api/v1/nodes/0", {404});
    runTask(api->syncFreeNode()); // nothing to write, nothing thrown
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(logCount(QStringLiteral("getNode 网络请求失败")), 1);

    serveFreeNode();
    runTask(api->syncFreeNode());
    EXPECT_EQ(rows(), (std::vector<Row>{{0, 0, 0, false}}));
    EXPECT_EQ(categories(), (std::vector<CategoryRow>{{0, 0}}));

    SQLite::Database raw(db->path().toStdString(), SQLite::OPEN_READWRITE);
    raw.exec(R"(CREATE TRIGGER refuse BEFORE INSERT ON "nodes" BEGIN SELECT RAISE(ABORT, 'refused'); END;)");
    // Gives the stored category a name the sync would not write. If the category write were kept
    // after the node is refused, the name would no longer read 'old'.
    raw.exec(R"(UPDATE "categories" SET "name" = 'old';)");
    EXPECT_THROW(runTask(api->syncFreeNode()), DatabaseError);
    // The category written before the refused node is undone with it.
    EXPECT_EQ(db->getCategoriesByIds({0}).at(0).name, QStringLiteral("old"));
}

TEST_F(NodesTest, EngineConfigurationAndFavouritesUpload) {
    struct Case {
        Json data;
        QString content;
        bool logged;
    };
    // Missing or null content is a normal empty configuration and logs nothing. Content of another
    // type also gives an empty text, but with one log line.
    const Case cases[] = {
        {Json{{"content", "proxies: []"}}, "proxies: []", false},
        {Json{{"content", nullptr}}, "", false},
        {Json::object(), "", false},
        {Json{{"content", 5}}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.dump());
        server.answer("/api/v1/nodes/42/clash", {200, envelope(0, c.data)});
        const int logged = logCount(QStringLiteral("getClashInfo 网络请求失败: "));
        EXPECT_EQ(runTask(api->getClashInfo(42)), c.content);
        EXPECT_EQ(logCount(QStringLiteral("getClashInfo 网络请求失败: ")), logged + (c.logged ? 1 : 0));
    }
    EXPECT_TRUE(hooks.toasts.isEmpty());

    server.answer("/api/v1/nodes/favs", {200, envelope(0, Json{{"success", true}})});
    EXPECT_TRUE(runTask(api->uploadCollectNodes({3, 5})));
    EXPECT_EQ(server.requests().last().method, QByteArray("PUT"));
    EXPECT_EQ(server.requests().last().body, QByteArray(R"({"nodeIds":[3,5]})"));
    server.answer("/api/v1/nodes/favs", {200, envelope(0, Json{{"success", false}})});
    // The result follows the "success" member, not the HTTP status, which is 200 both times. An
    // empty list is still sent, as an empty array.
    EXPECT_FALSE(runTask(api->uploadCollectNodes({})));
    EXPECT_EQ(server.requests().last().body, QByteArray(R"({"nodeIds":[]})"));
}

// Every node endpoint answers its default for every malformed answer, with a
// line in the log (the engine configuration toasts for the HTTP client's
// failures instead).
TEST_F(NodesTest, MalformedAnswersGiveEachOperationsDefault) {
    // One operation with its path, a check that it returned its default, and the log text expected
    // for each kind of bad answer.
    struct Operation {
        const char* name;
        QByteArray path;
        std::function<bool(API&)> givesDefault;
        QString rejected;    // logged when the client rejects the answer; "toast" for the toast
        QString textData;    // logged when the data is a text that is not Base64 ("" nothing)
        Json wrongField;     // data holding a field of the wrong type
        QString wrongLogged; // logged for it ("" nothing)
    };
    Json badList = tree({{10, {1}}});
    // A nested object that would be a fine configuration in itself, wrong here only because the
    // field has to be a text.
    badList["treeList"][0]["nodes"][0]["protocolConfig"] = Json{{"tls", true}};
    Json badNode = Json{{"node", serviceNode(1)}};
    badNode["node"]["port"] = "443";
    // The log texts must not contain one another, or one operation's lines would be counted for
    // the other: "getNode " with its space does not occur in "getNodeList ".
    const Operation operations[] = {
        {"getNodeList",
         "/api/v1/nodes",
         [](API& a) { return runTask(a.getNodeList()).empty(); },
         "getNodeList 网络请求失败: ",
         "getNodeList: 返回的数据无效。",
         badList,
         "getNodeList 网络请求失败: "},
        {"getFreeNode",
         "/api/v1/nodes/0",
         [](API& a) { return !runTask(a.getFreeNode()); },
         "getNode 网络请求失败",
         "getNode: 节点数据无效。",
         badNode,
         "getNode 网络请求失败"},
        {"getClashInfo",
         "/api/v1/nodes/7/clash",
         [](API& a) { return runTask(a.getClashInfo(7)).isEmpty(); },
         "toast",
         "getClashInfo 网络请求失败: ",
         Json{{"content", Json::array()}},
         "getClashInfo 网络请求失败: "},
        {"uploadCollectNodes",
         "/api/v1/nodes/favs",
         [](API& a) { return !runTask(a.uploadCollectNodes({1})); },
         "uploadCollectNodes 网络请求失败: ",
         "",
         Json{{"success", "true"}},
         ""},
    };
    // Encrypted under a different key, so the text is proper Base64 but cannot be decrypted. The
    // client rejects it, while a text that is not Base64 at all is handed on to the operation as
    // it is.
    const QByteArray badPadding =
        envelope(0, encryptForTest("{\"a\":1}", "another key 1234", "fedcba9876543210").toStdString());
    struct Answer {
        const char* name;
        CannedAnswer answer;
        bool rejected; // else the data reaches the operation as a text
    };
    const Answer answers[] = {
        {"not JSON", {200, "<html>busy</html>"}, true},
        {"a wrong envelope", {200, R"({"code":"0","data":{}})"}, true},
        {"an envelope code 500", {200, envelope(500, nullptr, QStringLiteral("boom"))}, true},
        {"HTTP 500", {500, envelope(0, Json::object())}, true},
        {"a bad padding", {200, badPadding}, true},
        {"bad Base64", {200, envelope(0, "not base64 at all!")}, false},
    };
    for (const Operation& op : operations) {
        // Runs one bad answer through one operation. Toasts are cleared first so that an earlier
        // one cannot satisfy the check, and the log is counted only when a log line is expected.
        const auto check = [&](const char* what, const CannedAnswer& answer, const QString& logged) {
            SCOPED_TRACE(std::string(op.name) + ": " + what);
            server.answer(op.path, answer);
            hooks.toasts.clear();
            const int before = logged.isEmpty() || logged == "toast" ? 0 : logCount(logged);
            EXPECT_TRUE(op.givesDefault(*api));
            if (logged == "toast") {
                // value() gives an empty string when no toast was shown and the index is -1, so
                // the check fails cleanly instead of reading outside the list.
                EXPECT_EQ(hooks.toasts.value(hooks.toasts.size() - 1), QStringLiteral("连接失败"));
            } else if (!logged.isEmpty()) {
                EXPECT_EQ(logCount(logged), before + 1);
            }
        };
        for (const Answer& a : answers)
            check(a.name, a.answer, a.rejected ? op.rejected : op.textData);
        // With the six shared answers this makes seven checks per operation. An upload answered
        // with the text "true" counts as not successful and logs nothing.
        check("a field of the wrong type", {200, envelope(0, op.wrongField)}, op.wrongLogged);
    }
}

TEST_F(NodesTest, TcpProbeMeasuresAConnectionAndFailsOnAClosedPort) {
    QTcpServer listener;
    // Without a port argument the system picks a free one, which serverPort() reports. The
    // listener has to stay open until the loop has used it.
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    struct Case {
        quint16 port;
        bool reached;
        QString logged;
    };
    const Case cases[] = {
        {listener.serverPort(),
         true,
         QStringLiteral("TCP测速成功: node=probe, server=127.0.0.1, port=%1, delay=")},
        {closedPort(), false, QStringLiteral("TCP测速异常: node=probe, server=127.0.0.1, port=%1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        Node node;
        node.name = QStringLiteral("probe");
        node.server = QStringLiteral("127.0.0.1");
        node.port = c.port;
        const int latency = runTask(api->getTcpLatency(node), 5s);
        if (c.reached) {
            // A connection on the same machine can take less than a millisecond, so 0 is a valid
            // result. Failures are told apart by -2.
            EXPECT_GE(latency, 0);
        } else {
            EXPECT_EQ(latency, -2);
        }
        EXPECT_TRUE(logText().contains(c.logged.arg(c.port))) << logText().toStdString();
    }
}

// Covers the real tool, arguments passed on unchanged, a refused host, a tool that gets no reply
// and a program that does not exist. The failures all return -2 and differ only in the log.
TEST_F(NodesTest, PingProbeRunsThePingToolWithoutAShell) {
    // A stand-in that records its arguments and answers like the real tool.
    const QString recorder = script(QStringLiteral("record-ping"), R"(
for a in "$@"; do printf '%s\n' "$a"; done > "$(dirname "$0")/args"
echo "PING x (127.0.0.1) 56(84) bytes of data."
echo "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=12.7 ms"
echo "rtt min/avg/max/mdev = 12.7/12.7/12.7/0.000 ms"
)");
    const QString silent = script(QStringLiteral("lost-ping"), R"(
echo "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data."
echo "1 packets transmitted, 0 received, 100% packet loss, time 0ms"
exit 1
)");
    struct Case {
        QString program;
        QString host;
        int latency; // -1: any time of 0 or more
        QString logged;
    };
    // The recorder reports 12.7 ms and the result is 12, so the fraction is cut off, not rounded.
    // The host with a semicolon is passed on as one argument; the one with a leading dash is
    // refused before the tool starts.
    const Case cases[] = {
        {"ping", "127.0.0.1", -1, "Ping测速成功: host=127.0.0.1, delay="},
        {recorder, "127.0.0.1; touch pwned", 12, "Ping测速成功: host=127.0.0.1; touch pwned, delay=12ms"},
        {recorder, "-fc9", -2, "Ping测速异常: host=-fc9"},
        {silent, "127.0.0.1", -2, "Ping测速结束但无结果: host=127.0.0.1"},
        {dir.path() + "/no-such-ping", "127.0.0.1", -2, "Ping测速异常: host=127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.program + u' ' + c.host).toStdString());
        // Deletes the previous run's record. Without this, the arguments of the second case would
        // still be there when the refused host is checked for leaving none.
        QFile::remove(dir.path() + QStringLiteral("/args"));
        usePing(c.program);
        const int latency = runTask(api->getPingLatency(c.host), 6s);
        if (c.latency == -1) {
            EXPECT_GE(latency, 0);
        } else {
            EXPECT_EQ(latency, c.latency);
        }
        EXPECT_TRUE(logText().contains(c.logged)) << logText().toStdString();
        QFile args(dir.path() + QStringLiteral("/args"));
        if (c.program == recorder && c.latency >= 0) {
            ASSERT_TRUE(args.open(QIODevice::ReadOnly));
            // The script writes one argument per line, so a host with spaces still shows as a
            // single entry. The "--" before it ends the options, so the tool cannot read the host
            // as one.
            EXPECT_EQ(QString::fromUtf8(args.readAll()).split(u'\n', Qt::SkipEmptyParts),
                      (QStringList{"-4", "-n", "-c", "1", "-W", "2", "-t", "255", "--", c.host}));
        } else if (c.program == recorder) {
            EXPECT_FALSE(args.exists()); // a refused host never reaches the tool
        }
    }
    EXPECT_FALSE(QFile::exists(dir.path() + QStringLiteral("/pwned")));
}

TEST_F(NodesTest, AHangingPingIsKilledAtTheLimit) {
    // The shell writes its own process id and then becomes sleep through exec, which keeps that
    // id. The id in the file is therefore that of the process that hangs, with no child left
    // behind.
    usePing(script(QStringLiteral("hanging-ping"), R"(echo $$ > "$(dirname "$0")/pid"
exec sleep 30
)"));
    EXPECT_EQ(runTask(api->getPingLatency(QStringLiteral("127.0.0.1")), 6s), -2);
    EXPECT_TRUE(logText().contains(QStringLiteral("Ping测速硬超时: host=127.0.0.1")));
    QFile pidFile(dir.path() + QStringLiteral("/pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt());
    // toInt() gives 0 for text that is no number, and kill with id 0 addresses the caller's own
    // process group, which would make the next check meaningless.
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and only asks whether the process exists. A killed process that
    // nobody has waited for still counts as existing, so a failure here shows both steps happened.
    EXPECT_NE(::kill(pid, 0), 0); // gone, and reaped
}

} // namespace
