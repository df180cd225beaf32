// The service table's operations.
#include "plexus/service.hpp"

#include <algorithm>
#include <optional>

#include "plexus/core.hpp"

namespace quorvel::plexus {

namespace service {

Result<LedgerTicket> fill_erased(const Context& ctx, std::string_view seam, TypeKey seam_type,
                                 std::shared_ptr<void> service, TypeKey service_type) {
    PlexusCore& core = ctx.core();
    // Built before the table lock is taken, so the lock covers just the lookup and the insertion.
    std::string claimant = context::fiber_label(core, ctx.fiber());
    std::optional<PlexusError> refused;
    {
        // One write lock spans the check and the insertion, so two fibers filling the same seam
        // cannot both find it free. Only this realm's own key is checked: a filling in an ancestor
        // does not refuse this one, it gets shadowed by it.
        auto entries = core.services.entries.write();
        ServiceKey key{ctx.realm(), seam_type};
        auto it = entries->find(key);
        if (it != entries->end()) {
            refused = PlexusError::already_provided(std::string(seam), it->second.holder, std::move(claimant));
        } else {
            entries->emplace(key, ServiceEntry{std::move(claimant), seam, std::move(service), service_type,
                                               ctx.fiber()});
            // This lock is taken while the entries lock is held. Code needing both must not wait
            // for the entries lock while holding this one; service_mounted_by_name releases the
            // names first.
            auto names = core.seam_names.names.write();
            names->insert_or_assign(std::string(seam), seam_type);
        }
    }
    if (refused) return refused->to_error();  // the offered service is dropped with `service`

    // The undo closure holds the core weakly, so registering it does not keep the core alive.
    std::weak_ptr<PlexusCore> weak = ctx.core_handle();
    RealmId realm = ctx.realm();
    FiberId fiber = ctx.fiber();
    return context::defer_to_fiber(core, fiber, [weak, realm, seam_type, fiber] {
        withdraw(weak, realm, seam_type, fiber);
    });
}

void withdraw(const std::weak_ptr<PlexusCore>& weak, RealmId realm, TypeKey seam_type, FiberId fiber) {
    std::shared_ptr<PlexusCore> core = weak.lock();
    if (!core) return;
    std::shared_ptr<void> dropped;  // released after the lock, in case its destructor calls back in
    {
        auto entries = core->services.entries.write();
        auto it = entries->find(ServiceKey{realm, seam_type});
        // The fiber must match too: if the slot was emptied and then filled by another fiber, a
        // late undo leaves the newer service in place.
        if (it != entries->end() && it->second.fiber == fiber) {
            dropped = std::move(it->second.service);
            entries->erase(it);
        }
    }
}

std::shared_ptr<void> lookup_erased(PlexusCore& core, RealmId realm, TypeKey seam_type,
                                    TypeKey service_type) {
    auto entries = core.services.entries.read();
    std::shared_ptr<void> found;
    // Returning true ends the walk towards the ancestors. So a filling of the wrong type in the
    // child realm yields null even when a parent holds a matching one.
    walk_realm_chain(*core.realms, realm, [&](RealmId at) {
        auto it = entries->find(ServiceKey{at, seam_type});
        if (it == entries->end()) return false;
        // The nearest filling decides, even when it boxes another type.
        if (it->second.service_type == service_type) found = it->second.service;
        return true;
    });
    return found;
}

std::vector<std::string> visible_seams(PlexusCore& core, RealmId realm) {
    std::vector<std::string> seams;
    auto entries = core.services.entries.read();
    walk_realm_chain(*core.realms, realm, [&](RealmId at) {
        for (const auto& [key, entry] : *entries) {
            if (key.realm != at) continue;
            // A child and its ancestor may both fill a seam, for example `llm`; the search keeps
            // the name from being listed twice.
            if (std::find(seams.begin(), seams.end(), entry.seam) == seams.end())
                seams.emplace_back(entry.seam);
        }
        return false;
    });
    std::sort(seams.begin(), seams.end());
    return seams;
}

}  // namespace service

bool service_mounted_by_name(PlexusCore& core, RealmId realm, std::string_view seam) {
    TypeKey type;
    {
        auto names = core.seam_names.names.read();
        auto it = names->find(seam);
        // A name no fill has recorded is unknown here. A recorded name proves nothing by itself,
        // because withdraw leaves it in the table, hence the walk over the entries below.
        if (it == names->end()) return false;
        type = it->second;
    }
    auto entries = core.services.entries.read();
    return walk_realm_chain(*core.realms, realm,
                            [&](RealmId at) { return entries->contains(ServiceKey{at, type}); });
}

}  // namespace quorvel::plexus
