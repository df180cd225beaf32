// The conversation walk of the verification cadence.
#include "coding/policy_rows/cadence_scan.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "coding/policy_rows/verification_checks.hpp"
#include "coding/runtime/background_job_notice.hpp"

namespace quorvel::coding::policy_rows {

namespace cadence_detail {

using Marker = std::optional<std::string>;

// Replays the conversation since the person's last message to find the latest source edit and
// whether a verification command has passed since. scan_cadence feeds assistant calls and tool
// results to Walk in message order; a call is stored under its id, and its result is judged
// against that record. The marker, the id of the latest edit call, links the two: a check counts
// only if the marker is the same at its result as at its call. nudge_already_given then uses such
// a marker to look for an earlier reminder.
struct CallRecord {
    std::string tool;
    std::optional<std::string> command;
    Marker marker;  // the edit marker in force when the call was made
    std::optional<std::string> path;
    std::optional<std::string> job_id;
    bool edits = false;  // an apply_patch call touching a workspace source file
};

// Remembers what a background job was started for, since a later poll names only the job id.
struct Job {
    bool verifies = false;
    Marker marker;
};

// Text that doesn't parse, or isn't an object, becomes a null value, which string_member answers
// with nullopt.
nlohmann::json object_of(std::string_view text) {
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return parsed.is_object() ? parsed : nlohmann::json();
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

class Walk {
public:
    Walk(std::string_view working_dir, std::optional<std::string_view> home) : dir_(working_dir), home_(home) {}

    void call(const kernel::ToolCall& call) {
        CallRecord& record = calls_[call.id];
        // Clears what an earlier call with the same id may have left behind.
        record = CallRecord{};
        record.tool = call.name;
        const nlohmann::json args = object_of(call.arguments);
        if (call.name == "bash" || call.name == "bash_start") {
            if (auto command = string_member(args, "command")) {
                record.command = std::move(command);
                // Taken at call time on purpose: if edit e1 and a check are called in one message
                // and e1's result comes first, the check still holds the old marker and its result
                // is ignored.
                record.marker = found.marker;
            }
        } else if (call.name == "bash_poll") {
            record.job_id = string_member(args, "job_id");
        } else if (call.name == "apply_patch") {
            auto paths = args.is_object() ? args.find("file_paths") : args.end();
            if (args.is_object() && paths != args.end() && paths->is_array())
                for (const auto& p : *paths)
                    if (p.is_string() && counts(p.get<std::string>())) record.edits = true;
        } else if (call.name == "edit_file" || call.name == "write_file") {
            record.path = string_member(args, "file_path");
        }
    }

    void result(const kernel::Message& message) {
        if (!message.tool_call_id) return;
        auto it = calls_.find(*message.tool_call_id);
        if (it == calls_.end()) return;
        const CallRecord& record = it->second;
        const bool ok = !message.is_error;
        if (record.tool == "apply_patch") {
            // A call that succeeds may still report another status, so the patch counts only when
            // its result says "applied".
            if (ok && record.edits && string_member(object_of(message.text), "status") == "applied")
                edit(*message.tool_call_id);
        } else if (record.tool == "edit_file" || record.tool == "write_file") {
            // An edit whose path couldn't be read counts as a source edit, so it still asks for
            // verification.
            if (ok && (!record.path || counts(*record.path))) edit(*message.tool_call_id);
        } else if (record.tool == "bash") {
            // The latest check decides: a failure after a pass sets verified back to false, while
            // other commands leave it alone.
            if (record.command && is_verification_command(*record.command) && record.marker == found.marker)
                found.verified = ok;
        } else if (record.tool == "bash_start") {
            if (!ok || !record.command) return;
            const auto job = runtime::background_job::id_from_result(message.text);
            if (!job) return;
            const bool verifies = is_verification_command(*record.command);
            jobs_[*job] = Job{verifies, record.marker};
            // Starting a check proves nothing yet, so an earlier pass is withdrawn until a poll
            // reports exit code 0.
            if (verifies && record.marker == found.marker) found.verified = false;
        } else if (record.tool == "bash_poll") {
            if (!record.job_id) return;
            auto job = jobs_.find(*record.job_id);
            // An edit made after the job started changes the marker, so that job can no longer
            // verify the current code.
            if (job == jobs_.end() || !job->second.verifies || job->second.marker != found.marker) return;
            found.verified = ok && runtime::background_job::exit_code_from_poll(message.text) == 0;
        }
    }

    CadenceScan found;

private:
    bool counts(std::string_view path) const { return is_in_workspace(path, dir_, home_) && !is_doc_path(path); }
    // Each new edit makes earlier checks stale.
    void edit(const std::string& call_id) {
        found.marker = call_id;
        found.verified = false;
    }

    std::string_view dir_;
    std::optional<std::string_view> home_;
    std::map<std::string, CallRecord, std::less<>> calls_;
    std::map<std::string, Job, std::less<>> jobs_;
};

}  // namespace cadence_detail

CadenceScan scan_cadence(const std::vector<kernel::Message>& messages, std::string_view working_dir,
                         std::optional<std::string_view> home) {
    std::size_t from = 0;
    // Searches backwards and skips synthetic user messages, so a reminder doesn't start a new
    // stretch. With no message from the person, from stays 0 and the whole conversation is walked.
    for (std::size_t i = messages.size(); i-- > 0;)
        if (messages[i].role == kernel::Role::User && !messages[i].synthetic) {
            from = i;
            break;
        }
    cadence_detail::Walk walk(working_dir, home);
    walk.found.person_index = from;
    for (std::size_t i = from; i < messages.size(); ++i) {
        const kernel::Message& m = messages[i];
        if (m.role == kernel::Role::Assistant)
            for (const kernel::ToolCall& call : m.tool_calls) walk.call(call);
        else if (m.role == kernel::Role::Tool)
            walk.result(m);
    }
    return walk.found;
}

bool nudge_already_given(const std::vector<kernel::Message>& messages, std::size_t from, std::string_view marker) {
    bool edit_seen = false;
    for (std::size_t i = from; i < messages.size(); ++i) {
        const kernel::Message& m = messages[i];
        // Only a nudge after this edit's successful result counts; one given for an earlier edit
        // doesn't silence the next.
        if (m.role == kernel::Role::Tool && !m.is_error && m.tool_call_id == marker) edit_seen = true;
        if (edit_seen && m.role == kernel::Role::User && m.synthetic && text::trim_start(m.text).starts_with(kVerifyNudge))
            return true;
    }
    return false;
}

}  // namespace quorvel::coding::policy_rows
