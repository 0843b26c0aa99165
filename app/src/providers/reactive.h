#pragma once

// The reactive container behind every provider. A provider is a constant that
// names a kind of state; the container makes its one live instance (a node) on
// first use and, unless the provider is kept alive, drops it again when the
// last handle (a watcher, a listener or an outside holder) goes.
//
// Two kinds of node hold the values:
// - Observable<T>: holds a value that is assigned whole. Its self-listeners
//   run on every assignment; its listeners and dependants only hear of a
//   value that differs from the previous one (ProviderEquality).
// - Computed<T>: a function of other providers. An input change marks it
//   stale at once (push); it recomputes when read (pull), so a read right after
//   an assignment sees it; its listeners are told in one queued flush per
//   burst of changes, against the last value they were told. A node that
//   depends on one input along two paths is therefore told once.
//
// Everything runs on the UI thread; nothing here locks.

#include "models/value_hash.h"
#include "models/value_traits.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nuvora {

class GlobalState;
class ProviderContainer;
class ComputedBase;
struct AccountServices;

namespace detail {
template <typename>
struct IsCollection : std::false_type {};
template <typename T>
struct IsCollection<QList<T>> : std::true_type {};
template <typename K, typename V>
struct IsCollection<QMap<K, V>> : std::true_type {};
template <typename T, typename A>
struct IsCollection<std::vector<T, A>> : std::true_type {};
template <typename K, typename V, typename C, typename A>
struct IsCollection<std::map<K, V, C, A>> : std::true_type {};
} // namespace detail

// Whether a new value of a provider counts as no change. Records and plain
// values compare by value; a list or map is a new collection on every
// assignment, so it always counts as a change; FixedList compares by
// identity. Specialise for a value that has no equality of its own.
template <typename T>
struct ProviderEquality {
    static bool equal(const T& a, const T& b) {
        if constexpr (detail::IsCollection<T>::value)
            return false;
        else
            return valueEquals(a, b);
    }
};

// The key of a live node: the provider constant, and for a family member its
// argument, compared by value.
class ProviderKey final {
public:
    explicit ProviderKey(const void* provider)
        : _provider(provider)
        , _hash(std::hash<const void*>{}(provider)) {}
    template <typename A>
    ProviderKey(const void* provider, const A& argument)
        : _provider(provider)
        , _argument(std::make_shared<Argument<A>>(argument))
        , _hash(hashCombine(std::hash<const void*>{}(provider), hashOf(argument))) {}

    bool operator==(const ProviderKey& other) const {
        if (_provider != other._provider || _hash != other._hash)
            return false;
        if (!_argument || !other._argument)
            return !_argument && !other._argument;
        return _argument->equals(*other._argument);
    }
    std::size_t hash() const { return _hash; }

private:
    struct ArgumentBase {
        virtual ~ArgumentBase() = default;
        virtual bool equals(const ArgumentBase& other) const = 0;
    };
    template <typename A>
    struct Argument final : ArgumentBase {
        explicit Argument(A v)
            : value(std::move(v)) {}
        bool equals(const ArgumentBase& other) const override {
            const auto* same = dynamic_cast<const Argument*>(&other);
            return same && valueEquals(value, same->value);
        }
        A value;
    };

    const void* _provider;
    std::shared_ptr<const ArgumentBase> _argument;
    std::size_t _hash;
};

struct ProviderKeyHash {
    std::size_t operator()(const ProviderKey& key) const { return key.hash(); }
};

// The state every node shares: its name, its holders, who depends on it and
// how it is released.
class ProviderNode {
public:
    ProviderNode(const ProviderNode&) = delete;
    ProviderNode& operator=(const ProviderNode&) = delete;
    virtual ~ProviderNode();

    // The provider's name, "getProxyNameProvider(DIRECT)" for a family member.
    const QString& name() const { return _name; }
    bool keepAlive() const { return _keepAlive; }
    // False once the container has let the node go (its hooks have run).
    bool isLive() const { return _container != nullptr && !_released; }
    // Runs when the node is released (or the container ends).
    void onDispose(std::function<void()> hook) { _disposeHooks.push_back(std::move(hook)); }

protected:
    explicit ProviderNode(ProviderContainer& container)
        : _container(&container) {}

