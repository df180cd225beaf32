// GoalProgress and GoalCheckpoint as stored JSON.
#include "coding/runtime/goal_progress_json.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "capabilities/session/store_error.hpp"
#include "kernel/record_reader.hpp"

namespace quorvel::coding::runtime::goal_json {

using kernel::record::Json;
using kernel::record::ObjectReader;

namespace {

// Converts goal progress and checkpoints to compact JSON text and back. Each struct has a writer
// that fills an object key by key and a reader that takes the same keys in turn; the checkpoint
// pair nests the marker and progress pairs. A field that cannot be read ends the whole read with
// an error, and nested readers add the name of the enclosing field as context. The progress
// functions pass such errors on as they are, while the checkpoint functions turn them into the
// session store's corrupt-record error.
constexpr std::array<std::string_view, 5> kPhaseNames{"Pursuing", "Paused", "PausedAtCap", "Satisfied", "Ended"};
// In these lists the position is the enum value, so they must keep the order of their enums:
// "Failed" at index 2 is read as the GoalOutcome with value 2. The spelling must also match what
// the writers' name functions return, or stored text no longer reads back.
constexpr std::array<std::string_view, 4> kOutcomeNames{"Met", "Stopped", "Failed", "Cancelled"};
constexpr std::array<std::string_view, 2> kRecoveryKindNames{"provider", "evaluator"};

// Finds the name by linear search and casts its index to E, so E needs the values 0 to N - 1 in
// list order. The match is exact, letter case included: "paused" is not a phase.
template <typename E, std::size_t N>
Result<E> enum_from(const Json& value, std::string_view key, const std::array<std::string_view, N>& names) {
    if (!value.is_string()) return kernel::record::invalid_type(key, "a string");
    const auto& name = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i) {
        if (name == names[i]) return static_cast<E>(i);
    }
    // For the key "kind" and the name "disk" the text reads: `kind`: unknown variant `disk`,
    // expected one of `provider`, `evaluator`.
    std::string text = "`" + std::string(key) + "`: unknown variant `" + name + "`, expected one of ";
    for (std::size_t i = 0; i < N; ++i) text += (i ? ", `" : "`") + std::string(names[i]) + "`";
    return Error(ErrorKind::invalid_data, std::move(text));
}

// Writes an explicit null for an empty optional, so the key is present in the output either way.
template <typename T>
Json number_or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json usage_json(const GoalTokenUsage& usage) {
    Json out = Json::object();
    out["input"] = usage.input;
    out["output"] = usage.output;
    out["cached"] = usage.cached;
    return out;
}

Json recovery_json(const GoalRecoveryProgress& recovery) {
    Json out = Json::object();
    out["kind"] = goal_recovery_kind_name(recovery.kind);
    out["attempt"] = recovery.attempt;
    out["max_attempts"] = recovery.max_attempts;
    out["retry_in_secs"] = recovery.retry_in_secs;
    return out;
}

Json report_json(const GoalRunReport& report) {
    Json out = Json::object();
    // Null says that no usage is known, which differs from an object with three zero counts.
    out["usage"] = report.usage ? usage_json(*report.usage) : Json(nullptr);
    out["provider_recoveries"] = report.provider_recoveries;
    out["evaluator_attempts"] = report.evaluator_attempts;
    out["tool_calls"] = report.tool_calls;
    out["tokens"] = report.tokens;
    out["waiting_secs"] = report.waiting_secs;
    out["time_limit_secs"] = report.time_limit_secs;
    out["remaining_time_secs"] = number_or_null(report.remaining_time_secs);
    return out;
}

// All three counts are required; a usage object with one of them absent is an error and not a
// partial result.
Result<GoalTokenUsage> usage_from(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "GoalTokenUsage"));
    GoalTokenUsage usage;
    usage.input = QV_TRY(r.u64("input"));
    usage.output = QV_TRY(r.u64("output"));
    usage.cached = QV_TRY(r.u64("cached"));
    return usage;
}

