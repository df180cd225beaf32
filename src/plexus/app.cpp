// Mounting a row tree in dependency order, unmounting it and auditing declared against filled seams.
#include "plexus/app.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "plexus/core.hpp"
#include "plexus/fiber.hpp"
#include "plexus/service.hpp"

namespace quorvel::plexus {

namespace plugin {

// The missing list is worked out at call time, not remembered from mount_rows, so it reflects what
// is mounted now: an entry whose seams were filled since then is still listed, but with nothing
// missing. An entry whose plugin is not in the registry also gets an empty list.
std::vector<StalledEntry> stalled_entries(const App& app) {
    std::vector<StalledEntry> stalled;
    for (const RowEntry& entry : app.pending) {
        StalledEntry waiting{entry.id, {}};
        if (auto plugin = find(app.core->registry, entry.plugin)) {
            for (std::string_view seam : plugin->requires_seams())
                if (!service_mounted_by_name(*app.core, kRootRealm, seam)) waiting.missing.emplace_back(seam);
        }
        stalled.push_back(std::move(waiting));
    }
    return stalled;
}

Result<void> unsatisfied_rows(const App& app) {
    if (app.pending.empty()) return ok();
    return PlexusError::mount_stalled(stalled_entries(app)).to_error();
}

}  // namespace plugin

namespace context {

// Nothing is mounted here. The rows are only stored, disabled ones included; mount_rows takes its
// own list, and audit looks mounted ids up in the stored one.
App new_root_context(PluginRegistry registry, std::vector<RowEntry> entries) {
    App app;
    app.entries = std::move(entries);
    app.core = std::make_shared<PlexusCore>(std::move(registry));
    return app;
}

}  // namespace context

std::vector<RowEntry> enabled_entries(const App& app) {
    std::vector<RowEntry> enabled;
    for (const RowEntry& entry : app.entries)
        if (!entry.disabled) enabled.push_back(entry);
    return enabled;
}

// Repeats passes until none are left waiting or a pass mounts nothing. With A needing a seam that
// B fills, listed A, B: pass one puts A off and mounts B, pass two mounts A. `app` is held by
// reference across suspensions, so it must outlive the operation.
Async<Result<void>> mount_rows(App& app, std::vector<RowEntry> entries) {
    PlexusCore& core = *app.core;
    // All names are checked before the first mount, so an unknown plugin fails the call with
    // nothing mounted. The passes below rely on this and use the found plugin without a null
    // check.
    for (const RowEntry& entry : entries)
        if (!plugin::find(core.registry, entry.plugin))
            co_return PlexusError::plugin_not_registered(entry.id, entry.plugin).to_error();

    std::vector<RowEntry> work = std::move(entries);
    std::vector<RowEntry> put_off;
    while (true) {
        bool progressed = false;
        // After an earlier pass this vector has been moved from; clearing it gives it a known
        // empty state.
        put_off.clear();
        for (RowEntry& entry : work) {
            std::shared_ptr<Plugin> plugin = plugin::find(core.registry, entry.plugin);
            bool ready = true;
            // Asked afresh for each row, so a seam filled by an earlier row of the same pass
            // already counts.
            for (std::string_view seam : plugin->requires_seams())
                if (!service_mounted_by_name(core, kRootRealm, seam)) ready = false;
            if (!ready) {
                put_off.push_back(std::move(entry));
                continue;
            }
            // The fiber has to exist before the mount, because the plugin's Context carries it and
            // a failed mount is undone by tearing it down.
            FiberId fiber = fiber::spawn(core.fibers, entry.id, entry.plugin);
            Result<void> mounted = ok();
            // A row that throws fails like one that reports an error: its fiber must not stay behind.
            try {
                mounted = co_await plugin->mount(Context(app.core, fiber, kRootRealm), entry.config);
            } catch (const std::exception& e) {
                mounted = Error(e.what());
            } catch (...) {
                mounted = Error("mount threw a non-standard exception");
            }
            if (!mounted) {
                // Only the failing row is undone. Rows mounted before it stay in app.mounted, and
                // app.pending keeps its previous content.
                fiber::tear_down(core.fibers, fiber);
                co_return PlexusError::entry_failed(entry.id, mounted.error().to_string()).to_error();
            }
            if (auto record = fiber::get(core.fibers, fiber)) fiber::mark_started(*record);
            app.mounted.insert_or_assign(entry.id, fiber);
            progressed = true;
        }
        // Each further pass follows at least one mount, so the loop ends. A pass without progress
        // means the remaining rows need seams that none of them can fill first, such as two rows
        // waiting for each other.
        if (put_off.empty() || !progressed) break;
        work = std::move(put_off);
    }
    // Replaces the rows left by an earlier call; empty when everything mounted.
    app.pending = std::move(put_off);
    co_return ok();
}

// An unknown id is ignored. The map entry goes before the tear-down, so a tear-down that throws
// leaves no id pointing at that fiber.
void App::unmount(std::string_view id) {
    auto it = mounted.find(std::string(id));
    if (it == mounted.end()) return;
    FiberId fiber = it->second;
    mounted.erase(it);
    fiber::tear_down(core->fibers, fiber);
}

void App::unmount_all() {
    std::vector<FiberId> fibers;
    for (const auto& [id, fiber] : mounted) fibers.push_back(fiber);
    // The map is ordered by entry id, not by mounting, so the order comes from the fiber ids:
    // sorted ascending, then walked backwards.
    std::sort(fibers.begin(), fibers.end());
    mounted.clear();
    // Every row is taken down even when one's tear-down throws; the first exception goes on.
    std::exception_ptr first_failure;
    for (auto it = fibers.rbegin(); it != fibers.rend(); ++it) {
        try {
            fiber::tear_down(core->fibers, *it);
        } catch (...) {
            if (!first_failure) first_failure = std::current_exception();
        }
    }
    if (first_failure) std::rethrow_exception(first_failure);
}

namespace app {

namespace {
bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}
}  // namespace

// Compares what mounted rows declare with what the root realm holds. Findings are gathered with a
// rank and a key, then sorted, so the report does not depend on the order of discovery.
std::vector<AuditFinding> audit(const App& app, const std::vector<std::string>& never_injected_ok,
                                const std::vector<std::string>& unprovided_ok) {
    PlexusCore& core = *app.core;
    std::vector<std::string> visible = service::visible_seams(core, kRootRealm);

    std::set<std::string, std::less<>> provided;  // seams some registered plugin declares it fills
    for (const auto& [id, plugin] : core.registry.plugins)
        for (std::string_view seam : plugin->fills()) provided.emplace(seam);

    struct Finding {
        int order;
        std::string key;
        AuditFinding finding;
    };
    std::vector<Finding> findings;
    std::map<std::string, std::vector<std::string>, std::less<>> injected;  // seam -> entry ids

    for (const auto& [entry_id, fiber] : app.mounted) {
        auto entry = std::find_if(app.entries.begin(), app.entries.end(),
                                  [&](const RowEntry& e) { return e.id == entry_id; });
        // mount_rows accepts rows that are not in app.entries; those have no plugin name to look
        // up here and are skipped.
        if (entry == app.entries.end()) continue;
        std::shared_ptr<Plugin> plugin = plugin::find(core.registry, entry->plugin);
        if (!plugin) continue;

        for (std::string_view seam : plugin->requires_seams()) injected[std::string(seam)].push_back(entry_id);
        // Both kinds count as injection here, though mount_rows waits only for the required ones.
        for (std::string_view seam : plugin->uses()) injected[std::string(seam)].push_back(entry_id);

        std::vector<std::string_view> fills = plugin->fills();
        for (std::string_view seam : fills) {
            if (contains(visible, seam)) continue;
            findings.push_back({0, entry_id + ":" + std::string(seam),
                                {"`" + entry_id + "` declares it provides `" + std::string(seam) +
                                     "` but the slot is empty",
                                 true}});
        }

        // Seams this row's fiber really holds in the root realm, whatever its plugin declares.
        std::vector<std::string> held;
        {
            auto entries = core.services.entries.read();
            for (const auto& [key, service] : *entries)
                if (key.realm == kRootRealm && service.fiber == fiber) held.emplace_back(service.seam);
        }
        std::sort(held.begin(), held.end());
        for (const std::string& seam : held) {
            if (std::find(fills.begin(), fills.end(), seam) != fills.end()) continue;
            findings.push_back({1, entry_id + ":" + seam,
                                {"`" + entry_id + "` provides `" + seam +
                                     "` without declaring it — the capability map cannot see it",
                                 true}});
        }
    }

    for (const std::string& seam : visible) {
        if (injected.contains(seam) || contains(never_injected_ok, seam)) continue;
        findings.push_back({3, seam, {"`" + seam + "` is provided but nothing injects it", false}});
    }
    // A declaration by any registered plugin is enough, mounted or not, so this reports seams that
    // no registered plugin claims to fill.
    for (const auto& [seam, entry_ids] : injected) {
        if (provided.contains(seam) || contains(unprovided_ok, seam)) continue;
        std::string joined;
        for (std::size_t i = 0; i < entry_ids.size(); ++i) joined += (i ? ", " : "") + entry_ids[i];
        findings.push_back({2, seam, {"`" + seam + "` is injected by " + joined + " but no registered plugin provides it", true}});
    }

    // Rank 0 is a declared but empty slot, 1 an undeclared seam, 2 an unprovided one, 3 an unused
    // one. Rank 3 is gathered before rank 2 but is listed last.
    std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
        if (a.order != b.order) return a.order < b.order;
        return a.key < b.key;
    });
    std::vector<AuditFinding> out;
    for (Finding& f : findings) out.push_back(std::move(f.finding));
    return out;
}

}  // namespace app

}  // namespace quorvel::plexus