    ProviderContainer& container() const { return *_container; }
    // After a real change: dependants are marked stale and, where someone
    // listens, a flush is queued.
    void changed();
    // Runs once, right after the container registered the node.
    virtual void initialize() {}
    // Brings the value up to date (computed nodes only).
    virtual void refresh() {}
    // A handle of this node, for a listener's subscription.
    template <typename N>
    std::shared_ptr<N> self() {
        return std::static_pointer_cast<N>(_self.lock());
    }

private:
    friend class ProviderContainer;
    friend class ComputedBase;
    friend class Ref;
    template <typename N>
    friend class ProviderHandle;

    void markDependantsStale();
    void release();

    ProviderContainer* _container;
    std::weak_ptr<ProviderNode> _self;
    QString _name;
    bool _keepAlive = false;
    bool _released = false;
    std::optional<ProviderKey> _key;
    std::uint64_t _version = 0;
    int _depth = 0;
    int _holds = 0;
    std::vector<ComputedBase*> _dependants;
    std::vector<std::function<void()>> _disposeHooks;
};

// Keeps a node alive while it exists; the last one to go releases a node that
// is not kept alive.
template <typename N>
class ProviderHandle final {
public:
    ProviderHandle() = default;
    explicit ProviderHandle(std::shared_ptr<N> node)
        : _node(std::move(node)) {
        if (_node)
            ++static_cast<ProviderNode&>(*_node)._holds;
    }
    ProviderHandle(const ProviderHandle& other)
        : ProviderHandle(other._node) {}
    ProviderHandle(ProviderHandle&& other) noexcept
        : _node(std::move(other._node)) {}
    ProviderHandle& operator=(ProviderHandle other) noexcept {
        std::swap(_node, other._node);
        return *this;
    }
    ~ProviderHandle() { reset(); }

    void reset() {
        if (std::shared_ptr<N> node = std::move(_node)) {
            auto& base = static_cast<ProviderNode&>(*node);
            if (--base._holds == 0 && !base._keepAlive)
                base.release();
        }
    }
    N* operator->() const { return _node.get(); }
    N& operator*() const { return *_node; }
    N* get() const { return _node.get(); }
    explicit operator bool() const { return _node != nullptr; }

private:
    std::shared_ptr<N> _node;
};

// A listener registration; the listener is removed and its hold dropped when
// this goes or is cancelled.
class Subscription final {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel)
        : _cancel(std::move(cancel)) {}
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    Subscription(Subscription&& other) noexcept
        : _cancel(std::exchange(other._cancel, {})) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            _cancel = std::exchange(other._cancel, {});
        }
        return *this;
    }
    ~Subscription() { cancel(); }

    void cancel() {
        if (auto cancel = std::exchange(_cancel, {}))
            cancel();
    }

private:
    std::function<void()> _cancel;
};

// Listeners get the previous value (null on the first call of a listener
// registered with `fireImmediately`) and the next one.
template <typename T>
using Listener = std::function<void(const T* previous, const T& next)>;

namespace detail {
template <typename T>
class ListenerList final {
public:
    std::uint64_t add(Listener<T> listener) {
        _entries.push_back(std::make_shared<Entry>(Entry{++_lastId, std::move(listener), true}));
        return _lastId;
    }
    void remove(std::uint64_t id) {
        std::erase_if(_entries, [&](const auto& e) {
            if (e->id != id)
                return false;
            e->active = false; // kept until a running notify lets go of it
            return true;
        });
    }
    void clear() {
        for (const auto& e : _entries)
            e->active = false;
        _entries.clear();
    }
    bool empty() const { return _entries.empty(); }
    // A listener removed while the others run is not called any more.
    void notify(const T* previous, const T& next) const {
        const auto entries = _entries;
        for (const auto& e : entries)
            if (e->active)
                e->listener(previous, next);
    }

private:
    struct Entry {
        std::uint64_t id;
        Listener<T> listener;
        bool active;
    };
    std::vector<std::shared_ptr<Entry>> _entries;
    std::uint64_t _lastId = 0;
};
} // namespace detail

