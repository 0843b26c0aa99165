/*
 * Checks a list that keeps its newest items up to a limit. Copies share one item store, and
 * equality follows the identity of the list object instead of its content. Most cases turn on that
 * difference: copyWith keeps sharing the items but makes a new identity, while a plain copy keeps
 * both.
 */
#include "common/ext/fixed_list.h"

#include <gtest/gtest.h>

#include <QList>

#include <unordered_set>

using namespace nuvora;

TEST(FixedListTest, KeepsTheNewestItems) {
    FixedList<int> bounded(3);
    // A limit of 0 means no limit; a negative one is refused, as the last check shows.
    FixedList<int> unbounded(0);
    for (int i = 1; i <= 4; ++i) {
        bounded.add(i);
        unbounded.add(i);
    }
    // The fourth add pushes out the 1, so index 0 now holds 2 and the valid indices end at 2.
    EXPECT_EQ(bounded.list(), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(unbounded.list(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(bounded[0], 2);
    EXPECT_THROW(bounded[3], std::out_of_range);
    bounded.clear();
    EXPECT_TRUE(bounded.list().empty());
    EXPECT_THROW(FixedList<int>(-1), std::invalid_argument);
}

TEST(FixedListTest, TruncatesTheCallersStoreAtConstruction) {
    auto store = std::make_shared<std::vector<int>>(std::vector<int>{1, 2, 3, 4, 5});
    // The constructor cuts the caller's own vector, from five items to the last three, and keeps
    // using it, so the later add shows up in *store.
    FixedList<int> list(3, store);
    EXPECT_EQ(*store, (std::vector<int>{3, 4, 5}));
    list.add(6);
    EXPECT_EQ(*store, (std::vector<int>{4, 5, 6}));
}

TEST(FixedListTest, CopiesShareItemsAndIdentityCopyWithOnlyItems) {
    FixedList<int> original(2);
    original.add(1);
    const auto snapshot = original.list();

    FixedList<int> same = original;
    FixedList<int> changed = original.copyWith();
    // Adding 2 and 3 to the shared items 1 with a limit of 2 leaves 2 and 3, seen through all
    // three lists.
    changed.add(2);
    changed.add(3);

    EXPECT_EQ(original.list(), (std::vector<int>{2, 3}));
    EXPECT_EQ(same.list(), (std::vector<int>{2, 3}));
    EXPECT_EQ(snapshot, (std::vector<int>{1})); // snapshots do not follow
    EXPECT_EQ(changed.maxLength(), 2);

    EXPECT_EQ(same, original);
    EXPECT_NE(changed, original);
    same = changed;
    EXPECT_EQ(same, changed);

    // original and same now hold equal items under two identities, so both fit in the set. changed
    // is found because it shares its identity, and therefore its hash, with same.
    std::unordered_set<FixedList<int>> set{original, same};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains(changed));
}

TEST(FixedListTest, RecordEqualityFollowsListIdentity) {
    struct Record {
        int id = 0;
        FixedList<int> logs;
        bool operator==(const Record&) const = default;
    };
    Record a{1, FixedList<int>(3)};
    Record b = a;
    EXPECT_EQ(a, b);
    b.logs.add(7); // same list object: still equal
    EXPECT_EQ(a, b);
    // The items are the same as before, but the new identity alone makes the records differ.
    b.logs = b.logs.copyWith();
    EXPECT_NE(a, b);
    Record defaulted{};
    EXPECT_TRUE(defaulted.logs.empty());
}

TEST(FixedListTest, TruncatePlainLists) {
    std::vector<int> vector{1, 2, 3, 4};
    truncate(vector, 2);
    EXPECT_EQ(vector, (std::vector<int>{3, 4}));
    QList<int> list{1, 2, 3};
    // Here too 0 means no limit, and a limit above the size changes nothing.
    truncate(list, 0);
    EXPECT_EQ(list.size(), 3);
    truncate(list, 5);
    EXPECT_EQ(list.size(), 3);
    truncate(list, 1);
    EXPECT_EQ(list, QList<int>{3});
}
