// The background job tools' argument records, answers and descriptions.
#include <utility>

#include <nlohmann/json.hpp>

#include "capabilities/shell/job_registry.hpp"
#include "capabilities/tools/background_job_tools.hpp"
#include "capabilities/tools/tool_args.hpp"

namespace quorvel::capabilities::tools::background_jobs {

namespace job_texts_detail {

// A wrong type names the field it was found in.
template <typename T>
Result<T> in_field(std::string_view field, Result<T> read) {
    // A successful read passes through untouched; a failed one gains the field name as context, so
    // the caller learns which argument to correct.
    if (!read) return std::move(read).error().context("field `" + std::string(field) + "`");
    return read;
}

}  // namespace job_texts_detail

// Each `QV_TRY` returns the first error at once, so a call with several bad fields reports just
// the earliest one read here.
Result<StartArgs> parse_start_args(std::string_view arguments) {
    namespace d = job_texts_detail;
    const auto value = QV_TRY(tool_args::parse(arguments));
    const auto r = QV_TRY(tool_args::RecordReader::open(value, "StartArgs", {"command", "notify_on_exit"}, 1));
    StartArgs args;
    args.command = QV_TRY(d::in_field("command", r.string("command")));
    // The default applies only when the flag is missing: `{"command":"make"}` asks for a
    // notification, an explicit false turns it off, and a value of the wrong type is an error
    // rather than true.
    args.notify_on_exit = QV_TRY(d::in_field("notify_on_exit", r.opt_bool("notify_on_exit"))).value_or(true);
    return args;
}

// Reads the fields without applying limits. The default of 10000 and maximum of 60000 for
// `wait_ms` that `poll_description` states are not enforced at this point; the number is passed on
// as given.
Result<PollArgs> parse_poll_args(std::string_view arguments) {
    namespace d = job_texts_detail;
    const auto value = QV_TRY(tool_args::parse(arguments));
    const auto r = QV_TRY(tool_args::RecordReader::open(
        value, "PollArgs", {"job_id", "wait_ms", "wait_until", "output_tail_lines"}, 1));
    PollArgs args;
    args.job_id = QV_TRY(d::in_field("job_id", r.string("job_id")));
    args.wait_ms = QV_TRY(d::in_field("wait_ms", r.opt_u64("wait_ms")));
    args.output_tail_lines = QV_TRY(d::in_field("output_tail_lines", r.opt_u64("output_tail_lines")));
    // When the key is absent, `wait_until` keeps the default that `PollArgs` gives it.
    if (r.present("wait_until")) {
        const tool_args::Json& until = r.get("wait_until");
        // Comparing a JSON value of another type with a string literal is simply unequal and does
        // not throw, so the type need not be tested first.
        if (until == "exit") {
            args.wait_until = WaitUntil::Exit;
        } else if (until == "output") {
            args.wait_until = WaitUntil::Output;
        } else if (until.is_string()) {
            // Reached for a string that is neither word: `"done"` gives "unknown variant `done`,
            // expected `exit` or `output`". The `is_string` test above matters because
            // `get<std::string>` throws on other types.
            return Error(ErrorKind::invalid_data, "unknown variant `" + until.get<std::string>() +
                                                      "`, expected `exit` or `output`")
                .context("field `wait_until`");
        } else {
            // Values that are not strings, such as 5 or true, end here and are reported as a wrong
            // type instead of an unknown word.
            return tool_args::invalid_type(until, "`exit` or `output`").context("field `wait_until`");
        }
    }
    return args;
}

// For calls whose sole argument is the job id; the record is opened with that one field name.
Result<JobArgs> parse_job_args(std::string_view arguments) {
    const auto value = QV_TRY(tool_args::parse(arguments));
    const auto r = QV_TRY(tool_args::RecordReader::open(value, "JobArgs", {"job_id"}, 1));
    return JobArgs{QV_TRY(job_texts_detail::in_field("job_id", r.string("job_id")))};
}

// Builds the next calls ready to copy: for id `b1` the text contains `bash_poll
// {"job_id":"b1","wait_ms":60000}`. The id is pasted into the JSON without escaping, so it must
// hold no quotes or backslashes.
std::string started_text(std::string_view job_id, bool notify_on_exit) {
    const std::string id(job_id);
    std::string text = "Started background job " + id + ". Collect output with bash_poll {\"job_id\":\"" + id +
                       "\",\"wait_ms\":60000} ";
    // Both branches continue the sentence begun above, which ends in a space. With a notification
    // the advice is to wait for it; without one, to keep polling.
    if (notify_on_exit) {
        text +=
            "after the requested host completion notification. Do useful independent work, or finish this response "
            "and wait for the notification; do not repeatedly poll just to wait. A host without notification support "
            "still requires manual polling.";
    } else {
        text +=
            "(collects output until exit, status change or timeout; repeat while running). Do not use sleep or "
            "restart the same command while waiting.";
    }
    text += " Stop it with bash_kill {\"job_id\":\"" + id + "\"}.";
    return text;
}

// The limit is read from the registry's constant, so the message follows a change to it.
std::string job_limit_text(std::string_view session) {
    std::string text = "bash_start: too many background jobs (limit " + std::to_string(shell::bash_jobs::kJobLimit) +
                       "); poll or kill existing ones before starting more.";
    const std::vector<std::string> ended = shell::bash_jobs::uncollected_jobs(session);
    // With nothing to collect, the message stops after the general advice and no empty list is
    // shown.
    if (ended.empty()) return text;
    text += " Not yet collected:";
    // The first id follows a space and later ones a comma: `b1` and `b2` give " Not yet collected:
    // b1, b2."
    for (std::size_t i = 0; i < ended.size(); ++i) text += (i == 0 ? " " : ", ") + ended[i];
    text += ".";
    return text;
}

// The paragraph about short output comes first and only with a store, since it promises links to
// saved output. It points to `bash_poll` for `output_tail_lines` because `parse_start_args` does
// not list that field.
std::string start_description(bool has_store) {
    std::string text;
    if (has_store)
        text =
            "For short build/install/test output, start the original command unchanged; do not append `| head`, "
            "`| tail` or `| tee`, or end with a status-printing echo. Instead set `output_tail_lines: 12` on "
            "`bash_poll`, not on `bash_start`; the poll preserves process status and links saved captured output.\n\n";
    // Appended, not assigned, so the store paragraph and its blank line stay in front.
    text +=
        "Start a shell command in the BACKGROUND and return a job id immediately (does not wait for it to finish). "
        "Use this instead of a large `timeout` for work that legitimately runs longer than the foreground `bash` "
        "limit (builds, servers, long test suites). Completion notifications default on in supporting hosts; do "
        "independent work or end your response to await completion, then collect output with `bash_poll`. Set "
        "notify_on_exit=false for servers/watchers or manual polling. Stop it early with `bash_kill`. Keep build "
        "output streaming: `| tail` hides progress and may mask a failed build's exit code. Same shell, working "
        "directory, and environment as `bash`.";
    return text;
}

// Mirrors `start_description`: the store paragraph mentions `fetch_output`, so it is left out when
// there is no store. The field names quoted in the text must match those `parse_poll_args`
// accepts.
std::string poll_description(bool has_store) {
    std::string text;
    if (has_store)
        text =
            "Use `output_tail_lines: 12` to return only a short output tail while keeping the job's real status. "
            "Read omitted captured output with `fetch_output` when saved. Request preview here instead of piping the "
            "original build/test through head/tail/tee or ending it with a status-printing echo.\n\n";
    text +=
        "Read output produced by a background `bash_start` job since your last poll, plus whether it is still "
        "running or has exited. Waits up to wait_ms (default 10000, max 60000), collecting output until exit, status "
        "change or timeout. Set wait_until to output to return early on new output; 0 checks immediately. Use this "
        "instead of shell sleep, and repeat until it reports it exited. A wait timeout leaves the job running; it "
        "does not mean failure. Do not restart a running build. When a poll has no new output and still reports "
        "running, avoid repeated waiting narration or a new status update for each check. Report meaningful new "
        "output, completion, failure, or a changed plan instead. Read-only.";
    return text;
}

}  // namespace quorvel::capabilities::tools::background_jobs
