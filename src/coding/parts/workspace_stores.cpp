// Opening a session's workspace stores at runtime start.
#include "coding/parts/workspace_stores.hpp"

#include "capabilities/session/context_block.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/rewind_error.hpp"
#include "capabilities/session/rewind_recover.hpp"

namespace quorvel::coding::parts {

namespace s = capabilities::session;

namespace {

// Opens the workspace stores of a session at runtime start. The code store goes through a chain of
// checks, and the first one that fails ends the attempt with a state that carries the reason, so
// the caller still gets a complete set of stores. The ledger's points are then added to that same
// state, and the rewind store is built over the shared cell that holds it. Errors from opening
// keep their kind where it is known: an unsafe path becomes invalid, an I/O error keeps its path,
// and others pass on their message.
s::RewindUnavailable rewind_unavailable_from(const Error& error) {
    using Why = s::RewindUnavailable::Why;
    if (const s::RewindStoreError* typed = s::rewind_store_error(error)) {
        if (const auto* unsafe = typed->as<s::rewind_err::UnsafePath>()) return {Why::invalid, unsafe->text, {}};
        if (const auto* io = typed->as<s::rewind_err::Io>()) return {Why::io, io->error, io->path};
    }
    return {Why::reason, error.message(), {}};
}

s::RewindState unavailable_state(s::RewindUnavailable why) {
    s::RewindState state;
    state.unavailable = std::move(why);
    return state;
}

// Whole path components are compared, not text: `/work/app` and `/work/app/x` are inside
// `/work/app`, but `/work/app2` is not. A path shorter than the root runs out first and is
// outside.
bool store_inside_root(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r) return false;
    return true;
}

// The store's state: available with its handle, or why not.
s::RewindState open_code_store(const WorkspaceStoresRequest& request) {
    using Why = s::RewindUnavailable::Why;
    // The opt-out comes first, so a disabled store touches no directory and asks nothing of the
    // context.
    if (code_rewind_disabled(request.env)) return unavailable_state({Why::disabled, {}, {}});
    if (!request.context) return unavailable_state(s::RewindUnavailable{Why::reason, "no session context", {}});
    std::error_code ec;
    const std::filesystem::path working = std::filesystem::canonical(request.working_dir, ec);
    if (ec) return unavailable_state(s::RewindUnavailable{Why::reason, ec.message(), {}});
    const std::filesystem::path context_dir = std::filesystem::canonical(request.context->working_dir, ec);
    if (ec) return unavailable_state(s::RewindUnavailable{Why::reason, ec.message(), {}});
    // The worktree root below is taken from the context, so the context must describe this very
    // directory. Both sides were canonicalized, so a symlink or a ".." in one spelling does not
    // count as a difference.
    if (working != context_dir)
        return unavailable_state(s::RewindUnavailable{Why::reason, "session context belongs to a different working directory", {}});
    const Result<std::filesystem::path>& root = s::context::git_worktree_root(*request.context);
    if (!root) return unavailable_state(s::RewindUnavailable{Why::reason, root.error().message(), {}});
    // The bucket derives from the worktree root, not from the working directory, which may be a
    // folder below it.
    const std::string bucket = s::project_bucket(*root, request.product_dirs.project_dir_name);
    const std::string& id = request.session_id;
    // The id goes into the store's path, so separators and dots are refused before that path is
    // built: "a-1_b" passes, while "../x" and "a/b" do not.
    if (id.empty() || id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") !=
                          std::string::npos)
        return unavailable_state(s::RewindUnavailable{Why::invalid, id, {}});
    const std::filesystem::path dir = s::rewind::store_dir(request.product_dirs.user_data_dir, bucket, id);
    // The store's folder may not exist yet, which plain `canonical` would report as an error; the
    // weak form resolves the part that exists. If even that fails, the check uses the path as
    // built.
    const std::filesystem::path absolute = std::filesystem::weakly_canonical(dir, ec);
    if (store_inside_root(ec ? dir : absolute, *root))
        return unavailable_state(s::RewindUnavailable{Why::invalid, dir.string(), {}});
    auto opened = s::RewindGitStore::open(dir, *root, request.env);
    if (!opened) return unavailable_state(rewind_unavailable_from(opened.error()));
    s::RewindState state;
    state.store = std::move(*opened);
    return state;
}

}  // namespace

// An unset variable, an empty value and other spellings such as "OFF" or "False" leave code rewind
// on.
bool code_rewind_disabled(const EnvSnapshot& env) {
    const auto value = env.get("QUORVEL_CODE_REWIND");
    return value && (*value == "0" || *value == "false" || *value == "off" || *value == "no");
}

namespace parts {

RewindSlot new_rewind_slot() {
    return std::make_shared<Guarded<std::optional<s::RewindStoreHandle>>>("rewind slot poisoned");
}

WorkspaceStores open_workspace_stores(const WorkspaceStoresRequest& request) {
    WorkspaceStores stores;
    stores.rewind = std::make_shared<s::RewindStateCell>();
    // This assignment replaces the whole state, so it must come before the ledger's points or
    // failure are stored in it.
    stores.rewind->state = open_code_store(request);
    // The ledger serves conversation rewinds too, so it is read whether or not code rewind is on.
    auto points = s::rewind::read_ledger(request.session_dir, request.session_id);
    // A ledger that cannot be read is recorded in `failure`, apart from `unavailable`, so it does
    // not close a code store that opened.
    if (points) stores.rewind->state.points = std::move(*points);
    else stores.rewind->state.failure = points.error().message();
    stores.store = std::make_shared<s::SessionRewindStore>(
        stores.rewind, s::rewind::RewindFiles{request.session_dir, request.session_id, request.lease});
    // Each slot gets its own guarded value; copies of the returned stores share these values
    // through the pointers.
    for (RewindSlot& slot : stores.rewind_slots) slot = new_rewind_slot();
    stores.selection =
        std::make_shared<Guarded<std::optional<std::pair<std::string, std::string>>>>("selection slot poisoned");
    return stores;
}

WorkspaceStores stamp_snapshot_store(WorkspaceStores stores, std::string provider, std::string model) {
    // The stores are passed by value, but the selection sits behind a shared pointer, so other
    // copies see the new pair too.
    if (auto slot = stores.selection->try_lock(); slot) **slot = std::make_pair(std::move(provider), std::move(model));
    return stores;
}

}  // namespace parts

}  // namespace quorvel::coding::parts