// A value assigned whole. `build` gives the first one.
template <typename T>
class Observable : public ProviderNode {
public:
    using value_type = T;

    const T& value() const { return *_value; }

    // Stores `next`, runs the self-listeners, and only then, when it differs
    // from the previous value, tells dependants and listeners.
    void set(T next) {
        T previous = std::exchange(*_value, std::move(next));
        _selfListeners.notify(&previous, *_value);
        if (ProviderEquality<T>::equal(previous, *_value))
            return;
        changed();
        _listeners.notify(&previous, *_value);
    }

    // Registers `listener` for every real change (and once at once when
    // `fireImmediately`); the subscription holds the node.
    Subscription listen(Listener<T> listener, bool fireImmediately = false) {
        ProviderHandle<Observable> handle(self<Observable>());
        if (fireImmediately)
            listener(nullptr, value());
        const std::uint64_t id = _listeners.add(std::move(listener));
        return Subscription([handle, id]() mutable {
            handle->_listeners.remove(id);
            handle.reset();
        });
    }

protected:
    explicit Observable(ProviderContainer& container)
        : ProviderNode(container) {}
    virtual T build() = 0;

    // Runs for every assignment, an equal one included, and for the first value.
    std::uint64_t addSelfListener(Listener<T> listener) { return _selfListeners.add(std::move(listener)); }
    void removeSelfListener(std::uint64_t id) { _selfListeners.remove(id); }

private:
    void initialize() final {
        _value.emplace(build());
        _selfListeners.notify(&*_value, *_value);
    }

    std::optional<T> _value;
    detail::ListenerList<T> _selfListeners;
    detail::ListenerList<T> _listeners;
};

// What a computation reads its inputs through. `watch`: every change of the
// input counts. `select`: only a change of the selected part, by value.
class Ref final {
public:
    ProviderContainer& container() const { return _container; }

    template <typename P>
    const auto& watch(const P& provider);

    template <typename P, typename Selector>
    auto select(const P& provider, Selector selector);

private:
    friend class ComputedBase;
    struct Dependency {
        ProviderNode* source;
        std::uint64_t seenVersion;
        // For a select: re-runs the selector; true when the part changed.
        std::function<bool()> selectionChanged;
        std::shared_ptr<void> hold; // a ProviderHandle of the source
    };
    explicit Ref(ProviderContainer& container)
        : _container(container) {}
    void add(ProviderNode& source, std::function<bool()> selectionChanged, std::shared_ptr<void> hold);

    ProviderContainer& _container;
    std::vector<Dependency> _dependencies;
};

class ComputedBase : public ProviderNode {
public:
    ~ComputedBase() override;

protected:
    explicit ComputedBase(ProviderContainer& container)
        : ProviderNode(container) {}

    // Runs the function; returns whether the value differs from the last one.
    virtual bool compute(Ref& ref) = 0;
    // Refreshes and tells the listeners when the value differs from the last told.
    virtual void tell() = 0;
    virtual bool hasListeners() const = 0;
    virtual void dropListeners() = 0;

    void refresh() final;

private:
    friend class ProviderNode;
    friend class ProviderContainer;

    void recompute();
    void dropDependencies();

    bool _stale = true;
    bool _computed = false;
    std::vector<Ref::Dependency> _dependencies;
};

template <typename T>
class Computed final : public ComputedBase {
public:
    using value_type = T;
    using Function = std::function<T(Ref&)>;

    Computed(ProviderContainer& container, Function function)
        : ComputedBase(container)
        , _function(std::move(function)) {}

    // Recomputes first when an input has changed since the last read.
    const T& value() {
        refresh();
        return *_value;
    }

