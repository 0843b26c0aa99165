/*
 * Exercises nested transactions and the live node list on a database that each test obtains from
 * its own fixture. A transaction body returns a bool: true commits, false or an exception rolls
 * back, and a nested commit lasts only if the outermost body commits too. Watch gathers the id
 * lists sent to one listener, so the tests can compare what was delivered with what was committed.
 * Listeners hear once on registration and then once per outermost commit that changed something.
 */
#include "database_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace nuvora;
using nuvora::test::DatabaseFixture;
using nuvora::test::idsOf;
using nuvora::test::nodeValues;

namespace {

// Every list the live node list has handed out, as ids.
struct Watch {
    std::vector<std::vector<int>> lists;
    AppDatabase::ListenerId id = 0;
    // The callback captures this, so a Watch must stay at one address while it is registered.
    // lists is initialised before the constructor body runs, so the list delivered during
    // registration already has a place to go.
    explicit Watch(AppDatabase& db) {
        id = db.watchAllNodes([this](const std::vector<Node>& nodes) { lists.push_back(idsOf(nodes)); });
    }
};

} // namespace

TEST(DatabaseTransactionTest, OuterRollbackUndoesCommittedNestedWork) {
    DatabaseFixture f;
    AppDatabase& db = *f.db;
    ASSERT_TRUE(db.insertNodes({nodeValues(1, "kept", 0)}));

    // Both nested calls report success, yet the outer false takes their work back: node 2 and the
    // collected mark on node 1 vanish, while node 1 stays because it was committed earlier.
    const bool committed = db.transaction([&] {
        EXPECT_TRUE(db.insertNodes({nodeValues(2, "b", 1)})); // its own transaction, nested
        EXPECT_TRUE(db.transaction([&] { return db.collectNode(1, true); }));
        EXPECT_EQ(db.getCollectedNodeIds(), std::vector<int>{1}) << "visible inside";
        return false;
    });
    EXPECT_FALSE(committed);
    EXPECT_EQ(idsOf(db.getAllNodes()), std::vector<int>{1});
    EXPECT_TRUE(db.getCollectedNodeIds().empty());
    EXPECT_TRUE(f.errors.isEmpty());
}

TEST(DatabaseTransactionTest, InnerRollbackKeepsTheOuterWork) {
    DatabaseFixture f;
    AppDatabase& db = *f.db;
    EXPECT_TRUE(db.transaction([&] {
        EXPECT_TRUE(db.insertNodes({nodeValues(1, "a", 0)}));
        EXPECT_FALSE(db.transaction([&] {
            EXPECT_TRUE(db.insertNodes({nodeValues(2, "b", 1)}));
            return false;
        }));
        // Inserting after the inner rollback shows that only the inner work was dropped and the
        // outer transaction is still open.
        EXPECT_TRUE(db.insertNodes({nodeValues(3, "c", 2)}));
        return true;
    }));
    EXPECT_EQ(idsOf(db.getAllNodes()), (std::vector<int>{1, 3}));
}

TEST(DatabaseTransactionTest, ThrowingBodyRollsBackAndIsLogged) {
    DatabaseFixture f;
    AppDatabase& db = *f.db;
    // The return type is spelled out because a body that only throws has no return statement, and
    // the lambda would otherwise be deduced as void.
    EXPECT_FALSE(db.transaction([&]() -> bool {
        db.insertNodes({nodeValues(1, "a")});
        throw std::runtime_error("boom");
    }));
    EXPECT_TRUE(db.getAllNodes().empty());
    EXPECT_EQ(f.errors, QStringList{"db 发生其他异常"});
    EXPECT_TRUE(db.transaction([&] { return db.insertNodes({nodeValues(1, "a")}); })) << "usable afterwards";
}

