/*
 * Checks how AppDatabase creates, upgrades and fails to open its file. Older files are written by
 * hand before the first operation, because that operation is what opens the file and brings the
 * schema to version 3. The tests then compare the columns and user_version through raw
 * connections, and replace the fixture's database object to stand for a new run of the program.
 */
#include "database_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

using namespace nuvora;
using nuvora::test::DatabaseFixture;
using nuvora::test::nodeValues;

namespace {

// In the form DatabaseFixture::columns() gives: "sort_order INTEGER 1 0 0" is NOT NULL, has
// default 0 and is not in the primary key, while "-" means no default.
const std::vector<std::string> kCategoryColumns = {
    "id INTEGER 1 - 1",
    "name TEXT 1 - 0",
    "icon TEXT 1 - 0",
    "sort_order INTEGER 1 0 0",
};

// New and upgraded files are both compared with this list, so a new table must place category_id
// and sort_order last, in the order the upgrade steps append them.
const std::vector<std::string> kNodeColumns = {
    "id INTEGER 1 - 1",         "name TEXT 1 - 0",          "icon TEXT 1 - 0",
    "server TEXT 1 - 0",        "port INTEGER 1 - 0",       "protocol_config TEXT 1 - 0",
    "level INTEGER 1 - 0",      "status INTEGER 1 - 0",     "category1 TEXT 1 - 0",
    "category2 TEXT 1 - 0",     "is_collect INTEGER 1 0 0", "category_id INTEGER 0 - 0",
    "sort_order INTEGER 1 0 0",
};

// The nodes table as the first released version wrote it.
constexpr const char* kNodesVersion1 =
    R"(CREATE TABLE "nodes" ("id" INTEGER NOT NULL, "name" TEXT NOT NULL, "icon" TEXT NOT NULL, )"
    R"("server" TEXT NOT NULL, "port" INTEGER NOT NULL, "protocol_config" TEXT NOT NULL, )"
    R"("level" INTEGER NOT NULL, "status" INTEGER NOT NULL, "category1" TEXT NOT NULL, )"
    R"("category2" TEXT NOT NULL, "is_collect" INTEGER NOT NULL DEFAULT 0 CHECK ("is_collect" IN (0, 1)), )"
    R"(PRIMARY KEY ("id"));)";

// Naming the columns lets the same row go into a version 2 table as well, where the omitted
// category_id becomes NULL.
constexpr const char* kNodeRowVersion1 =
    R"(INSERT INTO "nodes" ("id", "name", "icon", "server", "port", "protocol_config", "level", "status", )"
    R"("category1", "category2", "is_collect") VALUES (7, 'Tokyo', 'i', '10.0.0.7', 443, )"
    R"('{"tls":true,"path":"/ws","network":"ws"}', 0, 1, 'Asia', 'Tokyo', 1);)";

// The connection closes on return, so the file is complete and released before AppDatabase first
// opens it.
void writeFile(const QString& path, const std::vector<std::string>& statements) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    for (const std::string& statement : statements)
        db.exec(statement);
}

} // namespace

TEST(DatabaseSchemaTest, NewFileGetsTheCurrentSchemaOnTheFirstOperation) {
    DatabaseFixture f;
    EXPECT_TRUE(QFileInfo(QFileInfo(f.path).absolutePath()).isDir()) << "the constructor makes the folder";
    EXPECT_FALSE(QFileInfo::exists(f.path)) << "the file waits for the first operation";

    // This read is the first operation: it creates the file and its tables, so the checks through
    // raw connections have to follow it.
    EXPECT_TRUE(f.db->getAllNodes().empty());
    EXPECT_EQ(f.userVersion(), 3);
    EXPECT_EQ(f.columns("categories"), kCategoryColumns);
    EXPECT_EQ(f.columns("nodes"), kNodeColumns);
    EXPECT_EQ(f.raw().execAndGet("PRAGMA foreign_keys;").getInt(), 0);
    EXPECT_TRUE(f.errors.isEmpty()) << f.errors.join('\n').toStdString();

    // An id left out is assigned by SQLite; a category id that names no row is kept.
    NodesCompanion noId = nodeValues(0, "auto");
    // nodeValues() sets an id in every case, so it must be cleared to make the column absent; 0
    // would be stored as a real id.
    noId.id.reset();
    noId.categoryId = std::optional<int>(99);
    ASSERT_TRUE(f.db->insertNodes({noId}));
    const std::vector<Node> nodes = f.db->getAllNodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_GT(nodes[0].id, 0);
    EXPECT_EQ(nodes[0].categoryId, 99);
}