    Subscription listen(Listener<T> listener, bool fireImmediately = false) {
        ProviderHandle<Computed> handle(self<Computed>());
        const T& current = value();
        if (_listeners.empty())
            _told = current;
        if (fireImmediately)
            listener(nullptr, current);
        const std::uint64_t id = _listeners.add(std::move(listener));
        return Subscription([handle, id]() mutable {
            handle->_listeners.remove(id);
            handle.reset();
        });
    }

private:
    bool compute(Ref& ref) override {
        T next = _function(ref);
        const bool different = !_value || !ProviderEquality<T>::equal(*_value, next);
        _value = std::move(next);
        return different;
    }
    void tell() override {
        if (_listeners.empty())
            return;
        refresh();
        if (_told && ProviderEquality<T>::equal(*_told, *_value))
            return;
        std::optional<T> previous = std::exchange(_told, _value);
        _listeners.notify(previous ? &*previous : nullptr, *_value);
    }
    bool hasListeners() const override { return !_listeners.empty(); }
    void dropListeners() override { _listeners.clear(); }

    Function _function;
    std::optional<T> _value;
    std::optional<T> _told;
    detail::ListenerList<T> _listeners;
};

enum class Lifetime { autoDispose, keepAlive };

// A provider constant: its name, its lifetime and how its node is made.
template <typename N>
class Provider final {
public:
    using Node = N;
    using Create = std::function<std::shared_ptr<N>(ProviderContainer&)>;

    Provider(QString name, Lifetime lifetime, Create create)
        : _name(std::move(name))
        , _lifetime(lifetime)
        , _create(std::move(create)) {}
    Provider(const Provider&) = delete; // the constant's address is its key
    Provider& operator=(const Provider&) = delete;

    const QString& name() const { return _name; }
    bool keepAlive() const { return _lifetime == Lifetime::keepAlive; }
    QString toString() const { return _name; }

    ProviderKey key() const { return ProviderKey(this); }
    std::shared_ptr<N> create(ProviderContainer& container) const { return _create(container); }

private:
    QString _name;
    Lifetime _lifetime;
    Create _create;
};

template <typename N, typename A>
class Family;

// One member of a family: equal when the family and the argument are equal.
template <typename N, typename A>
class FamilyMember final {
public:
    using Node = N;

    const Family<N, A>& family() const { return *_family; }
    const A& argument() const { return _argument; }
    const QString& name() const { return _family->name(); }
    bool keepAlive() const { return false; }
    // "getProxyNameProvider(" + argument + ")"
    QString toString() const {
        QString out = name() + u'(';
        if constexpr (std::is_same_v<A, QString>)
            out += _argument;
        else
            appendValueText(out, _argument);
        return out + u')';
    }

    bool operator==(const FamilyMember& other) const {
        return _family == other._family && valueEquals(_argument, other._argument);
    }
    std::size_t hash() const { return hashOf(_argument); }

    ProviderKey key() const { return ProviderKey(_family, _argument); }
    std::shared_ptr<N> create(ProviderContainer& container) const {
        return _family->make(container, _argument);
    }

private:
    friend class Family<N, A>;
    FamilyMember(const Family<N, A>* family, A argument)
        : _family(family)
        , _argument(std::move(argument)) {}

    const Family<N, A>* _family;
    A _argument;
};

template <typename N, typename A>
class Family final {
public:
    using Create = std::function<std::shared_ptr<N>(ProviderContainer&, const A&)>;

    Family(QString name, Create create)
        : _name(std::move(name))
        , _create(std::move(create)) {}
    Family(const Family&) = delete; // the constant's address is part of each member's key
    Family& operator=(const Family&) = delete;

    FamilyMember<N, A> operator()(A argument) const { return FamilyMember<N, A>(this, std::move(argument)); }
    const QString& name() const { return _name; }

private:
    friend class FamilyMember<N, A>;
    std::shared_ptr<N> make(ProviderContainer& container, const A& argument) const {
        return _create(container, argument);
    }

    QString _name;
    Create _create;
};

// A notifier provider of the node class N, made with the container.
template <typename N>
std::shared_ptr<N> makeNotifier(ProviderContainer& container) {
    return std::make_shared<N>(container);
}

// Holds the live nodes. The mirrors read and write the records of `state`;
// `canFetchIp` answers whether public-IP look-ups are allowed now (none: never).
class ProviderContainer final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ProviderContainer)