// The account client's full refresh: a false from a batch aborts the whole
// refresh, and both tables keep what they had.
TEST(DatabaseTransactionTest, AbortedRefreshKeepsBothTables) {
    DatabaseFixture f;
    AppDatabase& db = *f.db;
    ASSERT_TRUE(db.insertCategories({CategoriesCompanion::insert("Asia", "a.png")}));
    ASSERT_TRUE(db.insertNodes({nodeValues(1, "old", 0)}));
    ASSERT_TRUE(db.collectNode(1, true));
    Watch watch(db);

    // Clearing the icon makes insertCategories answer false. By then both deletes have run inside
    // the transaction, so the checks below prove that they are undone.
    CategoriesCompanion broken = CategoriesCompanion::insert("x", "y");
    broken.icon.reset();
    EXPECT_FALSE(db.transaction([&] {
        const std::vector<int> collected = db.getCollectedNodeIds();
        db.deleteAllCategories();
        db.deleteAllNode();
        if (!db.insertCategories({broken}))
            return false;
        return db.insertNodes({nodeValues(2, "new")});
    }));
    EXPECT_EQ(idsOf(db.getAllNodes()), std::vector<int>{1});
    EXPECT_EQ(db.getCollectedNodeIds(), std::vector<int>{1});
    EXPECT_EQ(db.getCategoriesByIds({1}).size(), 1u);
    // The single list is the one sent when the watch was registered.
    EXPECT_EQ(watch.lists.size(), 1u) << "nothing committed, nothing fired";
}

TEST(DatabaseLiveListTest, FiresOncePerOutermostCommitAndNeverOnRollback) {
    DatabaseFixture f;
    AppDatabase& db = *f.db;
    ASSERT_TRUE(db.insertNodes({nodeValues(1, "a", 1)}));
    Watch watch(db);
    ASSERT_EQ(watch.lists, (std::vector<std::vector<int>>{{1}})) << "the current list on listening";

    ASSERT_TRUE(db.transaction([&] {
        db.insertNodes({nodeValues(2, "b", 0), nodeValues(3, "c", 2)});
        db.transaction([&] { return db.collectNode(1, true); });
        db.deleteAllCategories();
        EXPECT_EQ(watch.lists.size(), 1u) << "nothing before the outer commit";
        return true;
    }));
    // The three writes arrive as one list. Ids are ordered by the third nodeValues argument: node
    // 2 has 0, node 1 has 1, node 3 has 2.
    EXPECT_EQ(watch.lists, (std::vector<std::vector<int>>{{1}, {2, 1, 3}}));

    db.transaction([&] {
        db.deleteAllNode();
        return false;
    });
    EXPECT_FALSE(db.collectNode(42, true)) << "no row changed";
    EXPECT_EQ(db.deleteAllCategories(), 0);
    // The inner body returns true because three rows are deleted, but "&& false" makes the outer
    // body fail, so a nested success alone must not fire.
    db.transaction([&] { return db.transaction([&] { return db.deleteAllNode() > 0; }) && false; });
    EXPECT_EQ(watch.lists.size(), 2u) << "rolled back or unchanged: nothing fired";

    // Collecting changes no id, so this delivery repeats {2, 1, 3}; the delete after it delivers
    // the empty list.
    EXPECT_TRUE(db.collectNode(2, true));
    EXPECT_EQ(db.deleteAllNode(), 3);
    EXPECT_EQ(watch.lists, (std::vector<std::vector<int>>{{1}, {2, 1, 3}, {2, 1, 3}, {}}))
        << "a write outside a transaction fires on its own";

    db.stopWatching(watch.id);
    db.insertNodes({nodeValues(5, "e")});
    EXPECT_EQ(watch.lists.size(), 4u);
}

TEST(DatabaseLiveListTest, UnreadableRowEndsTheWatchWithOneEmptyList) {
    DatabaseFixture f;
    AppDatabase& db = *f.db;
    ASSERT_TRUE(db.insertNodes({nodeValues(1, "a")}));
    Watch watch(db);
    Watch other(db);
    // The raw statement goes around AppDatabase and notifies nobody. The broken row is met only
    // when the next insert makes the list be read again.
    f.raw().exec(R"(UPDATE "nodes" SET "protocol_config" = 'not json' WHERE "id" = 1;)");

    ASSERT_TRUE(db.insertNodes({nodeValues(2, "b")}));
    EXPECT_EQ(watch.lists, (std::vector<std::vector<int>>{{1}, {}}));
    EXPECT_EQ(other.lists, (std::vector<std::vector<int>>{{1}, {}}));
    EXPECT_FALSE(db.isWatching(watch.id));
    // Two listeners end, but the failed read is logged once.
    ASSERT_EQ(f.errors.size(), 1);
    EXPECT_TRUE(f.errors[0].startsWith("db stream 发生错误: ")) << f.errors[0].toStdString();

    db.insertNodes({nodeValues(3, "c")});
    EXPECT_EQ(watch.lists.size(), 2u) << "an ended watch stays ended";
}
