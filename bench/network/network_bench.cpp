// Run by hand: bench_network [runs]
// Stores a 5,000-node list the way the client does (API::getNodeList: a signed
// GET to a loopback server on a thread of its own, the envelope, AES decryption, the node records and
// one transaction of the node database, with the free node) against bare JSON
// parsing of the same plain list plus the same SQLite statements on the bare
// sqlite3 C API. Paired runs on fresh files, alternating which goes first;
// prints each pair and the ratio's min/median/max against its goal (at most
// 1.5x).
#include "database/app_database.h"
#include "log/logger.h"
#include "network/account_hooks.h"
#include "network/api.h"
#include "network/network_instance.h"

#include "support/loopback_http.h"
#include "support/task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QThread>

#include <QCoro/QCoroNetworkReply>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using nuvora::Json;
using namespace std::chrono_literals;

// Has to be a multiple of kCategories: 5000 / 25 gives 200 nodes per category. With a remainder
// the integer division would generate fewer nodes than kNodes, and the row checks after each run
// would end the program.
constexpr int kNodes = 5000;
constexpr int kCategories = 25;
constexpr double kGoal = 1.5;
// Used on both sides, to encrypt the served list and as the client's response key. AES-128 needs
// exactly 16 bytes, which this text has.
const QByteArray kKey = "bench-key-16byte";

// Stands in for the account side of the application. Nobody is logged in, and the login and
// profile coroutines finish at once without doing anything, so they add no work to the timing.
// Toasts go to stderr, where a message from the client can be seen beside the results.
class BenchHooks final : public nuvora::AccountHooks {
public:
    bool isLogin() override { return false; }
    bool isContextAttached() override { return true; }
    QCoro::Task<void> deviceLogin() override { co_return; }
    QCoro::Task<void> reLogin() override { co_return; }
    QCoro::Task<void> getProfile() override { co_return; }
    QCoro::Task<void> clearProfile() override { co_return; }
    void toast(const QString& text) override { std::fprintf(stderr, "toast: %s\n", qPrintable(text)); }
    QCoro::Task<QString> versionString() override { co_return QStringLiteral("6"); }
    QSize logicalViewSize() override { return {1066, 640}; }
};

// Every field is derived from the id, so each run works on the same data. Id 7 gives port 443 + 7
// % 7 = 443, the ws configuration because it is odd, level 1, "Region 7" and "City 7".
// protocolConfig is a string that contains JSON, not a nested object, and is stored as text.
Json serviceNode(int id) {
    const std::string n = std::to_string(id);
    return Json{{"id", id},
                {"name", "Node " + n},
                {"icon", "https://cdn.example/flags/" + std::to_string(id % 50) + ".png"},
                {"server", "node" + n + ".example.net"},
                {"port", 443 + id % 7},
                {"protocolConfig", id % 2 ? R"({"tls":true,"path":"/ws","network":"ws"})"
                                          : R"({"tls":false,"path":"/grpc","network":"grpc"})"},
                {"level", id % 3},
                {"status", 1},
                {"category1", "Region " + std::to_string(id % 9)},
                {"category2", "City " + std::to_string(id % 31)}};
}

Json nodeTree() {
    Json list = Json::array();
    for (int c = 0; c < kCategories; ++c) {
        Json nodes = Json::array();
        // Ids run from 1 to 5000 without gaps or repeats: the first node of the second category is
        // 1 * 200 + 0 + 1 = 201. Id 0 is left for the free node, as category id 0 is left for its
        // category.
        for (int i = 0; i < kNodes / kCategories; ++i)
            nodes.push_back(serviceNode(c * (kNodes / kCategories) + i + 1));
        list.push_back(Json{{"id", c + 1},
                            {"name", "Category " + std::to_string(c + 1)},
                            {"icon", "https://cdn.example/c.png"},
                            {"nodes", nodes}});
    }
    return Json{{"treeList", list}};
}

