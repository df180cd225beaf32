// Mounting `session-native`: the sessions self-description, the this-session aspect and the
// session defaults of the tree's own agent.
#include "coding/session_store/session_native_row.hpp"

#include <system_error>
#include <utility>

#include "capabilities/session/ids.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/reconcile.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/session_defaults.hpp"
#include "plexus/core.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::session_store {

namespace cs = capabilities::session;

namespace session_native_detail {

// Gives the tree's own agent its session identity and tells the model where the conversation is
// kept. The runtime's binding is first reduced to plain data, which the row holds until it is
// mounted. Mounting publishes a description, adds a this-session text when the operations service
// exists, and finally fills the session defaults with seeds, id and resume flag. With a store, the
// this-session text is built from disk at each request; without one, fixed wording says the
// conversation cannot be resumed.
constexpr std::string_view kSessionsName = "sessions";
constexpr std::string_view kAspectKey = "sessions/this-session";
constexpr std::int32_t kOrder = 10;

// The directory is written into the text once, at mount. Details that can change later, such as
// the session's name, are left to this_session_text.
std::string stored_description(std::string_view product, const std::filesystem::path& dir) {
    return "SESSIONS. Sessions are kept per project in the " + std::string(product) +
           " session store; this project's is `" + dir.string() +
           "`. For a session id: `<id>.events` is the session's log — every fact of the conversation, appended as "
           "it happens; a resume replays that file and nothing else; `<id>.index` holds its name, working "
           "directory and per-turn statistics.\n"
           "Continuing a session is the person's to do, never yours, and never by editing these files or any "
           "configuration: `/resume` in the terminal UI, `quorvel --continue` (the latest) or `quorvel --resume "
           "<id-or-name>` when starting — `quorvel -p \"…\" --resume <id>` for a one-shot run — or picking it from "
           "the session list in the web UI.";
}

std::string unkept_description(std::string_view product) {
    return "SESSIONS. This conversation is not kept in the " + std::string(product) +
           " session store: it is not in the session list and cannot be resumed later.";
}

constexpr std::string_view kUnkeptAspect = "kept in: no session store — this conversation cannot be resumed later";

// Carried history becomes seed events only when there is no store. With a store the result is
// empty even if history was supplied, because a resumed conversation comes from its log and
// seeding it as well would supply the same messages twice. Only the event of each converted record
// is kept.
std::vector<kernel::session::SessionEvent> seed_events(const SessionNativeData& data) {
    std::vector<kernel::session::SessionEvent> seeds;
    if (data.store || !data.history) return seeds;
    for (auto& record : cs::events_from_messages(*data.history)) seeds.push_back(std::move(record.event));
    return seeds;
}

plexus::Async<Result<void>> mount(plexus::Context ctx, const SessionNativeData& data) {
    namespace ops = harness::operations;
    // Both a store and a session id are needed, since the stored wording names a directory and the
    // aspect has to look up one particular session.
    const bool stored = data.store && data.session_id;
    // The operations service is optional here: without it the general description is still
    // registered and only the this-session aspect is left out.
    const bool has_operations = harness::service::lookup_operations(ctx.core(), ctx.realm()) != nullptr;
    if (stored) {
        ops::describe_owned(ctx, std::string(kSessionsName), kOrder, stored_description(data.product, data.store->dir));
        if (has_operations) {
            // The closure shares ownership of the store and copies the id, so it can run long
            // after mount returns. Because the text is built at each call, a rename or the first
            // write to the log shows up without remounting.
            ops::describe_with(ctx, harness::DescriptionKind::Session, std::string(kAspectKey), kOrder,
                               [store = data.store, id = *data.session_id](const plexus::Context&) {
                                   return std::optional<std::string>(this_session_text(*store, id));
                               });
        }
    } else {
        ops::describe_owned(ctx, std::string(kSessionsName), kOrder, unkept_description(data.product));
        if (has_operations) {
            ops::describe_with(ctx, harness::DescriptionKind::Session, std::string(kAspectKey), kOrder,
                               [](const plexus::Context&) { return std::optional<std::string>(kUnkeptAspect); });
        }
    }

    auto defaults = std::make_shared<plexus::SessionDefaults>();
    defaults->seeds = seed_events(data);
    defaults->id = data.session_id;
    // Without a store there is no log to replay, so the flag is forced to false whatever the
    // binding said.
    defaults->resume = data.store ? data.resume : false;
    // The defaults must be complete before this step because the pointer is moved into the seam.
    // If filling fails, that error becomes the result of the mount.
    auto filled = plexus::service::fill<plexus::seams::SessionDefaultsSeam>(ctx, std::move(defaults));
    if (!filled) co_return std::move(filled).error();
    co_return ok();
}

}  // namespace session_native_detail

SessionNativeData session_native_data(std::string product, const parts::SessionBinding& binding,
                                      std::optional<kernel::SessionSnapshot> history) {
    SessionNativeData data;
    data.product = std::move(product);
    data.session_id = binding.session_id;
    data.store = binding.session_store;
    data.history = std::move(history);
    // Having an id is not enough to resume: a new session with an id but no loaded session gives
    // false.
    data.resume = binding.loaded_session.has_value();
    return data;
}

std::string this_session_text(const parts::SessionStore& store, std::string_view session_id) {
    // File names use the storage form, in which '/' becomes '~', so "team/alice" is looked up as
    // "team~alice".
    const std::string id = cs::storage_id(session_id);
    std::string text;
    if (auto path = cs::native_events_path(store.dir, id)) {
        std::error_code ec;
        // The error_code overload does not throw on a file system error; it returns false, so such
        // a failure reads as "not written yet".
        const bool written = std::filesystem::exists(*path, ec);
        text = "kept in: " + path->string() +
               (written ? " (the session store; a resume replays this file)" : " (the session store — not written yet)");
    } else {
        text = "kept in: the session store (" + path.error().to_string() + ")";
    }
    // Metadata is optional: if it cannot be read, the text ends after the location line.
    if (auto meta = cs::read_meta(store.dir, id)) {
        text += "\nname in the session list: " + meta->name;
        text += "\ncreated at: " + std::to_string(meta->created_at) + " (unix ms)";
        text += "\nworking directory: " + meta->working_dir;
        // Fork details appear only for a forked session; a base count of 12 reads "after its first
        // 12 messages".
        if (meta->fork_info) {
            text += "\nforked from: " + meta->fork_info->parent_id + " (after its first " +
                    std::to_string(meta->fork_info->base_message_count) + " messages)";
        }
    }
    return text;
}

std::shared_ptr<plexus::Plugin> session_native_row(SessionNativeData data) {
    return harness::policy::make_row(
        {kSessionNativeRowId,
         "the coding runtime's session: its id, resumed from its log in the session store",
         {},
         {"operations"},
         {"session-defaults"}},
        [data = std::move(data)](plexus::Context ctx, const plexus::RowConfig&) {
            return session_native_detail::mount(std::move(ctx), data);
        });
}

}  // namespace quorvel::coding::session_store

#pragma GCC diagnostic pop
