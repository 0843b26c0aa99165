// The container on its own: small observables and computed values of the
// test's own, no records.
#include "fixture.h"

#include <gtest/gtest.h>

namespace nuvora {
namespace {

using test::ProvidersFixture;
using test::Told;

// Exercises the container with providers that touch no record. Plain nodes start from a default
// value and change through set(); two computed values and a keyed family are built on the pair,
// which compares member by member. Reading a computed value brings it up to date at once, while
// its listeners wait for the flush that settle() runs. The two global counters show how often each
// computed value really ran.
struct Pair {
    int x = 0;
    int y = 0;
    bool operator==(const Pair&) const = default;
};

template <typename T>
class Plain final : public Observable<T> {
public:
    explicit Plain(ProviderContainer& container)
        : Observable<T>(container) {}
    // Counts for this node alone: a second build of the same node would make it 2, while a node
    // created anew starts from 0 again.
    int builds = 0;

protected:
    T build() override {
        ++builds;
        return T{};
    }
};

const Provider<Plain<Pair>> pairProvider(QStringLiteral("pairProvider"), Lifetime::autoDispose,
                                         &makeNotifier<Plain<Pair>>);
const Provider<Plain<QList<int>>> listProvider(QStringLiteral("listProvider"), Lifetime::autoDispose,
                                               &makeNotifier<Plain<QList<int>>>);
const Provider<Plain<FixedList<int>>> fixedProvider(QStringLiteral("fixedProvider"), Lifetime::autoDispose,
                                                    &makeNotifier<Plain<FixedList<int>>>);
// The one provider here that is kept alive: its node and value stay when the last holder goes,
// where the autoDispose ones are released.
const Provider<Plain<int>> keptProvider(QStringLiteral("keptProvider"), Lifetime::keepAlive,
                                        &makeNotifier<Plain<int>>);

// Globals, because the provider definitions are shared by all the tests and their functions
// capture nothing. SetUp resets them for each test.
int xComputations = 0;
int sumComputations = 0;

// x selected from the pair; sum watches the pair and x: a diamond.
const Provider<Computed<int>> xProvider = computedProvider<int>(QStringLiteral("xProvider"), [](Ref& ref) {
    ++xComputations;
    // Depends on x alone. Watching the whole pair would compute again on a change of y too.
    return ref.select(pairProvider, [](const Pair& p) { return p.x; });
});
const Provider<Computed<int>> sumProvider =
    computedProvider<int>(QStringLiteral("sumProvider"), [](Ref& ref) {
        ++sumComputations;
        // The factor keeps the two inputs apart in the result: y = 3 and x = 2 give 302, so a
        // stale part can be recognised.
        return ref.watch(pairProvider).y * 100 + ref.watch(xProvider);
    });

const Family<Computed<int>, QString>
    lengthProvider(QStringLiteral("lengthProvider"), [](ProviderContainer& container, const QString& key) {
        // The key is captured by value, since the function runs again on later changes, long after
        // the factory's reference is gone.
        return std::make_shared<Computed<int>>(
            container, [key](Ref& ref) { return int(key.size()) + ref.watch(pairProvider).x; });
    });

class ReactiveTest : public testing::Test, protected ProvidersFixture {
protected:
    void SetUp() override { xComputations = sumComputations = 0; }
};

TEST_F(ReactiveTest, ListenersHearOnlyRealChangesWithPreviousAndNext) {
    auto pair = container.hold(pairProvider);
    std::vector<std::pair<std::optional<Pair>, Pair>> told;
    Subscription s = pair->listen(
        [&](const Pair* previous, const Pair& next) {
            // previous is null on the immediate first call, so it is checked before being copied.
            told.emplace_back(previous ? std::optional(*previous) : std::nullopt, next);
        },
        true);
    pair->set(Pair{0, 0}); // equal: nobody told
    pair->set(Pair{1, 2});
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].first, std::nullopt); // the immediate first call
    EXPECT_EQ(told[1].first, (Pair{0, 0}));
    EXPECT_EQ(told[1].second, (Pair{1, 2}));
}

TEST_F(ReactiveTest, CollectionsChangeOnEveryAssignmentFixedListsByIdentity) {
    auto list = container.hold(listProvider);
    auto fixed = container.hold(fixedProvider);
    int listTold = 0;
    int fixedTold = 0;
    Subscription a = list->listen([&](const auto*, const auto&) { ++listTold; });
    Subscription b = fixed->listen([&](const auto*, const auto&) { ++fixedTold; });

    list->set(list->value()); // an equal list is still a new collection
    list->set(QList<int>{});
    EXPECT_EQ(listTold, 2);

    // A copy of a fixed list still counts as the same list object, so after the add it compares
    // equal to the node's value and set() tells nobody. copyWith() below gives a new object, which
    // counts as a change even with the same items.
    FixedList<int> same = fixed->value();
    same.add(1); // the same list object with one more item
    fixed->set(same);
    EXPECT_EQ(fixedTold, 0);
    fixed->set(same.copyWith());
    EXPECT_EQ(fixedTold, 1);
}

