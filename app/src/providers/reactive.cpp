/*
 * Keeps computed values in step with their inputs by marking at once and computing late. A change
 * raises the source's version and marks everything downstream stale; marked nodes with listeners
 * are queued for a single flush on the event loop, others wait until they are read. refresh() then
 * compares versions and selections to decide whether a recomputation is due. Sources point back to
 * their dependants with plain pointers, so a node must take itself off those lists before it goes.
 */
#include "providers/reactive.h"

#include "state/global_state.h"

#include <QMetaObject>

namespace nuvora {

ProviderNode::~ProviderNode() = default;

void ProviderNode::changed() {
    ++_version;
    markDependantsStale();
}

// Marks every node that depends on this one, directly or not, as stale. A
// stale node's dependants are stale already, so the walk stops there.
void ProviderNode::markDependantsStale() {
    const auto dependants = _dependants;
    for (ComputedBase* dependant : dependants) {
        if (dependant->_stale)
            continue;
        // Set before going deeper, so a node reachable by two paths is walked and queued once.
        dependant->_stale = true;
        if (dependant->hasListeners() && dependant->_container)
            dependant->_container->scheduleFlush(*dependant);
        dependant->markDependantsStale();
    }
}

void ProviderNode::release() {
    if (_released)
        return;
    // Set first, so a hook that leads back here returns at once.
    _released = true;
    const std::shared_ptr<ProviderNode> keep = _self.lock(); // until the hooks have run
    if (auto* computed = dynamic_cast<ComputedBase*>(this)) {
        computed->dropListeners();
        computed->dropDependencies();
    }
    for (auto& hook : std::exchange(_disposeHooks, {}))
        hook();
    if (_container)
        _container->forget(*this);
}

void Ref::add(ProviderNode& source, std::function<bool()> selectionChanged, std::shared_ptr<void> hold) {
    _dependencies.push_back(
        Dependency{&source, source._version, std::move(selectionChanged), std::move(hold)});
}

ComputedBase::~ComputedBase() {
    dropDependencies();
}

// Brings the inputs up to date first, then recomputes only if one really differs. With version 4
// seen and the source at 5, an unchanged selection just records 5 and keeps the old value.
void ComputedBase::refresh() {
    if (!_stale)
        return;
    bool needed = !_computed;
    for (Ref::Dependency& dependency : _dependencies) {
        if (needed)
            break;
        dependency.source->refresh();
        if (dependency.source->_version == dependency.seenVersion)
            continue;
        dependency.seenVersion = dependency.source->_version;
        if (!dependency.selectionChanged || dependency.selectionChanged())
            needed = true;
    }
    // Cleared before recomputing, so a mark that arrives during the computation is not wiped out.
    _stale = false;
    if (needed)
        recompute();
}

void ComputedBase::recompute() {
    Ref ref(container());
    const bool different = compute(ref);
    _computed = true;
    // The new inputs are held before the old ones are let go, so an input
    // read again is kept, not made afresh.
    std::vector<Ref::Dependency> old = std::exchange(_dependencies, std::move(ref._dependencies));
    // One more than the deepest input: reading nodes of depth 0 and 2 gives 3, and reading none
    // gives 0. flush() sorts by this.
    int depth = 0;
    for (const Ref::Dependency& dependency : _dependencies) {
        auto& dependants = dependency.source->_dependants;
        // An input read through several selections still lists this node once.
        if (std::find(dependants.begin(), dependants.end(), this) == dependants.end())
            dependants.push_back(this);
        depth = std::max(depth, dependency.source->_depth + 1);
    }
    _depth = depth;
    for (const Ref::Dependency& dependency : old) {
        const bool kept = std::any_of(_dependencies.begin(), _dependencies.end(),
                                      [&](const auto& d) { return d.source == dependency.source; });
        if (!kept)
            std::erase(dependency.source->_dependants, this);
    }
    if (different)
        ++_version; // the dependants were marked stale when this node was
}

void ComputedBase::dropDependencies() {
    std::vector<Ref::Dependency> old = std::exchange(_dependencies, {});
    for (const Ref::Dependency& dependency : old)
        std::erase(dependency.source->_dependants, this);
    // Without its inputs the node can no longer notice changes, so the next refresh has to compute
    // from scratch.
    _computed = false;
    _stale = true;
    // `old` goes here, releasing inputs nobody else holds.
}

ProviderContainer::ProviderContainer()
    : ProviderContainer(Dependencies{}) {}

ProviderContainer::ProviderContainer(Dependencies dependencies)
    : _state(dependencies.state ? dependencies.state : &globalState())
    , _canFetchIp(std::move(dependencies.canFetchIp))
    , _account(std::move(dependencies.account)) {}

ProviderContainer::~ProviderContainer() {
    auto nodes = std::exchange(_nodes, {});
    // Every node is detached before the first hook runs, so a hook that changes another node
    // cannot queue a flush on the dying container.
    for (auto& [key, node] : nodes)
        node->_container = nullptr;
    for (auto& [key, node] : nodes) {
        node->_released = true;
        if (auto* computed = dynamic_cast<ComputedBase*>(node.get()))
            computed->dropListeners();
        for (auto& hook : std::exchange(node->_disposeHooks, {}))
            hook();
    }
}

void ProviderContainer::forget(ProviderNode& node) {
    if (!node._key)
        return;
    // The key may by now belong to a newer node, which must stay.
    if (auto found = _nodes.find(*node._key); found != _nodes.end() && found->second.get() == &node)
        _nodes.erase(found);
}

void ProviderContainer::scheduleFlush(ProviderNode& node) {
    // Held weakly, so waiting in the queue does not keep a released node alive.
    _pendingTell.push_back(node._self);
    if (_flushQueued)
        return;
    _flushQueued = true;
    QMetaObject::invokeMethod(this, &ProviderContainer::flush, Qt::QueuedConnection);
}

void ProviderContainer::flush() {
    // Reset before anyone is told, so changes made by listeners queue a further flush.
    _flushQueued = false;
    std::vector<std::shared_ptr<ProviderNode>> nodes;
    for (const auto& weak : std::exchange(_pendingTell, {}))
        if (auto node = weak.lock();
            node && !node->_released && std::find(nodes.begin(), nodes.end(), node) == nodes.end())
            nodes.push_back(std::move(node));
    // Inputs before the nodes that read them, so each is told its final value once.
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const auto& a, const auto& b) { return a->_depth < b->_depth; });
    // Telling one node may release a later one, hence the second check. The cast relies on the
    // queue holding computed nodes only.
    for (const auto& node : nodes)
        if (!node->_released)
            static_cast<ComputedBase&>(*node).tell();
}

} // namespace nuvora