struct UpgradeCase {
    const char* name;
    int version;
    std::vector<std::string> schema;
};

void PrintTo(const UpgradeCase& c, std::ostream* os) {
    *os << c.name;
}

class DatabaseUpgradeTest : public testing::TestWithParam<UpgradeCase> {};

TEST_P(DatabaseUpgradeTest, OlderFileReachesTheCurrentSchemaKeepingItsRows) {
    DatabaseFixture f;
    std::vector<std::string> statements = GetParam().schema;
    statements.push_back(kNodeRowVersion1);
    // user_version tells AppDatabase which steps remain, so it has to match the tables written
    // above.
    statements.push_back("PRAGMA user_version = " + std::to_string(GetParam().version) + ';');
    writeFile(f.path, statements);

    // The first operation runs the upgrade, so it must come before the version and columns are
    // inspected.
    const std::vector<Node> nodes = f.db->getAllNodes();
    EXPECT_TRUE(f.errors.isEmpty()) << f.errors.join('\n').toStdString();
    EXPECT_EQ(f.userVersion(), 3);
    EXPECT_EQ(f.columns("categories"), kCategoryColumns);
    EXPECT_EQ(f.columns("nodes"), kNodeColumns);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].id, 7);
    EXPECT_TRUE(nodes[0].isCollect);
    // The old row has no values for the added columns: category_id reads as NULL, and sort_order
    // takes its default 0.
    EXPECT_EQ(nodes[0].categoryId, std::nullopt);
    EXPECT_EQ(nodes[0].sortOrder, 0);
    // Only the version 2 file starts with a category. It must survive and gain sort order 0.
    if (GetParam().version == 2) {
        const std::vector<Category> categories = f.db->getCategoriesByIds({5});
        ASSERT_EQ(categories.size(), 1u);
        EXPECT_EQ(categories[0], (Category{5, "Asia", "a.png", 0}));
    }

    // A second run finds nothing to do.
    f.db = f.make();
    // The new object opens a file already at version 3, and the row count shows that nothing was
    // lost or repeated.
    EXPECT_EQ(f.db->getAllNodes().size(), 1u);
    EXPECT_TRUE(f.errors.isEmpty());
}

// Version 1 has no categories table. The version 2 nodes table is derived from the version 1 text:
// replace() with length 0 inserts the category_id column just before the PRIMARY KEY clause.
INSTANTIATE_TEST_SUITE_P(
    Versions, DatabaseUpgradeTest,
    testing::Values(UpgradeCase{"Version1", 1, {kNodesVersion1}},
                    UpgradeCase{"Version2",
                                2,
                                {R"(CREATE TABLE "categories" ("id" INTEGER NOT NULL, "name" TEXT NOT NULL, )"
                                 R"("icon" TEXT NOT NULL, PRIMARY KEY ("id"));)",
                                 std::string(kNodesVersion1)
                                     .replace(std::string(kNodesVersion1).find("PRIMARY KEY"), 0,
                                              R"("category_id" INTEGER NULL REFERENCES categories (id), )"),
                                 R"(INSERT INTO "categories" VALUES (5, 'Asia', 'a.png');)"}}),
    [](const testing::TestParamInfo<UpgradeCase>& info) { return std::string(info.param.name); });

