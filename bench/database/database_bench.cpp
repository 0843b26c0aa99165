// Run by hand: bench_database [runs]
// Inserts 10,000 nodes in one transaction and reads them back sorted, through
// AppDatabase and through the same statements on the bare sqlite3 C API, in
// paired runs on fresh files; prints each pair and the ratio's min/median/max
// against its goal (at most 1.5x). The nodes share two protocol
// configurations, as a real node list shares a few.
#include "database/app_database.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Builds one list of nodes in memory and times how long two routes take to write it and read it
// back. companions() makes the rows for databaseRun(), and bareRows() turns the same rows into
// plain UTF-8 strings and ints for bareRun(), so both sides store equal values. Each run creates
// its tables before its timer starts, and main() hands it a path in a new temporary directory.
// main() collects one time ratio per pair and judges the median. A read that returns the wrong
// number of rows ends the process with status 1, so such a run never reaches the statistics.
constexpr int kNodes = 10000;
// Compared with the median alone; it decides the printed verdict and leaves the exit status as it
// is.
constexpr double kGoal = 1.5;

// Three statements in one string, which sqlite3_exec runs in turn. "nodes" has no index on
// "sort_order", so the ordered read has to sort the rows. The default on "is_collect" matters
// because kUpsert leaves that column out: a new row gets 0.
constexpr const char* kSchema =
    R"(CREATE TABLE IF NOT EXISTS "categories" ("id" INTEGER NOT NULL, "name" TEXT NOT NULL, )"
    R"("icon" TEXT NOT NULL, "sort_order" INTEGER NOT NULL DEFAULT 0, PRIMARY KEY ("id"));)"
    R"(CREATE TABLE IF NOT EXISTS "nodes" ("id" INTEGER NOT NULL, "name" TEXT NOT NULL, "icon" TEXT NOT NULL, )"
    R"("server" TEXT NOT NULL, "port" INTEGER NOT NULL, "protocol_config" TEXT NOT NULL, )"
    R"("level" INTEGER NOT NULL, "status" INTEGER NOT NULL, "category1" TEXT NOT NULL, )"
    R"("category2" TEXT NOT NULL, "is_collect" INTEGER NOT NULL DEFAULT 0 CHECK ("is_collect" IN (0, 1)), )"
    R"("category_id" INTEGER NULL REFERENCES categories (id), "sort_order" INTEGER NOT NULL DEFAULT 0, )"
    R"(PRIMARY KEY ("id"));PRAGMA user_version = 3;)";

// The statement the database class prepares for a full value set without the
// favourite mark, as a node refresh writes it.
constexpr const char* kUpsert =
    R"(INSERT INTO "nodes" ("id", "name", "icon", "server", "port", "protocol_config", "level", "status", )"
    R"("category1", "category2", "category_id", "sort_order") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) )"
    R"(ON CONFLICT ("id") DO UPDATE SET "id" = excluded."id", "name" = excluded."name", "icon" = excluded."icon", )"
    R"("server" = excluded."server", "port" = excluded."port", "protocol_config" = excluded."protocol_config", )"
    R"("level" = excluded."level", "status" = excluded."status", "category1" = excluded."category1", )"
    R"("category2" = excluded."category2", "category_id" = excluded."category_id", )"
    R"("sort_order" = excluded."sort_order";)";

// The column order is a contract with bareRun(), which reads these columns by position, 0 for "id"
// up to 12 for "sort_order".
constexpr const char* kSelect =
    R"(SELECT "id", "name", "icon", "server", "port", "protocol_config", "level", "status", "category1", )"
    R"("category2", "is_collect", "category_id", "sort_order" FROM "nodes" ORDER BY "sort_order";)";

// The fields stand in the column order of kSelect, and both places that build a row use positional
// braces. Moving a field means changing bareRows(), bareRun() and kSelect with it.
struct BareRow {
    int id;
    std::string name, icon, server;
    int port;
    std::string protocolConfig;
    int level, status;
    std::string category1, category2;
    bool isCollect;
    int categoryId;
    int sortOrder;
};

