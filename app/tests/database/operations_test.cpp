/*
 * Exercises AppDatabase on a file that opens normally: text forms, batch inserts, upserts,
 * look-ups, favourite marks, deletes and unreadable rows. Tests write through the public
 * operations and read back the same way, turning to a raw connection where stored bytes must be
 * planted or compared directly. The parameterised suites pair a batch or a set of columns with the
 * return value and the rows expected afterwards, and name each case from its first field.
 */
#include "database_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace nuvora;
using nuvora::test::DatabaseFixture;
using nuvora::test::idsOf;
using nuvora::test::nodeValues;

namespace {

CategoriesCompanion categoryValues(int id, QString name, std::optional<int> sortOrder = std::nullopt) {
    CategoriesCompanion values = CategoriesCompanion::insert(name, QStringLiteral("c.png"));
    values.id = id;
    values.sortOrder = sortOrder;
    return values;
}

} // namespace

TEST(DatabaseRecordsTest, JsonAndTextForms) {
    Node node;
    node.protocolConfig = nuvora::test::tlsConfig();
    node.categoryId = 3;
    // Keys are gathered in iteration order, so the comparison below pins the order of the output
    // as well as the names.
    std::vector<std::string> keys;
    const Json json = toJson(node);
    for (const auto& item : json.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "icon", "server", "port", "protocolConfig",
                                              "level", "status", "category1", "category2", "isCollect",
                                              "categoryId", "sortOrder"}));
    EXPECT_EQ(json["protocolConfig"], Json::parse(R"({"tls":true,"path":"/ws","network":"ws"})"));
    EXPECT_EQ(toText(Category{}), "Category(id: 0, name: , icon: , sortOrder: 0)");
    CategoriesCompanion values = CategoriesCompanion::insert("Asia", "a.png");
    // The id is left unset while sortOrder is set, so the text below shows both the absent form
    // and the present one.
    values.sortOrder = 2;
    EXPECT_EQ(toText(values), "CategoriesCompanion(id: Value.absent(), name: Value(Asia), icon: "
                              "Value(a.png), sortOrder: Value(2))");
}

struct NodeBatchCase {
    const char* name;
    std::vector<NodesCompanion> rows;
    bool result;
    std::vector<int> stored;
};

// Without this overload GoogleTest would print a failing parameter as raw bytes; the case name is
// enough to find it.
void PrintTo(const NodeBatchCase& c, std::ostream* os) {
    *os << c.name;
}

class InsertNodesTest : public testing::TestWithParam<NodeBatchCase> {};

TEST_P(InsertNodesTest, ResultIsTrueWhenAnyRowWasWritten) {
    DatabaseFixture f;
    EXPECT_EQ(f.db->insertNodes(GetParam().rows), GetParam().result);
    // Checked apart from the result, because a batch that returns true may still have left rows
    // out.
    EXPECT_EQ(idsOf(f.db->getAllNodes()), GetParam().stored);
}

// insert() fills every required column, so clearing the server afterwards yields a row that fails
// on its own without affecting its neighbours.
NodesCompanion withoutServer(int id) {
    NodesCompanion values = nodeValues(id, "no server");
    values.server.reset();
    return values;
}

