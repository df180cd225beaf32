// Workspace changes from the session's rewind store: its baseline tree against a fresh capture.
#include "coding/runtime/workspace_changes.hpp"

#include "base/clock.hpp"
#include "base/utf8.hpp"

namespace quorvel::coding::runtime {

namespace workspace_snapshot_detail {

WorkspaceChangesAnswer store_note(std::string text) {
    WorkspaceChangesAnswer answer;
    // The error or refusal goes into the note with files and diff left unset, so a failing store
    // still yields an ordinary answer.
    answer.note = std::move(text);
    return answer;
}

}  // namespace workspace_snapshot_detail

WorkspaceChangesAnswer snapshot_workspace_changes(capabilities::session::RewindStore& store,
                                                  const std::optional<std::string>& path) {
    namespace d = workspace_snapshot_detail;
    namespace s = capabilities::session;
    auto baseline = store.baseline();
    if (!baseline) return d::store_note(baseline.error().to_string());
    auto captured = store.capture(s::capture_pin_name(static_cast<std::int64_t>(now_unix_ms())));
    if (!captured) return d::store_note(captured.error().to_string());
    // The capture can succeed and still hold no tree, which is a separate case from the error
    // above and has its own fixed note.
    if (!*captured) return d::store_note(std::string(kCaptureUnavailable));
    const std::string& tree = **captured;

    WorkspaceChangesAnswer answer;
    if (!path) {
        auto changes = store.tree_changes(*baseline, tree);
        if (!changes) return d::store_note(changes.error().to_string());
        answer.files = std::move(*changes);
        return answer;
    }
    // The ids and the path become git operands below, so all three are checked before the command
    // is built.
    for (const std::string& id : {*baseline, tree}) {
        if (auto checked = s::check_tree_id(id); !checked) return d::store_note(checked.error().to_string());
    }
    if (auto checked = s::check_relative_path(*path); !checked) return d::store_note(checked.error().to_string());
    // Literal pathspecs make a path such as a[1].txt name that one file, where git would otherwise
    // read it as a pattern.
    auto diff = store.store_git({"--literal-pathspecs", "diff", "--no-renames", "--no-color", "--no-ext-diff", "--no-textconv"},
                                {*baseline, tree, "--", *path});
    if (!diff) return d::store_note(diff.error().to_string());
    // A path that is equal in both trees gives an empty diff that is set, not a missing one.
    answer.diff = utf8::decode_lossy(*diff);
    return answer;
}

}  // namespace quorvel::coding::runtime