// AES-128-CBC with PKCS7, IV first, Base64, in the service's envelope.
QByteArray encryptedEnvelope(const Json& data) {
    const std::string plain = data.dump();
    const QByteArray iv = "0123456789abcdef";
    // PKCS7 adds between 1 and 16 bytes, so 32 spare bytes are always enough room for the padded
    // text.
    QByteArray out(qsizetype(plain.size()) + 32, '\0');
    int written = 0;
    int last = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(kKey.constData()),
                       reinterpret_cast<const unsigned char*>(iv.constData()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &written,
                      reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + written, &last);
    EVP_CIPHER_CTX_free(ctx);
    // Cuts the spare room off. For a plain text of 100 bytes the update writes 96, the six whole
    // blocks, and the final call writes the padded last block of 16, which makes 112.
    out.truncate(written + last);
    // The IV goes in front of the cipher text before encoding, so one Base64 string carries all
    // that is needed for decryption besides the key.
    return QByteArray::fromStdString(Json{{"code", 0}, {"data", (iv + out).toBase64().toStdString()}}.dump());
}

// Takes the success codes of both kinds of call: SQLITE_OK from open, exec and prepare,
// SQLITE_DONE or SQLITE_ROW from a step. Anything else prints SQLite's own message and ends the
// program, since a time measured over a failed write would mean nothing.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The parsed value outlives the step, so the text is bound without a copy (as
// the client binds its own).
void bindText(sqlite3_stmt* s, int i, const Json& value) {
    // Taken by reference, because a copy would be gone before the step reads it. A value that is
    // not a JSON string makes get_ref throw.
    const std::string& text = value.get_ref<const std::string&>();
    sqlite3_bind_text(s, i, text.data(), int(text.size()), SQLITE_STATIC);
}