// Every value is derived from the index, so each call gives the same list. All fields that
// bareRows() dereferences must be set here.
std::vector<nuvora::NodesCompanion> companions() {
    std::vector<nuvora::NodesCompanion> rows;
    rows.reserve(kNodes);
    for (int i = 0; i < kNodes; ++i) {
        nuvora::NodesCompanion row = nuvora::NodesCompanion::insert(
            QStringLiteral("Node %1").arg(i), QStringLiteral("https://cdn.example/flags/%1.png").arg(i % 50),
            QStringLiteral("node%1.example.net").arg(i), 443 + i % 7,
            nuvora::ProtocolConfig{i % 2 == 0, QStringLiteral("/ws"), QStringLiteral("ws")}, i % 3, 1,
            QStringLiteral("Region %1").arg(i % 9), QStringLiteral("City %1").arg(i % 31));
        // Ids run from 1 to 10,000 without repeats, so on a fresh file the upsert takes its insert
        // path for every row.
        row.id = i + 1;
        // The field is an optional within an optional, which is why bareRows() dereferences it
        // twice. The spelled-out inner type marks this as a present category id, here 1 to 12.
        row.categoryId = std::optional<int>(i % 12 + 1);
        // 7919 shares no factor with 10,000, so each order from 0 to 9,999 occurs exactly once and
        // the sort has no ties: i = 1 gives 7919, i = 2 gives 15838 % 10000 = 5838. The largest
        // product, 9999 * 7919, is about 79 million and fits an int. A new kNodes must keep both
        // properties.
        row.sortOrder = (i * 7919) % kNodes; // shuffled, so the read sorts
        rows.push_back(row);
    }
    return rows;
}

// Does the conversion to UTF-8 and JSON text ahead of the runs, so bareRun() times none of it.
// Dereferencing an empty optional is undefined, so each field used here must hold a value.
std::vector<BareRow> bareRows(const std::vector<nuvora::NodesCompanion>& rows) {
    std::vector<BareRow> out;
    out.reserve(rows.size());
    for (const nuvora::NodesCompanion& r : rows)
        out.push_back(BareRow{*r.id, r.name->toStdString(), r.icon->toStdString(), r.server->toStdString(),
                              *r.port, nuvora::toJsonText(*r.protocolConfig).toStdString(), *r.level,
                              *r.status, r.category1->toStdString(), r.category2->toStdString(), false,
                              **r.categoryId, *r.sortOrder});
    return out;
}

// Accepts the three codes that mean success: OK from most calls, DONE from a finished step and ROW
// from a step with data. Anything else ends the process with status 1.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Copies the column, because SQLite's pointer lasts only until the next step or finalize. The
// column must not be NULL, which would give a null pointer; the text columns in kSchema are all
// NOT NULL.
std::string text(sqlite3_stmt* s, int i) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)), sqlite3_column_bytes(s, i));
}