TEST(DatabaseSchemaTest, FailedUpgradeLeavesTheOldVersionAndIsRememberedForTheRun) {
    DatabaseFixture f;
    // A version 1 file that already has the column the second step adds: the
    // first step succeeds, the second fails.
    writeFile(f.path, {std::string(kNodesVersion1)
                           .replace(std::string(kNodesVersion1).find("PRIMARY KEY"), 0,
                                    R"("sort_order" INTEGER NOT NULL DEFAULT 0, )"),
                       "PRAGMA user_version = 1;"});

    EXPECT_TRUE(f.db->getAllNodes().empty());
    EXPECT_EQ(f.errors, QStringList{"db 发生其他异常"});
    // The steps and the version change take effect together or not at all, so the file never
    // claims a version it only partly reached.
    EXPECT_EQ(f.userVersion(), 1);
    EXPECT_EQ(f.raw().execAndGet(R"(SELECT count(*) FROM sqlite_master WHERE name = 'categories';)").getInt(),
              0)
        << "the first step is undone with the rest";
    // The version 1 table has 11 columns, and the sort_order planted above makes 12. A category_id
    // left over from the first step would make 13.
    EXPECT_EQ(f.columns("nodes").size(), 12u) << "no category_id added";

    // Later operations fail the same way without trying again, even once the
    // file could be upgraded.
    f.raw().exec(R"(ALTER TABLE "nodes" DROP COLUMN "sort_order";)");
    EXPECT_FALSE(f.db->insertNodes({nodeValues(1, "a")}));
    EXPECT_EQ(f.userVersion(), 1);
    // One message from the read and one from the insert: the remembered failure is reported again
    // for each operation.
    EXPECT_EQ(f.errors.size(), 2);

    // The next run tries again.
    f.db = f.make();
    // The failure was remembered by the old object, not in the file, so a new object upgrades from
    // version 1 and the insert succeeds.
    EXPECT_TRUE(f.db->insertNodes({nodeValues(1, "a")}));
    EXPECT_EQ(f.userVersion(), 3);
}

TEST(DatabaseSchemaTest, FileThatCannotBeOpenedGivesEveryFallback) {
    DatabaseFixture f;
    // SQLite can't open a folder as a database, so each operation below meets the same failure and
    // must return its fallback instead of throwing.
    ASSERT_TRUE(QDir().mkpath(f.path)); // a folder where the file should be
    AppDatabase& db = *f.db;

    EXPECT_EQ(db.getNodeById(1), std::nullopt);
    EXPECT_TRUE(db.getAllNodes().empty());
    EXPECT_TRUE(db.getCategoriesByIds({1, 2}).empty());
    EXPECT_TRUE(db.getCollectedNodeIds().empty());
    EXPECT_FALSE(db.insertNodes({nodeValues(1, "a")}));
    EXPECT_FALSE(db.insertCategories({CategoriesCompanion::insert("c", "i")}));
    EXPECT_EQ(db.deleteAllNode(), 0);
    EXPECT_EQ(db.deleteAllCategories(), 0);
    EXPECT_FALSE(db.collectNode(1, true));
    bool bodyRan = false;
    // The body would return true and set the flag, so both checks together show that it was never
    // called.
    EXPECT_FALSE(db.transaction([&] { return bodyRan = true; }));
    EXPECT_FALSE(bodyRan);

    std::vector<std::vector<Node>> lists;
    // The callback has already run when watchAllNodes returns, so the list can be checked at once.
    // The returned id then belongs to a watch that is over.
    const auto id = db.watchAllNodes([&](const std::vector<Node>& nodes) { lists.push_back(nodes); });
    EXPECT_EQ(lists, std::vector<std::vector<Node>>{{}}) << "one empty list, then the watch ends";
    EXPECT_FALSE(db.isWatching(id));

    ASSERT_FALSE(f.errors.isEmpty());
    // Plain operations and the watch report with different texts, so either form is accepted and
    // the number of messages is left open.
    for (const QString& message : f.errors)
        EXPECT_TRUE(message == "db 发生其他异常" || message.startsWith("db stream 发生错误: "))
            << message.toStdString();
    EXPECT_TRUE(QFileInfo(f.path).isDir());
}