// Parses the plain list and writes the same rows with the statements the node
// database runs for a full refresh (favourites read, both deletes, upserts).
double bareRun(const std::string& path, const std::string& plain, const std::string& freeNode) {
    // The path must name a new file: the CREATE TABLE statements fail if the tables exist. Opening
    // and creating the schema stay outside the timing, as clientRun also opens its database before
    // starting its timer.
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db,
          "open");
    check(sqlite3_exec(
              db,
              R"(CREATE TABLE "categories" ("id" INTEGER NOT NULL, "name" TEXT NOT NULL, )"
              R"("icon" TEXT NOT NULL, "sort_order" INTEGER NOT NULL DEFAULT 0, PRIMARY KEY ("id"));)"
              R"(CREATE TABLE "nodes" ("id" INTEGER NOT NULL, "name" TEXT NOT NULL, )"
              R"("icon" TEXT NOT NULL, "server" TEXT NOT NULL, "port" INTEGER NOT NULL, )"
              R"("protocol_config" TEXT NOT NULL, "level" INTEGER NOT NULL, "status" INTEGER NOT NULL, )"
              R"("category1" TEXT NOT NULL, "category2" TEXT NOT NULL, "is_collect" INTEGER NOT NULL )"
              R"(DEFAULT 0 CHECK ("is_collect" IN (0, 1)), "category_id" INTEGER NULL REFERENCES )"
              R"(categories (id), "sort_order" INTEGER NOT NULL DEFAULT 0, PRIMARY KEY ("id"));)",
              nullptr, nullptr, nullptr),
          db, "schema");
    QElapsedTimer timer;
    timer.start();
    // Both parses belong to the measured work, since the client has to parse its answers too.
    Json tree = Json::parse(plain);
    Json free = Json::parse(freeNode);
    check(sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* favourites = nullptr;
    check(sqlite3_prepare_v2(db, R"(SELECT "id" FROM "nodes" WHERE "is_collect" = 1;)", -1, &favourites,
                             nullptr),
          db, "prepare");
    // The tables are new, so this finds no rows. The query is still prepared and stepped, so that
    // its cost is part of the bare side.
    while (sqlite3_step(favourites) == SQLITE_ROW) {
    }
    sqlite3_finalize(favourites);
    check(sqlite3_exec(db, R"(DELETE FROM "categories"; DELETE FROM "nodes";)", nullptr, nullptr, nullptr),
          db, "delete");
    // Prepared once and reused for all 26 categories, and the node statement below likewise for
    // 5001 nodes, so SQL compilation is paid once per run. The ids are distinct and the tables
    // empty, so the conflict branch is never taken here.
    sqlite3_stmt* category = nullptr;
    check(sqlite3_prepare_v2(
              db,
              R"(INSERT INTO "categories" ("id", "name", "icon", "sort_order") VALUES (?, ?, ?, ?) )"
              R"(ON CONFLICT ("id") DO UPDATE SET "id" = excluded."id", "name" = excluded."name", )"
              R"("icon" = excluded."icon", "sort_order" = excluded."sort_order";)",
              -1, &category, nullptr),
          db, "prepare");
    sqlite3_stmt* node = nullptr;
    check(
        sqlite3_prepare_v2(
            db,
            R"(INSERT INTO "nodes" ("id", "name", "icon", "server", "port", "protocol_config", "level", )"
            R"("status", "category1", "category2", "category_id", "sort_order") VALUES )"
            R"((?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT ("id") DO UPDATE SET "id" = excluded."id", )"
            R"("name" = excluded."name", "icon" = excluded."icon", "server" = excluded."server", )"
            R"("port" = excluded."port", "protocol_config" = excluded."protocol_config", )"
            R"("level" = excluded."level", "status" = excluded."status", "category1" = excluded."category1", )"
            R"("category2" = excluded."category2", "category_id" = excluded."category_id", )"
            R"("sort_order" = excluded."sort_order";)",
            -1, &node, nullptr),
        db, "prepare");
    int categoryOrder = 0;
    int nodeOrder = 0;
    // The id and category are passed separately from the record, because the free node is written
    // under category 0, which its record does not name. nodeOrder counts on across categories: the
    // free node gets 0 and the node with id 201 gets 201. is_collect is not bound and takes its
    // default of 0.
    const auto writeNode = [&](const Json& n, int id, int categoryId) {
        sqlite3_bind_int(node, 1, id);
        bindText(node, 2, n["name"]);
        bindText(node, 3, n["icon"]);
        bindText(node, 4, n["server"]);
        sqlite3_bind_int(node, 5, n["port"].get<int>());
        bindText(node, 6, n["protocolConfig"]);
        sqlite3_bind_int(node, 7, n["level"].get<int>());
        sqlite3_bind_int(node, 8, n["status"].get<int>());
        bindText(node, 9, n["category1"]);
        bindText(node, 10, n["category2"]);
        sqlite3_bind_int(node, 11, categoryId);
        sqlite3_bind_int(node, 12, nodeOrder++);
        check(sqlite3_step(node), db, "node");
        // A statement that has been stepped must be reset before it can be bound again. Reset
        // keeps the old bindings, but each call replaces all twelve before the next step, so no
        // stale text pointer is read.
        sqlite3_reset(node);
    };
    const auto writeCategory = [&](int id, const Json& name, const Json& icon) {
        sqlite3_bind_int(category, 1, id);
        bindText(category, 2, name);
        bindText(category, 3, icon);
        sqlite3_bind_int(category, 4, categoryOrder++);
        check(sqlite3_step(category), db, "category");
        sqlite3_reset(category);
    };
    const Json& freeRow = free["data"]["node"];
    // The free answer holds no category, so the name is given here and the icon is borrowed from
    // the node. The temporary Json lives until the end of this statement, and the step runs inside
    // the call, so the uncopied text is still valid when SQLite reads it.
    writeCategory(0, Json("智能线路"), freeRow["icon"]);
    writeNode(freeRow, 0, 0);
    for (const Json& c : tree["treeList"]) {
        writeCategory(c["id"].get<int>(), c["name"], c["icon"]);
        for (const Json& n : c["nodes"])
            writeNode(n, n["id"].get<int>(), c["id"].get<int>());
    }
    // Both statements have to be finalized before the close below, because sqlite3_close refuses a
    // connection that still has open statements.
    sqlite3_finalize(category);
    sqlite3_finalize(node);
    check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");
    // Released inside the timing, as the client releases its parsed answer.
    tree = Json();
    free = Json();
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    sqlite3_close(db);
    // nodeOrder went up once per node written, so it must be 5001: the list plus the free node.
    if (nodeOrder != kNodes + 1) {
        std::fprintf(stderr, "bare wrote %d rows\n", nodeOrder);
        std::exit(1);
    }
    return ms;
}