// Times BEGIN to COMMIT plus the sorted read, including the preparation of both statements.
// Opening the file, creating the schema and closing stay outside the timer.
double bareRun(const std::string& path, const std::vector<BareRow>& rows) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db,
          "open");
    check(sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr), db, "schema");
    QElapsedTimer timer;
    timer.start();
    check(sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* upsert = nullptr;
    check(sqlite3_prepare_v2(db, kUpsert, -1, &upsert, nullptr), db, "prepare");
    for (const BareRow& r : rows) {
        // Parameters count from 1, while the result columns further down count from 0. The order
        // follows the column list of kUpsert.
        sqlite3_bind_int(upsert, 1, r.id);
        sqlite3_bind_text(upsert, 2, r.name.data(), int(r.name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(upsert, 3, r.icon.data(), int(r.icon.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(upsert, 4, r.server.data(), int(r.server.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(upsert, 5, r.port);
        sqlite3_bind_text(upsert, 6, r.protocolConfig.data(), int(r.protocolConfig.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(upsert, 7, r.level);
        sqlite3_bind_int(upsert, 8, r.status);
        sqlite3_bind_text(upsert, 9, r.category1.data(), int(r.category1.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(upsert, 10, r.category2.data(), int(r.category2.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(upsert, 11, r.categoryId);
        sqlite3_bind_int(upsert, 12, r.sortOrder);
        check(sqlite3_step(upsert), db, "upsert");
        // A stepped statement must be reset before new values can be bound. Reset keeps the old
        // bindings, but the next row overwrites all twelve.
        sqlite3_reset(upsert);
    }
    sqlite3_finalize(upsert);
    check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");

    sqlite3_stmt* select = nullptr;
    check(sqlite3_prepare_v2(db, kSelect, -1, &select, nullptr), db, "prepare");
    std::vector<BareRow> read;
    // The loop ends on the last row and on an error alike; the row count compared after the timing
    // tells a short read from a full one.
    while (sqlite3_step(select) == SQLITE_ROW)
        read.push_back(BareRow{sqlite3_column_int(select, 0), text(select, 1), text(select, 2),
                               text(select, 3), sqlite3_column_int(select, 4), text(select, 5),
                               sqlite3_column_int(select, 6), sqlite3_column_int(select, 7), text(select, 8),
                               text(select, 9), sqlite3_column_int(select, 10) != 0,
                               sqlite3_column_int(select, 11), sqlite3_column_int(select, 12)});
    // Both statements are finalized before the close, since sqlite3_close refuses a connection
    // that still has open statements.
    sqlite3_finalize(select);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    sqlite3_close(db);
    if (read.size() != rows.size()) {
        std::fprintf(stderr, "bare read %zu rows\n", read.size());
        std::exit(1);
    }
    return ms;
}

// Mirrors bareRun(): one bulk write and one full read inside the timer, with the checks after it.
// The callback prints the messages that the database reports.
double databaseRun(const QString& path, const std::vector<nuvora::NodesCompanion>& rows) {
    nuvora::AppDatabase db(path, {[](const QString& message, const QString& error) {
                               std::fprintf(stderr, "%s %s\n", qPrintable(message), qPrintable(error));
                           }});
    db.getCollectedNodeIds(); // opens and creates the file outside the timing
    QElapsedTimer timer;
    timer.start();
    const bool written = db.insertNodes(rows);
    const std::vector<nuvora::Node> nodes = db.getAllNodes();
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (!written || nodes.size() != rows.size()) {
        std::fprintf(stderr, "database read %zu rows\n", nodes.size());
        std::exit(1);
    }
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    // std::atoi gives 0 for text that is not a number, and std::max lifts 0 and negatives to 1, so
    // there is at least one ratio to sort and print.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::vector<nuvora::NodesCompanion> rows = companions();
    const std::vector<BareRow> bare = bareRows(rows);
    std::vector<double> ratios;
    for (int run = 0; run < runs; ++run) {
        // Lives for one pair; its destructor removes both database files before the next pair
        // starts.
        QTemporaryDir dir;
        const QString ours = dir.filePath(QStringLiteral("app.sqlite"));
        const std::string theirs = dir.filePath(QStringLiteral("bare.sqlite")).toStdString();
        // Alternate which goes first, so a warm cache favours neither.
        double oursMs = 0;
        double bareMs = 0;
        if (run % 2 == 0) {
            oursMs = databaseRun(ours, rows);
            bareMs = bareRun(theirs, bare);
        } else {
            bareMs = bareRun(theirs, bare);
            oursMs = databaseRun(ours, rows);
        }
        // Above 1 means AppDatabase took longer: 30 ms against 20 ms gives 1.50.
        ratios.push_back(oursMs / bareMs);
        std::printf(
            "run %d: %d nodes inserted in one transaction + sorted read: AppDatabase %.1f ms, bare sqlite3 "
            "%.1f ms, ratio %.2fx\n",
            run + 1, kNodes, oursMs, bareMs, ratios.back());
    }
    std::sort(ratios.begin(), ratios.end());
    // Needs the sorted list. Nine ratios give the one at index 4; four give the mean of those at
    // indexes 1 and 2.
    const double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                            : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
    std::printf(
        "ratio AppDatabase / bare sqlite3 over %d runs: min %.2fx, median %.2fx, max %.2fx (goal: at most "
        "%.1fx) %s\n",
        runs, ratios.front(), median, ratios.back(), kGoal, median <= kGoal ? "MET" : "NOT MET");
    return 0;
}