TEST_F(ReactiveTest, DiamondIsToldOnceWithTheFinalValueAfterTheBurst) {
    auto pair = container.hold(pairProvider);
    Told<int> told;
    Subscription s = container.listen(sumProvider, told.listener());
    // Subscribing computes the value once, which gives the flush something to compare the next
    // result with.
    ASSERT_EQ(sumComputations, 1);

    pair->set(Pair{1, 1});
    pair->set(Pair{2, 3});
    EXPECT_TRUE(told.values.empty()); // told at the queued flush, not at once
    EXPECT_EQ(sumComputations, 1);    // and not computed before anyone reads it
    settle();
    // Only the last pair counts: 3 * 100 + 2. The pair in between would have given 101 and is
    // never computed.
    EXPECT_EQ(told.values, std::vector<int>({302}));
    EXPECT_EQ(sumComputations, 2);

    // A burst that ends where it started tells nobody.
    pair->set(Pair{5, 5});
    pair->set(Pair{2, 3});
    settle();
    // The result is 302 again, equal to what the listener last heard, so the list still has its
    // single entry.
    EXPECT_EQ(told.values, std::vector<int>({302}));
}

TEST_F(ReactiveTest, AReadRightAfterAnAssignmentRecomputes) {
    auto pair = container.hold(pairProvider);
    auto sum = container.hold(sumProvider);
    EXPECT_EQ(sum->value(), 0);
    // y stays 0, so the 4 can come through x alone. If sum used its old x, the read would still
    // give 0.
    pair->set(Pair{4, 0});
    EXPECT_EQ(sum->value(), 4); // before any flush; through x, which sum also reads
}

TEST_F(ReactiveTest, ASelectedInputDirtiesOnlyWhenItsPartChanges) {
    auto pair = container.hold(pairProvider);
    auto x = container.hold(xProvider);
    Told<int> told;
    Subscription s = x->listen(told.listener());
    pair->set(Pair{0, 9}); // y only
    settle();
    EXPECT_EQ(x->value(), 0);
    // The count stays at 1 even after a flush and a read, because the selected part did not change
    // and x was never marked as out of date.
    EXPECT_EQ(xComputations, 1);
    EXPECT_TRUE(told.values.empty());
    pair->set(Pair{7, 9});
    settle();
    EXPECT_EQ(xComputations, 2);
    EXPECT_EQ(told.values, std::vector<int>({7}));
}

TEST_F(ReactiveTest, FamilyMembersWithEqualKeysShareOneInstance) {
    auto a = container.hold(lengthProvider(QStringLiteral("abc")));
    // Puts the key together at run time, so it matches the first one by content and not by sharing
    // the same string data.
    auto b = container.hold(lengthProvider(QString::fromUtf8("ab") + u'c'));
    auto other = container.hold(lengthProvider(QStringLiteral("z")));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), other.get());
    EXPECT_EQ(lengthProvider(QStringLiteral("abc")), lengthProvider(QStringLiteral("abc")));
    // Providers that compare equal must also hash equal, or they could not stand for one entry in
    // a hash map.
    EXPECT_EQ(std::hash<decltype(lengthProvider(QString()))>{}(lengthProvider(QStringLiteral("abc"))),
              std::hash<decltype(lengthProvider(QString()))>{}(lengthProvider(QStringLiteral("abc"))));
    EXPECT_EQ(a->name(), u"lengthProvider(abc)");
    EXPECT_EQ(lengthProvider(QStringLiteral("DIRECT")).toString(), u"lengthProvider(DIRECT)");
    auto pair = container.hold(pairProvider);
    pair->set(Pair{10, 0});
    // The key's length plus x: 3 + 10 here and 1 + 10 for the other member, so one change of the
    // pair reaches both.
    EXPECT_EQ(a->value(), 13);
    EXPECT_EQ(other->value(), 11);
}

TEST_F(ReactiveTest, UnheldNodesAreReleasedAndStartFreshKeptOnesStay) {
    {
        auto pair = container.hold(pairProvider);
        pair->set(Pair{3, 3});
        Subscription s = container.listen(sumProvider, [](const int*, const int&) {});
        EXPECT_TRUE(container.contains(sumProvider));
        // Drops the test's own hold, which leaves the computed value as the only thing keeping the
        // pair.
        pair.reset();
        EXPECT_TRUE(container.contains(pairProvider)); // the computed value still watches it
    }
    // The listener went with its subscription, and the inputs with the computed value.
    EXPECT_FALSE(container.contains(sumProvider));
    EXPECT_FALSE(container.contains(xProvider));
    EXPECT_FALSE(container.contains(pairProvider));
    // The default pair and not {3, 3}: the released value was not stored anywhere.
    EXPECT_EQ(container.read(pairProvider), Pair{}); // built again
    EXPECT_FALSE(container.contains(pairProvider));  // a read alone does not keep it

    container.hold(keptProvider)->set(5);
    EXPECT_TRUE(container.contains(keptProvider));
    EXPECT_EQ(container.read(keptProvider), 5);
    EXPECT_EQ(container.hold(keptProvider)->builds, 1);
}

TEST_F(ReactiveTest, AListenerThatCancelsItselfDuringAFlushIsSafe) {
    auto pair = container.hold(pairProvider);
    // Declared ahead of the listener, which captures it by reference and needs it to cancel
    // itself.
    Subscription s;
    int calls = 0;
    s = container.listen(sumProvider, [&](const int*, const int&) {
        ++calls;
        // Nothing else holds sumProvider, so this gives up its last holder while the flush is
        // still telling its listener.
        s.cancel();
    });
    pair->set(Pair{1, 0});
    settle();
    // Changes the pair once more after the cancel: a listener still registered would raise the
    // count to 2.
    pair->set(Pair{2, 0});
    settle();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(container.contains(sumProvider));
}

} // namespace
} // namespace nuvora
