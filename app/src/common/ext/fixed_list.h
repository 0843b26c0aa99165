#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nuvora {

// Removes the oldest items (from the front) until `list` holds at most
// `maxLength` items; 0 means unbounded.
template <typename List>
void truncate(List& list, int maxLength) {
    if (maxLength < 0)
        throw std::invalid_argument("maximum length must not be negative");
    const auto max = static_cast<std::size_t>(maxLength);
    const auto size = static_cast<std::size_t>(std::size(list));
    if (max == 0 || size <= max)
        return;
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(size - max));
}

// A list that keeps only its newest items. The item store is shared: copies
// and `copyWith()` lists see the same items. Equality is identity: a copy is
// the same list object (equal), `copyWith()` makes a new one (unequal), so an
// owner signals a change by storing `copyWith()` while keeping the items.
template <typename T>
class FixedList {
public:
    using Store = std::shared_ptr<std::vector<T>>;

    FixedList()
        : FixedList(0) {}
    // Takes `store` itself (not a copy) as the item store, or a new empty one,
    // and truncates it at once: the caller's list shortens too.
    explicit FixedList(int maxLength, Store store = nullptr)
        : _maxLength(maxLength)
        , _store(store ? std::move(store) : std::make_shared<std::vector<T>>())
        , _identity(nextIdentity()) {
        truncate(*_store, _maxLength); // also refuses a negative maximum
    }

    // Copies share the store and the identity. No move: a moved-from list
    // would have no store.
    FixedList(const FixedList&) = default;
    FixedList& operator=(const FixedList&) = default;

    // A new list object (new identity) with the same maximum over the same store.
    FixedList copyWith() const { return FixedList(_maxLength, _store); }

    void add(T item) {
        _store->push_back(std::move(item));
        truncate(*_store, _maxLength);
    }
    void clear() { _store->clear(); }

    // A snapshot: later changes to the list do not show in it.
    std::vector<T> list() const { return *_store; }
    const T& operator[](std::size_t index) const { return _store->at(index); }
    std::size_t size() const { return _store->size(); }
    bool empty() const { return _store->empty(); }
    int maxLength() const { return _maxLength; }
    std::uint64_t identity() const { return _identity; }

    bool operator==(const FixedList& other) const { return _identity == other._identity; }

private:
    static std::uint64_t nextIdentity() {
        static std::atomic<std::uint64_t> counter{0};
        return ++counter;
    }

    int _maxLength;
    Store _store;
    std::uint64_t _identity;
};

} // namespace nuvora

template <typename T>
struct std::hash<nuvora::FixedList<T>> {
    std::size_t operator()(const nuvora::FixedList<T>& list) const noexcept {
        return std::hash<std::uint64_t>{}(list.identity());
    }
};