Result<GoalRecoveryProgress> recovery_from(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "GoalRecoveryProgress"));
    GoalRecoveryProgress recovery;
    const Json* kind = QV_TRY(r.required("kind"));
    // The kind goes through the name list, so an unknown kind fails the read and does not fall
    // back to a default.
    recovery.kind = QV_TRY(enum_from<GoalRecoveryKind>(*kind, "kind", kRecoveryKindNames));
    recovery.attempt = QV_TRY(r.u32("attempt"));
    recovery.max_attempts = QV_TRY(r.u32("max_attempts"));
    recovery.retry_in_secs = QV_TRY(r.u64("retry_in_secs"));
    return recovery;
}

Result<GoalRunReport> report_from(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "GoalRunReport"));
    GoalRunReport report;
    // An absent key and a null both leave the usage empty; anything else has to be a complete
    // usage object.
    if (const Json* usage = r.find("usage"); usage && !usage->is_null()) {
        report.usage = QV_TRY(usage_from(*usage).context("`usage`"));
    }
    // Counters that are absent read as 0, so a report that lacks some of them is still accepted.
    report.provider_recoveries = QV_TRY(r.u32_or("provider_recoveries", 0));
    report.evaluator_attempts = QV_TRY(r.u32_or("evaluator_attempts", 0));
    report.tool_calls = QV_TRY(r.u64_or("tool_calls", 0));
    report.tokens = QV_TRY(r.u64_or("tokens", 0));
    report.waiting_secs = QV_TRY(r.u64_or("waiting_secs", 0));
    report.time_limit_secs = QV_TRY(r.u64_or("time_limit_secs", 0));
    report.remaining_time_secs = QV_TRY(r.opt_u64("remaining_time_secs"));
    return report;
}

Json marker_json(const LogMarker& marker) {
    Json out = Json::object();
    out["bytes"] = marker.bytes;
    out["modified_ns"] = marker.modified_ns;
    return out;
}

Result<LogMarker> marker_from(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "LogMarker"));
    LogMarker marker;
    marker.bytes = QV_TRY(r.u64("bytes"));
    marker.modified_ns = QV_TRY(r.u64("modified_ns"));
    return marker;
}

Result<GoalCheckpoint> checkpoint_from(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "Checkpoint"));
    GoalCheckpoint checkpoint;
    // The version is carried over as a plain number and not compared here; a caller that depends
    // on it has to check it.
    checkpoint.version = QV_TRY(r.u32("version"));
    checkpoint.saved_at_ms = QV_TRY(r.i64("saved_at_ms"));
    checkpoint.session_id = QV_TRY(r.string("session_id"));
    checkpoint.working_dir = QV_TRY(r.string("working_dir"));
    const Json* marker = QV_TRY(r.required("marker"));
    // The context names the enclosing field, so an error in "bytes" can be told apart from one at
    // the checkpoint's own level.
    checkpoint.marker = QV_TRY(marker_from(*marker).context("`marker`"));
    const Json* progress = QV_TRY(r.required("progress"));
    checkpoint.progress = QV_TRY(progress_from_json(*progress).context("`progress`"));
    return checkpoint;
}

}  // namespace

Json progress_to_json(const GoalProgress& progress) {
    Json out = Json::object();
    out["active"] = progress.active;
    // Null while the goal has no final outcome; otherwise the outcome's name, which the reader
    // looks up in kOutcomeNames.
    out["terminal"] = progress.terminal ? Json(goal_outcome_name(*progress.terminal)) : Json(nullptr);
    out["phase"] = goal_phase_name(progress.phase);
    out["round"] = progress.round;
    out["max_rounds"] = number_or_null(progress.max_rounds);
    out["elapsed_secs"] = progress.elapsed_secs;
    out["condition"] = progress.condition;
    out["last_reason"] = progress.last_reason ? Json(*progress.last_reason) : Json(nullptr);
    out["recovery"] = progress.recovery ? recovery_json(*progress.recovery) : Json(nullptr);
    // The report is an object in every case, even when its counters are all zero.
    out["report"] = report_json(progress.report);
    out["evaluation_ready"] = progress.evaluation_ready;
    return out;
}

