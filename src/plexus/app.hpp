// App: the row tree of one product, its mounting in dependency order, unmounting and the audit.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "plexus/async.hpp"
#include "plexus/context.hpp"
#include "plexus/error.hpp"
#include "plexus/plugin.hpp"
#include "plexus/registry.hpp"

namespace quorvel::plexus {

struct App {
    std::vector<RowEntry> entries;
    std::vector<RowEntry> pending;
    std::shared_ptr<PlexusCore> core;
    // Entry id -> the fiber it was mounted in.
    std::map<std::string, FiberId> mounted;

    Context root_context() const { return Context(core, kRootFiber, kRootRealm); }
    // Tears down the entry's fiber when it is mounted.
    void unmount(std::string_view id);
    // Tears down every mounted entry, the most recently mounted first.
    void unmount_all();
};

struct AuditFinding {
    std::string message;
    bool error = true;
    bool operator==(const AuditFinding&) const = default;
};

namespace context {
App new_root_context(PluginRegistry registry, std::vector<RowEntry> entries);
}  // namespace context

// The enabled entries of the App, in order.
std::vector<RowEntry> enabled_entries(const App& app);

// Mounts `entries` in passes, each row once its requirements are visible from the root realm.
// Fails with the PluginNotRegistered or EntryFailed text (the variant as the error's detail); a
// row whose mount fails or throws has its fiber torn down. Rows left waiting go to app.pending.
Async<Result<void>> mount_rows(App& app, std::vector<RowEntry> entries);

namespace plugin {
// MountStalled for the App's pending entries, naming the seams each still waits for.
Result<void> unsatisfied_rows(const App& app);
std::vector<StalledEntry> stalled_entries(const App& app);
}  // namespace plugin

namespace app {
std::vector<AuditFinding> audit(const App& app, const std::vector<std::string>& never_injected_ok,
                                const std::vector<std::string>& unprovided_ok);
}  // namespace app

}  // namespace quorvel::plexus
