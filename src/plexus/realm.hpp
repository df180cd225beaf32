// The realm tree: where services are visible and which handlers an emitter reaches.
#pragma once

#include <atomic>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/rw_guarded.hpp"
#include "plexus/ids.hpp"

namespace quorvel::plexus {

class Context;

struct RealmTree {
    // Child realm -> parent realm; the root realm has no entry. Realms are never removed.
    RwGuarded<std::unordered_map<RealmId, RealmId>> parents{"realm tree poisoned"};
    std::atomic<RealmId> next{1};
};

// The realms an emitter sees handlers from: the emitting realm and its ancestors, walked
// once per dispatch and only when a handler outside the root and the emitting realm shows up.
class RealmView {
public:
    RealmView(RealmTree& tree, RealmId viewer) : tree_(tree), viewer_(viewer) {}
    bool sees(RealmId owner);

private:
    RealmTree& tree_;
    RealmId viewer_;
    bool walked_ = false;
    std::size_t count_ = 0;
    RealmId inline_[16];
    std::vector<RealmId> overflow_;
};

// The parent of `realm`; none for the root and for ids never created.
std::optional<RealmId> realm_parent(RealmTree& tree, RealmId realm);

// Calls `visit` for `realm` and then each ancestor up to the root, under one read lock of the tree,
// until it returns true; stops at a repeated realm so that a damaged tree cannot hang the walk.
// Returns whether `visit` stopped it.
template <typename Visit>
bool walk_realm_chain(RealmTree& tree, RealmId realm, Visit&& visit) {
    auto parents = tree.parents.read();
    RealmId at = realm;
    for (std::size_t steps = 0; steps <= parents->size(); ++steps) {
        if (visit(at)) return true;
        auto it = parents->find(at);
        if (it == parents->end()) return false;
        at = it->second;
    }
    return false;
}

namespace realm {

// A copy of `ctx` (same core and fiber) in a new realm below ctx's realm.
Context create_child(const Context& ctx);

// True when `owner` is the root, equals `viewer`, or is an ancestor of `viewer`.
bool is_visible(RealmTree& tree, RealmId owner, RealmId viewer);

}  // namespace realm

}  // namespace quorvel::plexus