// The network and the API are given pointers to hooks, so a Client must stay where it was built.
// Members are destroyed in reverse order: the API first, then the network it points to, and the
// hooks last. The database and the log belong to the caller and must outlive it.
struct Client {
    BenchHooks hooks;
    std::unique_ptr<nuvora::Network> network;
    std::unique_ptr<nuvora::API> api;

    Client(const QUrl& base, const QString& folder, nuvora::AppDatabase& db, nuvora::Logger& log) {
        nuvora::InterceptorContext context;
        context.hooks = &hooks;
        context.documentsDirectory = folder;
        context.signingSalt = QStringLiteral("bench-salt1");
        // Must be the key that encryptedEnvelope used, or the list cannot be decrypted.
        context.responseKey = kKey;
        context.fallbackDeviceId = QStringLiteral("6F9619FF-8B86-4D01-B42D-00CF4FC964FF");
        context.device.platform = QStringLiteral("linux");
        context.device.appVersion = QStringLiteral("1.0.0+1");
        network = std::make_unique<nuvora::Network>(nuvora::Network::Settings{}, context);
        // The base address is set before the API object is built, so the client is ready before
        // any request can be made.
        network->initClient(base);
        nuvora::API::Dependencies dependencies;
        dependencies.network = network.get();
        dependencies.hooks = &hooks;
        dependencies.database = &db;
        dependencies.log = &log;
        api = std::make_unique<nuvora::API>(std::move(dependencies));
    }
};

double clientRun(const QString& folder, nuvora::test::LoopbackHttpServer& server, nuvora::Logger& log) {
    nuvora::AppDatabase db(folder + QStringLiteral("/app.sqlite"),
                           {[](const QString& message, const QString& error) {
                               std::fprintf(stderr, "%s %s\n", qPrintable(message), qPrintable(error));
                           }});
    db.getCollectedNodeIds(); // opens and creates the file outside the timing
    Client client(server.url(QStringLiteral("/api/")), folder, db, log);
    // Started only after the client is built, so setting up the network layer is not counted. What
    // is measured is the one getNodeList call, from the request to the stored rows.
    QElapsedTimer timer;
    timer.start();
    const std::vector<nuvora::NodesCompanion> written = nuvora::test::runTask(client.api->getNodeList(), 60s);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    // Checks both the returned records and a fresh read of the table, each against the list plus
    // the free node. The time has already been taken, so this read costs the client nothing.
    if (written.size() != std::size_t(kNodes + 1) || db.getAllNodes().size() != std::size_t(kNodes + 1)) {
        std::fprintf(stderr, "the client wrote %zu rows\n", written.size());
        std::exit(1);
    }
    return ms;
}

// The same answer fetched over the same loopback with nothing else done: the
// part of the client's time that is the HTTP transfer alone.
QCoro::Task<qsizetype> bareFetch(QNetworkAccessManager* manager, QUrl url) {
    // Owned by the coroutine frame, so the reply is deleted when the task ends. The manager is
    // only pointed to and must live until then; fetchRun keeps it on its stack while the task
    // runs.
    std::unique_ptr<QNetworkReply> reply(manager->get(QNetworkRequest(url)));
    co_await reply.get();
    co_return reply->readAll().size();
}

// Fetches only the encrypted list, not the free node, and leaves the body undecoded. The manager
// is new each time, so opening a connection is part of the figure. The result is printed beside
// the ratio and never subtracted from it.
double fetchRun(nuvora::test::LoopbackHttpServer& server) {
    QNetworkAccessManager manager;
    QElapsedTimer timer;
    timer.start();
    const qsizetype size =
        nuvora::test::runTask(bareFetch(&manager, server.url(QStringLiteral("/api/v1/nodes"))), 60s);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    // An empty body would make the transfer look almost free, so it ends the program.
    if (size == 0) {
        std::fprintf(stderr, "the bare fetch got nothing\n");
        std::exit(1);
    }
    return ms;
}