public:
    struct Dependencies {
        GlobalState* state = nullptr; // none: the process-wide state
        std::function<bool()> canFetchIp;
        // The account client and the stores of the account providers
        // (providers/account_providers.h); none: the process-wide stores and
        // no account client.
        std::shared_ptr<const AccountServices> account = nullptr;
    };

    ProviderContainer(); // the process-wide state; no public-IP look-ups
    explicit ProviderContainer(Dependencies dependencies);
    ~ProviderContainer() override;

    GlobalState& state() const { return *_state; }
    bool canFetchIp() const { return _canFetchIp && _canFetchIp(); }
    const AccountServices* account() const { return _account.get(); }

    // The provider's node, made on first use; held while the handle lives.
    template <typename P>
    ProviderHandle<typename P::Node> hold(const P& provider);

    // The current value; a node made only for this read is released again.
    template <typename P>
    auto read(const P& provider) {
        auto handle = hold(provider);
        auto value = handle->value();
        return value;
    }

    template <typename P>
    Subscription listen(const P& provider, Listener<typename P::Node::value_type> listener,
                        bool fireImmediately = false) {
        return hold(provider)->listen(std::move(listener), fireImmediately);
    }

    // Whether the provider has a live node now.
    template <typename P>
    bool contains(const P& provider) const {
        return _nodes.contains(provider.key());
    }

    // Tells the listeners of every stale node now instead of at the queued flush.
    void flush();

private:
    friend class ProviderNode;

    void scheduleFlush(ProviderNode& node);
    void forget(ProviderNode& node);

    GlobalState* _state;
    std::function<bool()> _canFetchIp;
    std::shared_ptr<const AccountServices> _account;
    std::unordered_map<ProviderKey, std::shared_ptr<ProviderNode>, ProviderKeyHash> _nodes;
    std::vector<std::weak_ptr<ProviderNode>> _pendingTell;
    bool _flushQueued = false;
};

template <typename P>
ProviderHandle<typename P::Node> ProviderContainer::hold(const P& provider) {
    using N = typename P::Node;
    ProviderKey key = provider.key();
    if (auto found = _nodes.find(key); found != _nodes.end())
        return ProviderHandle<N>(std::static_pointer_cast<N>(found->second));
    std::shared_ptr<N> node = provider.create(*this);
    auto& base = static_cast<ProviderNode&>(*node);
    base._name = provider.toString();
    base._keepAlive = provider.keepAlive();
    base._key = key;
    base._self = node;
    _nodes.emplace(std::move(key), node);
    ProviderHandle<N> handle(node);
    base.initialize();
    return handle;
}

template <typename P>
const auto& Ref::watch(const P& provider) {
    auto handle = _container.hold(provider);
    auto* node = handle.get();
    const auto& value = node->value(); // refreshes a computed input first
    add(*node, {}, std::make_shared<decltype(handle)>(std::move(handle)));
    return value;
}

template <typename P, typename Selector>
auto Ref::select(const P& provider, Selector selector) {
    auto handle = _container.hold(provider);
    auto* node = handle.get();
    using Part = std::decay_t<decltype(selector(node->value()))>;
    Part part = selector(node->value());
    std::function<bool()> changed = [node, selector, stored = part]() mutable {
        Part now = selector(node->value());
        if (valueEquals(now, stored))
            return false;
        stored = std::move(now);
        return true;
    };
    add(*node, std::move(changed), std::make_shared<decltype(handle)>(std::move(handle)));
    return part;
}

// A functional provider: `function` computes the value from other providers.
template <typename T>
Provider<Computed<T>> computedProvider(QString name, typename Computed<T>::Function function) {
    return Provider<Computed<T>>(std::move(name), Lifetime::autoDispose,
                                 [function = std::move(function)](ProviderContainer& container) {
                                     return std::make_shared<Computed<T>>(container, function);
                                 });
}

} // namespace nuvora

template <typename N, typename A>
struct std::hash<nuvora::FamilyMember<N, A>> {
    std::size_t operator()(const nuvora::FamilyMember<N, A>& member) const { return member.hash(); }
};
