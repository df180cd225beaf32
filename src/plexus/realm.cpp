// Realm tree operations.
#include "plexus/realm.hpp"

#include <vector>

#include "plexus/context.hpp"
#include "plexus/core.hpp"

namespace quorvel::plexus {

// Records each realm's parent and answers which realms a viewer can see: the root, itself and its
// ancestors. A new child's link is stored before its context is returned, so a walk from it finds
// the parent. RealmView makes that walk at most once and answers later calls from its own list.
std::optional<RealmId> realm_parent(RealmTree& tree, RealmId realm) {
    auto parents = tree.parents.read();
    auto it = parents->find(realm);
    if (it == parents->end()) return std::nullopt;
    return it->second;
}

bool RealmView::sees(RealmId owner) {
    if (owner == kRootRealm || owner == viewer_) return true;
    if (!walked_) {
        walked_ = true;
        RealmId at = viewer_;
        auto seen = [&](RealmId realm) {
            for (std::size_t i = 0; i < count_; ++i)
                if ((i < 16 ? inline_[i] : overflow_[i - 16]) == realm) return true;
            return realm == viewer_;
        };
        // With 3 below 2 below 1, viewer 3 stores 2, 1 and 0, then stops because the root has no
        // entry.
        while (auto parent = realm_parent(tree_, at)) {
            if (seen(*parent)) break;  // a damaged tree with a cycle
            // The 17th ancestor, index 16, goes to overflow_[0].
            if (count_ < 16) inline_[count_] = *parent;
            else overflow_.push_back(*parent);
            ++count_;
            at = *parent;
        }
    }
    for (std::size_t i = 0; i < count_; ++i)
        if ((i < 16 ? inline_[i] : overflow_[i - 16]) == owner) return true;
    return false;
}

namespace realm {

Context create_child(const Context& ctx) {
    RealmTree& tree = *ctx.core().realms;
    RealmId id = tree.next.fetch_add(1, std::memory_order_relaxed);
    tree.parents.write()->insert_or_assign(id, ctx.realm());
    return Context(ctx.core_handle(), ctx.fiber(), id);
}

bool is_visible(RealmTree& tree, RealmId owner, RealmId viewer) {
    return RealmView(tree, viewer).sees(owner);
}

}  // namespace realm

}  // namespace quorvel::plexus