// An empty batch wrote nothing and therefore gives false. In the mixed batch row 2 fails, rows 1
// and 3 are still stored, and the result is true. With sort orders 0 and 1 they read back as 1, 3.
INSTANTIATE_TEST_SUITE_P(
    Batches, InsertNodesTest,
    testing::Values(NodeBatchCase{"Empty", {}, false, {}},
                    NodeBatchCase{"OneRowLacksServer",
                                  {nodeValues(1, "a", 0), withoutServer(2), nodeValues(3, "c", 1)},
                                  true,
                                  {1, 3}},
                    NodeBatchCase{"EveryRowFails", {withoutServer(1), withoutServer(2)}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct CategoryBatchCase {
    const char* name;
    std::vector<CategoriesCompanion> rows;
    bool result;
    std::vector<int> stored;
};

void PrintTo(const CategoryBatchCase& c, std::ostream* os) {
    *os << c.name;
}

class InsertCategoriesTest : public testing::TestWithParam<CategoryBatchCase> {};

// The rule differs from insertNodes: a single failed row makes the result false, although the good
// rows stay stored. Callers can't take false to mean that nothing was written.
TEST_P(InsertCategoriesTest, ResultIsFalseWhenAnyRowFailed) {
    DatabaseFixture f;
    EXPECT_EQ(f.db->insertCategories(GetParam().rows), GetParam().result);
    std::vector<int> stored;
    // Ids 1 to 3 cover every row the cases use. An id without a row is skipped, and rows come back
    // by sort order, not in the order requested.
    for (const Category& category : f.db->getCategoriesByIds({1, 2, 3}))
        stored.push_back(category.id);
    EXPECT_EQ(stored, GetParam().stored);
}

CategoriesCompanion withoutName(int id) {
    CategoriesCompanion values = categoryValues(id, "x");
    values.name.reset();
    return values;
}

// An empty batch gives true here, since no row failed. In the mixed batch categories 1 and 3 have
// sort orders 2 and 1, so they read back as 3, 1.
INSTANTIATE_TEST_SUITE_P(
    Batches, InsertCategoriesTest,
    testing::Values(CategoryBatchCase{"Empty", {}, true, {}},
                    CategoryBatchCase{"OneRowLacksName",
                                      {categoryValues(1, "a", 2), withoutName(2), categoryValues(3, "c", 1)},
                                      false,
                                      {3, 1}},
                    CategoryBatchCase{
                        "AllWritten", {categoryValues(1, "a", 1), categoryValues(2, "b", 0)}, true, {2, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DatabaseOperationsTest, FailedRowIsLoggedAsAFailedCheck) {
    DatabaseFixture f;
    // The batch succeeds through row 2, yet the failure of row 1 still reaches the error handler,
    // exactly once.
    EXPECT_TRUE(f.db->insertNodes({withoutServer(1), nodeValues(2, "b")}));
    EXPECT_EQ(f.errors, QStringList{"db 发生其他异常"});
}

struct UpsertCase {
    const char* name;
    std::optional<bool> isCollect;
    std::optional<int> sortOrder;
    // Two levels of optional tell three cases apart: an empty outer value leaves the column alone,
    // an engaged outer value holding nothing writes NULL, and a number replaces the stored one.
    std::optional<std::optional<int>> categoryId;
    bool storedCollect;
    int storedOrder;
    std::optional<int> storedCategory;
};

void PrintTo(const UpsertCase& c, std::ostream* os) {
    *os << c.name;
}

class UpsertTest : public testing::TestWithParam<UpsertCase> {};

TEST_P(UpsertTest, AbsentColumnsKeepTheirStoredValues) {
    DatabaseFixture f;
    // Each stored value differs from the column default (collected, order 9, category 5), so a
    // column reset by the second insert would show up.
    NodesCompanion first = nodeValues(4, "old", 9);
    first.isCollect = true;
    first.categoryId = std::optional<int>(5);
    ASSERT_TRUE(f.db->insertNodes({first}));

    // The same id 4 makes this insert an update of the existing row. The name is always given and
    // must change, while the three optional columns follow the case.
    NodesCompanion second = nodeValues(4, "new");
    second.isCollect = GetParam().isCollect;
    second.sortOrder = GetParam().sortOrder;
    second.categoryId = GetParam().categoryId;
    ASSERT_TRUE(f.db->insertNodes({second}));

    const std::optional<Node> node = f.db->getNodeById(4);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->name, "new");
    EXPECT_EQ(node->isCollect, GetParam().storedCollect);
    EXPECT_EQ(node->sortOrder, GetParam().storedOrder);
    EXPECT_EQ(node->categoryId, GetParam().storedCategory);
    // One row proves that the conflict updated the old row instead of adding another.
    EXPECT_EQ(f.db->getAllNodes().size(), 1u);
}

// An absent column keeps true, 9 or 5 from the first insert. MarkCleared shows that an explicit
// false is written and not mistaken for absent. The last case passes an empty optional<int>, which
// engages the outer optional and so clears category 5 to NULL.
INSTANTIATE_TEST_SUITE_P(
    Columns, UpsertTest,
    testing::Values(UpsertCase{"AllAbsent", std::nullopt, std::nullopt, std::nullopt, true, 9, 5},
                    UpsertCase{"MarkSet", true, std::nullopt, std::nullopt, true, 9, 5},
                    UpsertCase{"MarkCleared", false, std::nullopt, std::nullopt, false, 9, 5},
                    UpsertCase{"OrderAndCategoryReplaced", std::nullopt, 2, std::optional<int>(6), true, 2,
                               6},
                    UpsertCase{"CategorySetToNull", std::nullopt, std::nullopt, std::optional<int>(), true, 9,
                               std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows of one batch are applied in order, so a later row with the same id overwrites the earlier
// one without an error.
TEST(DatabaseOperationsTest, SameIdTwiceInOneBatchKeepsTheSecond) {
    DatabaseFixture f;
    NodesCompanion second = nodeValues(1, "second", 3);
    second.port = 8443;
    ASSERT_TRUE(f.db->insertNodes({nodeValues(1, "first", 1), second}));
    const std::vector<Node> nodes = f.db->getAllNodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].name, "second");
    EXPECT_EQ(nodes[0].port, 8443);
    EXPECT_EQ(nodes[0].sortOrder, 3);
    EXPECT_EQ(nodes[0].protocolConfig, nuvora::test::tlsConfig());
}

TEST(DatabaseOperationsTest, LookUpsCollectAndDelete) {
    DatabaseFixture f;
    ASSERT_TRUE(f.db->insertNodes({nodeValues(1, "a", 2), nodeValues(2, "b", 0), nodeValues(3, "c", 1)}));
    ASSERT_TRUE(f.db->insertCategories({categoryValues(1, "x", 1), categoryValues(2, "y", 0)}));

    // Sort orders 2, 0 and 1 for ids 1, 2 and 3 give the sequence 2, 3, 1.
    EXPECT_EQ(idsOf(f.db->getAllNodes()), (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(f.db->getNodeById(-1), std::nullopt);
    EXPECT_EQ(f.db->getNodeById(3)->name, "c");
    EXPECT_TRUE(f.db->getCategoriesByIds({}).empty());
    // The unknown id 42 is dropped silently, and category 2 comes first because its sort order is
    // 0.
    const std::vector<Category> categories = f.db->getCategoriesByIds({1, 2, 42});
    ASSERT_EQ(categories.size(), 2u);
    EXPECT_EQ(categories[0], (Category{2, "y", "c.png", 0}));

    // The result tells whether a row with that id exists, not whether its mark changed. Node 3 is
    // marked and then cleared, which leaves only node 1 in the list of collected ids.
    EXPECT_FALSE(f.db->collectNode(42, true));
    EXPECT_TRUE(f.db->collectNode(1, true));
    EXPECT_TRUE(f.db->collectNode(1, true)) << "already set still counts";
    EXPECT_TRUE(f.db->collectNode(3, true));
    EXPECT_TRUE(f.db->collectNode(3, false));
    EXPECT_EQ(f.db->getCollectedNodeIds(), std::vector<int>{1});

    // Deletes return the number of rows removed, so repeating one on an empty table gives 0
    // without reporting an error.
    EXPECT_EQ(f.db->deleteAllCategories(), 2);
    EXPECT_EQ(f.db->deleteAllNode(), 3);
    EXPECT_EQ(f.db->deleteAllNode(), 0);
    EXPECT_TRUE(f.db->getAllNodes().empty());
    EXPECT_TRUE(f.errors.isEmpty()) << f.errors.join('\n').toStdString();
}

TEST(DatabaseOperationsTest, UnreadableRowFailsReadsButNotTheFavouriteIds) {
    DatabaseFixture f;
    ASSERT_TRUE(f.db->insertNodes({nodeValues(1, "good", 0), nodeValues(2, "bad", 1)}));
    ASSERT_TRUE(f.db->collectNode(1, true));
    ASSERT_TRUE(f.db->collectNode(2, true));
    // Written through a raw connection to plant a config whose tls is a string where a boolean
    // belongs. The row remains valid for SQLite and fails only when it is turned into a Node.
    f.raw().exec(R"(UPDATE "nodes" SET "protocol_config" = '{"tls":"yes"}' WHERE "id" = 2;)");

    EXPECT_EQ(f.db->getNodeById(2), std::nullopt);
    EXPECT_EQ(f.db->getNodeById(1)->name, "good");
    // One unreadable row empties the whole list; node 1 is not returned on its own.
    EXPECT_TRUE(f.db->getAllNodes().empty());
    // Sorted first because this test doesn't depend on the order of the ids.
    std::vector<int> collected = f.db->getCollectedNodeIds();
    std::sort(collected.begin(), collected.end());
    EXPECT_EQ(collected, (std::vector<int>{1, 2}));
    // One message comes from getNodeById(2) and one from getAllNodes. Reading the collected ids
    // adds none, as it doesn't need the config.
    EXPECT_EQ(f.errors, (QStringList{"db 发生其他异常", "db 发生其他异常"}));
}

TEST(DatabaseOperationsTest, ValuesAreBoundNotSpliced) {
    DatabaseFixture f;
    // The quote after x would end an SQL literal if the name were pasted into the statement. As a
    // bound value the whole text is stored as data.
    const QString hostile = QStringLiteral("x'); DROP TABLE \"nodes\"; --");
    NodesCompanion values = nodeValues(1, hostile);
    values.category2 = QStringLiteral("東京 \"quoted\"");
    ASSERT_TRUE(f.db->insertNodes({values}));
    const std::optional<Node> node = f.db->getNodeById(1);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->name, hostile);
    EXPECT_EQ(node->category2, QStringLiteral("東京 \"quoted\""));
}

// Texts are bound from buffers reused row after row: every row of a batch keeps
// its own values, short or long, ASCII or not, stored as QString's UTF-8.
TEST(DatabaseOperationsTest, EachRowOfABatchStoresItsOwnTexts) {
    DatabaseFixture f;
    // A short text, a long one, a non-ASCII one, a lone surrogate followed by x, and a null
    // QString, which must be stored as empty text because the columns are NOT NULL.
    const QString texts[] = {QStringLiteral("a"), QString(40, u'n'), QStringLiteral("東京"),
                             QString(QChar(0xD800)) + u'x', QString()};
    std::vector<NodesCompanion> rows;
    for (int i = 0; i < 5; ++i) {
        NodesCompanion values = nodeValues(i + 1, texts[i]);
        // Shifting by one gives each row two different texts and puts texts of different lengths
        // in the same column one after another. Row 5 has the null text as its name and wraps
        // round to "a" as its server.
        values.server = texts[(i + 1) % 5];
        rows.push_back(values);
    }
    ASSERT_TRUE(f.db->insertNodes(rows));
    // Reading through a bare connection compares the stored UTF-8 itself, without AppDatabase
    // converting it back.
    SQLite::Database bare = f.raw();
    SQLite::Statement query(bare, R"(SELECT "name", "server" FROM "nodes" ORDER BY "id";)");
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(query.executeStep());
        EXPECT_EQ(query.getColumn(0).getString(), texts[i].toStdString()) << i;
        EXPECT_EQ(query.getColumn(1).getString(), texts[(i + 1) % 5].toStdString()) << i;
    }
}