// The service on a thread of its own, as a remote one: on the client's thread
// it could answer only while the client's own work paused.
struct ServiceThread {
    // Answers must be registered before start(), while the server still belongs to the caller's
    // thread. The thread is declared after the server and so is destroyed before it.
    nuvora::test::LoopbackHttpServer server;
    QThread thread;

    void start() {
        // Only the thread an object lives in may move it elsewhere, so this comes before the
        // thread starts and must be called from the thread that created the server.
        server.moveToThread(&thread);
        thread.start();
    }
    ~ServiceThread() {
        // quit() ends the thread's event loop and wait() blocks until it has really stopped. Qt
        // aborts the program if a QThread is destroyed while running. If start() was never called,
        // both return at once.
        thread.quit();
        thread.wait();
    }
};

} // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    QTemporaryDir home;
    // Whatever the client logs stays out of the user's folders.
    qputenv("HOME", home.path().toUtf8());
    // Set as well as HOME, because Qt prefers this variable when it is present and an inherited
    // value would lead out of the temporary folder. Both come before the application object and
    // the logger.
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;

    const Json tree = nodeTree();
    // The same tree supplies this plain text for the bare side and the encrypted answer for the
    // server, so both sides end up storing the same nodes.
    const std::string plain = tree.dump();
    // The free node is served in the same envelope, but with its data as a plain object instead of
    // an encrypted string. The bare side parses this very text.
    const Json freeEnvelope = Json{{"code", 0}, {"data", Json{{"node", serviceNode(0)}}}};
    const std::string freeText = freeEnvelope.dump();
    ServiceThread service;
    nuvora::test::LoopbackHttpServer& server = service.server;
    server.answer("/api/v1/nodes", {200, encryptedEnvelope(tree)});
    server.answer("/api/v1/nodes/0", {200, QByteArray::fromStdString(freeText)});
    service.start();
    nuvora::Logger log({home.path() + QStringLiteral("/logs"), {}});

    std::vector<double> ratios;
    for (int run = 0; run < runs; ++run) {
        // A new folder per run gives both sides an empty database file and is deleted at the end
        // of the iteration. The bare side depends on this, since it creates its tables
        // unconditionally.
        QTemporaryDir dir;
        const std::string bare = dir.filePath(QStringLiteral("bare.sqlite")).toStdString();
        double clientMs = 0;
        double bareMs = 0;
        // Alternate which goes first, so a warm cache favours neither.
        if (run % 2 == 0) {
            // Even runs, starting with the first, measure the client first, and odd runs the bare
            // side.
            clientMs = clientRun(dir.path(), server, log);
            bareMs = bareRun(bare, plain, freeText);
        } else {
            bareMs = bareRun(bare, plain, freeText);
            clientMs = clientRun(dir.path(), server, log);
        }
        const double fetchMs = fetchRun(server);
        ratios.push_back(clientMs / bareMs);
        std::printf(
            "run %d: %d nodes fetched, decrypted, read and stored in one transaction %.1f ms; bare JSON "
            "parse + the same inserts %.1f ms; ratio %.2fx (a bare HTTP fetch of the answer alone: "
            "%.1f ms)\n",
            run + 1, kNodes, clientMs, bareMs, ratios.back(), fetchMs);
        // Shows each pair as soon as it is measured, even when the output goes to a pipe or a
        // file.
        std::fflush(stdout);
    }
    std::sort(ratios.begin(), ratios.end());
    // The middle value for an odd count (index 4 of 9) and the mean of the two middle ones for an
    // even count (indexes 1 and 2 of 4). The list has at least one entry because runs is never
    // below 1.
    const double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                            : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
    // The verdict rests on the median, so one disturbed run does not decide it. It is only
    // printed: the exit status is 0 whether or not the goal was met.
    std::printf(
        "ratio client / bare over %d runs: min %.2fx, median %.2fx, max %.2fx (goal: at most %.1fx) %s\n",
        runs, ratios.front(), median, ratios.back(), kGoal, median <= kGoal ? "MET" : "NOT MET");
    return 0;
}