// The keys active, phase, round, elapsed_secs and condition must be present. The others may be
// absent and then leave an empty optional, a default report or false. A new field needs such a
// fallback too, or progress stored without it stops reading.
Result<GoalProgress> progress_from_json(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "GoalProgress"));
    GoalProgress progress;
    progress.active = QV_TRY(r.boolean("active"));
    if (const Json* terminal = r.find("terminal"); terminal && !terminal->is_null()) {
        progress.terminal = QV_TRY(enum_from<GoalOutcome>(*terminal, "terminal", kOutcomeNames));
    }
    const Json* phase = QV_TRY(r.required("phase"));
    progress.phase = QV_TRY(enum_from<GoalPhase>(*phase, "phase", kPhaseNames));
    progress.round = QV_TRY(r.u32("round"));
    progress.max_rounds = QV_TRY(r.opt_u32("max_rounds"));
    progress.elapsed_secs = QV_TRY(r.u64("elapsed_secs"));
    progress.condition = QV_TRY(r.string("condition"));
    progress.last_reason = QV_TRY(r.opt_string("last_reason"));
    if (const Json* recovery = r.find("recovery"); recovery && !recovery->is_null()) {
        progress.recovery = QV_TRY(recovery_from(*recovery).context("`recovery`"));
    }
    // Only an absent key is skipped, and the report then keeps its defaults. The writer emits no
    // null here, so unlike recovery there is no test for one.
    if (const Json* report = r.find("report")) progress.report = QV_TRY(report_from(*report).context("`report`"));
    progress.evaluation_ready = QV_TRY(r.boolean_or("evaluation_ready", false));
    return progress;
}

std::string encode_progress(const GoalProgress& progress) { return json::dump_compact(progress_to_json(progress)); }

// A syntax error and a wrong field both come back as plain errors, without the corrupt-record
// wrapping that decode_checkpoint adds.
Result<GoalProgress> decode_progress(std::string_view text) {
    const Json value = QV_TRY(json::parse(text));
    return progress_from_json(value);
}

Result<std::string> encode_checkpoint(const GoalCheckpoint& checkpoint) {
    // The writer would replace what is not UTF-8, and the restored path would name another folder.
    if (!utf8::is_valid(checkpoint.working_dir)) {
        // Refuses the whole checkpoint before an object is built, so the caller gets an error and
        // no text to store.
        return capabilities::session::corrupt(std::string(kGoalCheckpointKind),
                                              "working directory is not valid UTF-8");
    }
    Json out = Json::object();
    out["version"] = checkpoint.version;
    out["saved_at_ms"] = checkpoint.saved_at_ms;
    out["session_id"] = checkpoint.session_id;
    out["working_dir"] = checkpoint.working_dir;
    out["marker"] = marker_json(checkpoint.marker);
    out["progress"] = progress_to_json(checkpoint.progress);
    std::string text;
    text.reserve(128);
    text = json::dump_compact(out);
    return text;
}

Result<GoalCheckpoint> decode_checkpoint(std::string_view text) {
    auto parsed = json::parse(text);
    // Tested by hand and not passed straight on, because the failure has to become a
    // corrupt-record error that names the checkpoint kind.
    if (!parsed) {
        return capabilities::session::corrupt(std::string(kGoalCheckpointKind),
                                              capabilities::session::parse_reason_without_text(parsed.error().message()));
    }
    auto checkpoint = checkpoint_from(*parsed);
    // Valid JSON can still have the wrong shape, such as an absent marker or an unknown phase;
    // that gets the same corrupt-record error, with the reader's message as the reason.
    if (!checkpoint) return capabilities::session::corrupt(std::string(kGoalCheckpointKind), checkpoint.error().to_string());
    return checkpoint;
}

}  // namespace quorvel::coding::runtime::goal_json
