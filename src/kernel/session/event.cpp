// JSON forms of session events and their payload records.
#include "kernel/session/event.hpp"

#include <array>
#include <utility>

#include "kernel/record_reader.hpp"
#include "kernel/message_json.hpp"

namespace quorvel::kernel::session {

using record::Json;
using record::list_field;
using record::ObjectReader;
using record::optional_value;

namespace {

// Turns session events into ordered JSON objects and back. Writing puts the kind's tag and the
// turn first, then visits the variant so that the overload for that kind adds its members. Reading
// finds the tag in the same table and calls the reader at the same position, which fills in the
// turn and then the members. Position therefore ties together tag, variant alternative and reader.
// Enum values are stored as names from tables searched by position, and nested records have their
// own writer and reader. The first bad member ends a read with an error.
constexpr std::array<std::string_view, 29> kTags{
    "context_retention", "turn_start",         "user_message",       "step_start",
    "step_end",          "request_header",     "assistant_chunk",    "reply_checkpoint",
    "reasoning_discarded", "assistant_message", "tool_started",      "tool_result_logged",
    "injected",          "asked",              "answered",           "compacted",
    "usage",             "tool_results_stubbed", "messages_rewritten", "notice",
    "titled",            "rate_limit_paused",  "interrupted",        "partial_reply",
    "stopped",           "rewound",            "checkpointed",       "policy_intervention",
    "turn_end",
};
// Checks only the number of tags, not their order. Two swapped tags would still compile and give
// events the wrong kind, so a new tag goes at the position its type has in the variant.
static_assert(kTags.size() == std::variant_size_v<SessionEvent>);

// In this table and the name tables below, an entry's position is the enumerator's numeric value.
// Reordering entries changes what stored names mean.
constexpr std::array<std::string_view, 9> kOriginNames{
    "peer",         "memory",         "reminder",           "skill",     "continuation",
    "internal_nudge", "compaction_summary", "person_to_member", "team_note",
};
constexpr std::array<std::string_view, 11> kNoticeNames{
    "rate_limited",        "overflow_compacted", "stream_recovered", "provider_retry",
    "output_truncated",    "output_left_cut_off", "compacting",      "compaction_degraded",
    "config_skipped",      "member_not_restored", "session_interrupted",
};
constexpr std::array<std::string_view, 3> kScopeNames{"Conversation", "Code", "Both"};
constexpr std::array<std::string_view, 2> kReasonNames{"append", "series"};
constexpr std::array<std::string_view, 1> kCodeNames{"credential_shell_blocked"};
constexpr std::array<std::string_view, 4> kActionNames{"complete_externally", "skip_step",
                                                       "view_safe_instructions", "end_task"};
// Used for reading only; the turn end writer calls stop_reason_name. The last entry, at index 15,
// is an extra spelling that the turn end reader turns into PromptRejected. A name inserted before
// it shifts that index, so the 15 tested there has to change too.
constexpr std::array<std::string_view, 16> kStopNames{
    "Stopped",       "MaxRounds",      "MaxContinuations", "RepeatLoop",    "ToolLoopDetected",
    "ProviderError", "InternalError",  "Timeout",          "Cancelled",     "PromptRejected",
    "PolicyDenied",  "RateLimited",    "StoppedByPolicy",  "RunawayFuse",   "InvariantViolated",
    "InputRejected",
};

// The text has to keep its opening words "unknown variant", because is_unknown_variant recognises
// these errors by them.
template <std::size_t N>
Error unknown_variant(std::string_view name, const std::array<std::string_view, N>& expected) {
    std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i) text += ", ";
        text += "`" + std::string(expected[i]) + "`";
    }
    return Error(ErrorKind::invalid_data, std::move(text));
}

// A value list read from its name, compared exactly.
template <typename E, std::size_t N>
Result<E> read_name(const Json& value, std::string_view key,
                    const std::array<std::string_view, N>& names) {
    if (!value.is_string()) return record::invalid_type(key, "a string");
    const auto& name = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i) {
        // The position of the match becomes the value: "Both" is at index 2 of the scope names, so
        // it reads as RewindScope value 2. The turn end reader passes std::size_t as E to get the
        // bare index.
        if (name == names[i]) return static_cast<E>(i);
    }
    return unknown_variant(name, names);
}

template <typename E, std::size_t N>
Result<E> name_field(const ObjectReader& r, std::string_view key,
                     const std::array<std::string_view, N>& names) {
    const Json* v = QV_TRY(r.required(key));
    return read_name<E>(*v, key, names);
}

// Reads a required nested record with the given reader and adds the key to any error from it, so a
// failure deep inside still shows which member of the event held the bad record.
template <typename T, typename F>
Result<T> record_field(const ObjectReader& r, std::string_view key, F read) {
    const Json* v = QV_TRY(r.required(key));
    return std::move(read(*v)).context("`" + std::string(key) + "`");
}

template <typename T>
Json array_of(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

// ---- payload records ----

Json origin_json(const InjectionOrigin& o) {
    // A kind with data becomes an object with one member named after the kind, such as
    // {"skill":{"name":"x"}}, and the others become the bare name, such as "memory". The kind
    // indexes the table directly here, so it must be a valid enumerator.
    auto name = std::string(kOriginNames[static_cast<std::size_t>(o.kind)]);
    Json fields = Json::object();
    switch (o.kind) {
        case InjectionOrigin::Kind::Peer:
            fields["from"] = o.from;
            // Written only when true; the reader takes a missing key as false.
            if (o.outside) fields["outside"] = true;
            break;
        case InjectionOrigin::Kind::Skill: fields["name"] = o.name; break;
        case InjectionOrigin::Kind::PersonToMember:
        case InjectionOrigin::Kind::TeamNote: fields["member"] = o.member; break;
        default: return Json(name);
    }
    Json j = Json::object();
    j[name] = std::move(fields);
    return j;
}

// Reduces both accepted shapes, a bare name or a one-member object, to a name and an optional
// pointer to its fields, then checks that the shape suits the kind.
Result<InjectionOrigin> read_origin(const Json& value) {
    using Kind = InjectionOrigin::Kind;
    std::string name;
    const Json* fields = nullptr;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1) {
        name = value.begin().key();
        // Points into the caller's value, not into a copy, so it is valid only while that value
        // lives.
        fields = &value.begin().value();
    } else {
        return record::invalid_type("origin", "enum InjectionOrigin");
    }
    // The name is wrapped in a Json value so that the shared table lookup can check it.
    auto kind = QV_TRY(read_name<Kind>(Json(name), "origin", kOriginNames));
    InjectionOrigin o;
    o.kind = kind;
    const bool has_fields =
        kind == Kind::Peer || kind == Kind::Skill || kind == Kind::PersonToMember || kind == Kind::TeamNote;
    if (!has_fields) {
        // A kind without data may still come as an object if its value is null: {"memory":null}
        // reads like "memory", while {"memory":{}} is refused.
        if (fields && !fields->is_null()) return record::invalid_type(name, "unit variant");
        return o;
    }
    // A kind with data cannot come as a bare name, so the string "peer" fails here.
    if (!fields) return record::invalid_type(name, "struct variant");
    auto r = QV_TRY(ObjectReader::open(*fields, name));
    switch (kind) {
        case Kind::Peer:
            o.from = QV_TRY(r.string("from"));
            o.outside = QV_TRY(r.boolean_or("outside", false));
            break;
        case Kind::Skill: o.name = QV_TRY(r.string("name")); break;
        // Only PersonToMember and TeamNote can reach the default, since kinds without fields have
        // already returned.
        default: o.member = QV_TRY(r.string("member")); break;
    }
    return o;
}

Json answer_json(const Answer& a) {
    Json j = Json::object();
    j["value"] = a.value;
    j["label"] = a.label;
    return j;
}

Result<Answer> read_answer(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "Answer"));
    Answer a;
    a.value = QV_TRY(r.string("value"));
    a.label = QV_TRY(r.string("label"));
    return a;
}

Json about_json(const AboutCall& a) {
    Json j = Json::object();
    j["tool"] = a.tool;
    j["arguments"] = a.arguments;
    // An absent grant is written as null and not left out. The reader takes null and a missing key
    // alike.
    j["grant"] = optional_value(a.grant);
    return j;
}

Result<AboutCall> read_about(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "AboutCall"));
    AboutCall a;
    a.tool = QV_TRY(r.string("tool"));
    a.arguments = QV_TRY(r.string("arguments"));
    a.grant = QV_TRY(r.opt_string("grant"));
    return a;
}

Json rewritten_json(const RewrittenText& t) {
    Json j = Json::object();
    j["seq"] = t.seq;
    j["text"] = t.text;
    return j;
}

Result<RewrittenText> read_rewritten(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "RewrittenText"));
    RewrittenText t;
    t.seq = QV_TRY(r.u64("seq"));
    t.text = QV_TRY(r.string("text"));
    return t;
}

Json retry_json(const RetryAttempt& a) {
    Json j = Json::object();
    j["attempt"] = a.attempt;
    j["max_attempts"] = a.max_attempts;
    j["backoff_secs"] = a.backoff_secs;
    return j;
}

Result<RetryAttempt> read_retry(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "RetryAttempt"));
    RetryAttempt a;
    a.attempt = QV_TRY(r.u32("attempt"));
    a.max_attempts = QV_TRY(r.u32("max_attempts"));
    a.backoff_secs = QV_TRY(r.u64("backoff_secs"));
    return a;
}

Json pause_json(const RateLimitPause& p) {
    Json j = Json::object();
    j["reset_at_display"] = p.reset_at_display;
    j["reset_label"] = p.reset_label;
    j["secs_until_reset"] = optional_value(p.secs_until_reset);
    j["server_message"] = optional_value(p.server_message);
    return j;
}

Result<RateLimitPause> read_pause(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "RateLimitPause"));
    RateLimitPause p;
    p.reset_at_display = QV_TRY(r.string("reset_at_display"));
    p.reset_label = QV_TRY(r.string("reset_label"));
    p.secs_until_reset = QV_TRY(r.opt_u64("secs_until_reset"));
    p.server_message = QV_TRY(r.opt_string("server_message"));
    return p;
}

Json intervention_json(const Intervention& i) {
    Json j = Json::object();
    j["id"] = i.id;
    // The code, and each action below, indexes its name table without a range check, so a new
    // enumerator needs its name in the table before it can be written.
    j["code"] = kCodeNames[static_cast<std::size_t>(i.code)];
    Json actions = Json::array();
    for (auto a : i.actions) actions.push_back(kActionNames[static_cast<std::size_t>(a)]);
    j["actions"] = std::move(actions);
    return j;
}

Result<Intervention> read_intervention(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "PolicyIntervention"));
    Intervention i;
    i.id = QV_TRY(r.u64("id"));
    i.code = QV_TRY(name_field<InterventionCode>(r, "code", kCodeNames));
    // The `true` makes the key required: a missing `actions` fails, but an empty array is
    // accepted. One unknown action name fails the whole intervention.
    i.actions = QV_TRY(list_field<InterventionAction>(r, "actions", true, [](const Json& v) {
        return read_name<InterventionAction>(v, "actions", kActionNames);
    }));
    return i;
}

// The message only when the turn end has no `error` to carry it.
Json failure_json(const provider::ProviderError& f) {
    Json j = Json::object();
    // Unset or empty members are left out, and the reader restores them as unset or empty. Only
    // `retryable` is written in every case.
    if (f.http_status) j["status"] = *f.http_status;
    if (!f.code.empty()) j["code"] = f.code;
    if (!f.message.empty()) j["message"] = f.message;
    if (f.retry_after_ms) j["retry_after_ms"] = *f.retry_after_ms;
    j["retryable"] = f.retryable;
    return j;
}

Result<provider::ProviderError> read_failure(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "RequestFailure"));
    provider::ProviderError f;
    if (auto status = QV_TRY(r.opt_u32("status"))) {
        // The status is read as 32 bits and checked before narrowing. 65535 is accepted, while
        // 65536 gives an error where a bare cast would turn it into 0.
        if (*status > 0xFFFF) {
            return Error(ErrorKind::invalid_data,
                         "`status`: invalid value: integer `" + std::to_string(*status) + "`, expected u16");
        }
        f.http_status = static_cast<std::uint16_t>(*status);
    }
    // Missing and null both become an empty string, which is the form the writer leaves out, so
    // absence survives a round trip.
    f.code = QV_TRY(r.opt_string("code")).value_or("");
    f.message = QV_TRY(r.opt_string("message")).value_or("");
    f.retry_after_ms = QV_TRY(r.opt_u64("retry_after_ms"));
    f.retryable = QV_TRY(r.boolean_or("retryable", false));
    return f;
}

// ---- event kinds: writing ----

void write_fields(Json& j, const ev::ContextRetention& e) {
    j["source"] = e.source;
    j["active"] = e.active;
    j["bytes"] = e.bytes;
    j["sha256"] = e.sha256;
}
// This kind has nothing beyond its tag and turn, but the overload must exist because std::visit
// needs a writer for every alternative.
void write_fields(Json&, const ev::TurnStart&) {}
void write_fields(Json& j, const ev::UserMessage& e) {
    j["text"] = e.text;
    // An empty list is left out, and the reader turns the missing key back into an empty list.
    if (!e.images.empty()) j["images"] = array_of(e.images);
}
void write_fields(Json& j, const ev::StepStart& e) { j["step"] = e.step; }
void write_fields(Json& j, const ev::StepEnd& e) {
    j["step"] = e.step;
    j["tool_calls"] = e.tool_calls;
}
void write_fields(Json& j, const ev::RequestHeader& e) {
    j["round"] = e.round;
    j["model"] = e.model;
    j["reason"] = request_reason_name(e.reason);
}
void write_fields(Json& j, const ev::AssistantChunk& e) {
    j["round"] = e.round;
    j["delta"] = e.delta;
    // In this kind `reasoning` is a flag; in the checkpoint, the assistant message and the partial
    // reply the same key holds text.
    j["reasoning"] = e.reasoning;
}
void write_fields(Json& j, const ev::ReplyCheckpoint& e) {
    j["round"] = e.round;
    j["text"] = e.text;
    // Written even when empty, because the checkpoint's reader requires the key. The assistant
    // message and the partial reply leave empty reasoning out and read it as optional.
    j["reasoning"] = e.reasoning;
    j["reset"] = e.reset;
}
void write_fields(Json& j, const ev::ReasoningDiscarded& e) { j["round"] = e.round; }
void write_fields(Json& j, const ev::AssistantMessage& e) {
    j["round"] = e.round;
    j["text"] = e.text;
    if (!e.reasoning.empty()) j["reasoning"] = e.reasoning;
    if (!e.tool_calls.empty()) j["tool_calls"] = array_of(e.tool_calls);
    if (!e.reasoning_blocks.empty()) j["reasoning_blocks"] = array_of(e.reasoning_blocks);
    if (e.meta) j["meta"] = to_json(*e.meta);
}
void write_fields(Json& j, const ev::ToolStarted& e) {
    j["round"] = e.round;
    j["call"] = to_json(e.call);
}
void write_fields(Json& j, const ev::ToolResultLogged& e) {
    j["round"] = e.round;
    j["call_id"] = e.call_id;
    j["content"] = e.content;
    j["is_error"] = e.is_error;
    if (!e.images.empty()) j["images"] = array_of(e.images);
}
void write_fields(Json& j, const ev::Injected& e) {
    j["text"] = e.text;
    j["origin"] = origin_json(e.origin);
}
void write_fields(Json& j, const ev::Asked& e) { j["question"] = to_json(e.question); }
void write_fields(Json& j, const ev::Answered& e) {
    // No answer leaves the key out, which keeps it distinct from an empty answer, written as "".
    if (e.answer) j["answer"] = *e.answer;
    j["by"] = e.by;
}
void write_fields(Json& j, const ev::Compacted& e) {
    j["through"] = e.through;
    j["summary"] = e.summary;
    // Zero is the reader's fallback for `from`, so leaving it out loses nothing.
    if (e.from != 0) j["from"] = e.from;
}
void write_fields(Json& j, const ev::Usage& e) {
    j["round"] = e.round;
    j["usage"] = to_json(e.usage);
}
void write_fields(Json& j, const ev::ToolResultsStubbed& e) { j["through"] = e.through; }
void write_fields(Json& j, const ev::MessagesRewritten& e) {
    // The array is written even when empty, since the reader treats a missing `texts` as an error.
    Json texts = Json::array();
    for (const auto& t : e.texts) texts.push_back(rewritten_json(t));
    j["texts"] = std::move(texts);
}
void write_fields(Json& j, const ev::Notice& e) {
    j["notice"] = notice_kind_name(e.notice);
    j["detail"] = e.detail;
    if (e.retry) j["retry"] = retry_json(*e.retry);
}
void write_fields(Json& j, const ev::Titled& e) {
    j["title"] = e.title;
    j["user_set"] = e.user_set;
}
void write_fields(Json& j, const ev::RateLimitPaused& e) { j["pause"] = pause_json(e.pause); }
void write_fields(Json& j, const ev::Interrupted& e) { j["undone"] = e.undone; }
void write_fields(Json& j, const ev::PartialReply& e) {
    j["round"] = e.round;
    j["text"] = e.text;
    if (!e.reasoning.empty()) j["reasoning"] = e.reasoning;
}
void write_fields(Json&, const ev::Stopped&) {}
void write_fields(Json& j, const ev::Rewound& e) {
    j["to"] = e.to;
    j["scope"] = rewind_scope_name(e.scope);
}
void write_fields(Json& j, const ev::Checkpointed& e) { j["id"] = e.id; }
void write_fields(Json& j, const ev::PolicyIntervention& e) {
    j["intervention"] = intervention_json(e.intervention);
}
void write_fields(Json& j, const ev::TurnEnd& e) {
    j["stop"] = stop_reason_name(e.stop);
    if (e.error) j["error"] = *e.error;
    if (e.failure) j["failure"] = failure_json(*e.failure);
}

// ---- event kinds: reading (turn is read by the caller) ----

Result<void> read_fields(const ObjectReader& r, ev::ContextRetention& e) {
    // In these readers a failed member returns at once and leaves the event partly filled;
    // read_kind then returns the error and drops that event. The order of the reads decides which
    // of several bad members is reported.
    e.source = QV_TRY(r.u64("source"));
    e.active = QV_TRY(r.boolean("active"));
    e.bytes = QV_TRY(r.u64("bytes"));
    e.sha256 = QV_TRY(r.string("sha256"));
    return ok();
}
Result<void> read_fields(const ObjectReader&, ev::TurnStart&) { return ok(); }
Result<void> read_fields(const ObjectReader& r, ev::UserMessage& e) {
    e.text = QV_TRY(r.string("text"));
    // The `false` makes the list optional, so a missing key gives an empty list. A member that is
    // present but not an array is still an error, and a bad item is reported with its index.
    e.images = QV_TRY(list_field<ImageContent>(r, "images", false, image_from_json));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::StepStart& e) {
    e.step = QV_TRY(r.u32("step"));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::StepEnd& e) {
    e.step = QV_TRY(r.u32("step"));
    e.tool_calls = QV_TRY(r.u32("tool_calls"));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::RequestHeader& e) {
    e.round = QV_TRY(r.u32("round"));
    e.model = QV_TRY(r.string("model"));
    e.reason = QV_TRY(name_field<RequestReason>(r, "reason", kReasonNames));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::AssistantChunk& e) {
    e.round = QV_TRY(r.u32("round"));
    e.delta = QV_TRY(r.string("delta"));
    e.reasoning = QV_TRY(r.boolean("reasoning"));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::ReplyCheckpoint& e) {
    e.round = QV_TRY(r.u32("round"));
    e.text = QV_TRY(r.string("text"));
    e.reasoning = QV_TRY(r.string("reasoning"));
    e.reset = QV_TRY(r.boolean("reset"));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::ReasoningDiscarded& e) {
    e.round = QV_TRY(r.u32("round"));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::AssistantMessage& e) {
    e.round = QV_TRY(r.u32("round"));
    e.text = QV_TRY(r.string("text"));
    e.reasoning = QV_TRY(r.string_or("reasoning", ""));
    e.tool_calls = QV_TRY(list_field<ToolCall>(r, "tool_calls", false, tool_call_from_json));
    e.reasoning_blocks =
        QV_TRY(list_field<ReasoningBlock>(r, "reasoning_blocks", false, reasoning_block_from_json));
    // Null counts as no metadata and is filtered out before the metadata reader is called.
    if (const Json* meta = r.find("meta"); meta && !meta->is_null()) {
        e.meta = QV_TRY(std::move(message_meta_from_json(*meta)).context("`meta`"));
    }
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::ToolStarted& e) {
    e.round = QV_TRY(r.u32("round"));
    e.call = QV_TRY(record_field<ToolCall>(r, "call", tool_call_from_json));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::ToolResultLogged& e) {
    e.round = QV_TRY(r.u32("round"));
    e.call_id = QV_TRY(r.string("call_id"));
    e.content = QV_TRY(r.string("content"));
    e.is_error = QV_TRY(r.boolean("is_error"));
    e.images = QV_TRY(list_field<ImageContent>(r, "images", false, image_from_json));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::Injected& e) {
    e.text = QV_TRY(r.string("text"));
    e.origin = QV_TRY(record_field<InjectionOrigin>(r, "origin", read_origin));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::Asked& e) {
    e.question = QV_TRY(record_field<Question>(r, "question", question_from_json));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::Answered& e) {
    e.answer = QV_TRY(r.opt_string("answer"));
    e.by = QV_TRY(r.string("by"));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::Compacted& e) {
    e.through = QV_TRY(r.u64("through"));
    e.summary = QV_TRY(r.string("summary"));
    // The fallback matches the writer, which leaves out a `from` of 0.
    e.from = QV_TRY(r.u64_or("from", 0));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::Usage& e) {
    e.round = QV_TRY(r.u32("round"));
    e.usage = QV_TRY(record_field<TokenUsage>(r, "usage", token_usage_from_json));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::ToolResultsStubbed& e) {
    e.through = QV_TRY(r.u64("through"));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::MessagesRewritten& e) {
    e.texts = QV_TRY(list_field<RewrittenText>(r, "texts", true, read_rewritten));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::Notice& e) {
    e.notice = QV_TRY(name_field<NoticeKind>(r, "notice", kNoticeNames));
    e.detail = QV_TRY(r.string("detail"));
    if (const Json* retry = r.find("retry"); retry && !retry->is_null()) {
        // The nested error is given the key here because record_field, which does this elsewhere,
        // accepts only required members.
        e.retry = QV_TRY(std::move(read_retry(*retry)).context("`retry`"));
    }
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::Titled& e) {
    e.title = QV_TRY(r.string("title"));
    // The writer includes this key every time, but an event without it is still read, as a title
    // not set by the user.
    e.user_set = QV_TRY(r.boolean_or("user_set", false));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::RateLimitPaused& e) {
    e.pause = QV_TRY(record_field<RateLimitPause>(r, "pause", read_pause));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::Interrupted& e) {
    e.undone = QV_TRY(r.boolean("undone"));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::PartialReply& e) {
    e.round = QV_TRY(r.u32("round"));
    e.text = QV_TRY(r.string("text"));
    e.reasoning = QV_TRY(r.string_or("reasoning", ""));
    return ok();
}
Result<void> read_fields(const ObjectReader&, ev::Stopped&) { return ok(); }
Result<void> read_fields(const ObjectReader& r, ev::Rewound& e) {
    e.to = QV_TRY(r.u64("to"));
    e.scope = QV_TRY(name_field<RewindScope>(r, "scope", kScopeNames));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::Checkpointed& e) {
    e.id = QV_TRY(r.string("id"));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::PolicyIntervention& e) {
    e.intervention = QV_TRY(record_field<Intervention>(r, "intervention", read_intervention));
    return ok();
}
Result<void> read_fields(const ObjectReader& r, ev::TurnEnd& e) {
    // Read as a plain index because the table's last name is not converted by position:
    // "InputRejected", at 15, becomes PromptRejected. After reading, the two spellings can no
    // longer be told apart, and writing the event again gives whatever name stop_reason_name has
    // for PromptRejected.
    auto stop = QV_TRY(name_field<std::size_t>(r, "stop", kStopNames));
    e.stop = stop == 15 ? StopReason::PromptRejected : static_cast<StopReason>(stop);
    e.error = QV_TRY(r.opt_string("error"));
    if (const Json* failure = r.find("failure"); failure && !failure->is_null()) {
        e.failure = QV_TRY(std::move(read_failure(*failure)).context("`failure`"));
    }
    return ok();
}

template <std::size_t I>
Result<SessionEvent> read_kind(const ObjectReader& r) {
    std::variant_alternative_t<I, SessionEvent> e;
    e.turn = QV_TRY(r.u64("turn"));
    QV_TRY(read_fields(r, e));
    // Building by index and not by type keeps the result at the same position as the tag that
    // selected this reader.
    return SessionEvent(std::in_place_index<I>, std::move(e));
}

// Expands the index sequence into an array of function pointers in which entry i is read_kind<i>.
// The instances share one signature, which lets a position known only at run time choose the type
// to build.
template <std::size_t... I>
constexpr auto make_readers(std::index_sequence<I...>) {
    return std::array<Result<SessionEvent> (*)(const ObjectReader&), sizeof...(I)>{&read_kind<I>...};
}

// Has one reader per variant alternative, the same number as there are tags, so an index found in
// kTags is in range here as well.
constexpr auto kReaders = make_readers(std::make_index_sequence<std::variant_size_v<SessionEvent>>{});

}  // namespace

// The factories set the kind together with the fields it uses. Writing picks fields by kind, so a
// value placed in a field of another kind would not reach the JSON.
InjectionOrigin InjectionOrigin::peer(std::string from, bool outside) {
    InjectionOrigin o;
    o.kind = Kind::Peer;
    o.from = std::move(from);
    o.outside = outside;
    return o;
}

InjectionOrigin InjectionOrigin::skill(std::string name) {
    InjectionOrigin o;
    o.kind = Kind::Skill;
    o.name = std::move(name);
    return o;
}

InjectionOrigin InjectionOrigin::person_to_member(std::string member) {
    InjectionOrigin o;
    o.kind = Kind::PersonToMember;
    o.member = std::move(member);
    return o;
}

InjectionOrigin InjectionOrigin::team_note(std::string member) {
    InjectionOrigin o;
    o.kind = Kind::TeamNote;
    o.member = std::move(member);
    return o;
}

// Suits the kinds without data. Given Peer or Skill, it would leave their text at its default, and
// that is what would be written.
InjectionOrigin InjectionOrigin::simple(Kind kind) {
    InjectionOrigin o;
    o.kind = kind;
    return o;
}

std::string_view notice_kind_name(NoticeKind kind) {
    // As in the two lookups below, the modulo keeps a value outside the enum within the table:
    // with 11 names, a value of 11 gives "rate_limited" and not a read past the end.
    return kNoticeNames[static_cast<std::size_t>(kind) % kNoticeNames.size()];
}
std::string_view rewind_scope_name(RewindScope scope) {
    return kScopeNames[static_cast<std::size_t>(scope) % kScopeNames.size()];
}
std::string_view request_reason_name(RequestReason reason) {
    return kReasonNames[static_cast<std::size_t>(reason) % kReasonNames.size()];
}

std::string_view event_kind_tag(const SessionEvent& event) { return kTags[event.index()]; }

std::uint64_t event_turn(const SessionEvent& event) {
    // Needs a `turn` member of the same type in every alternative, because std::visit requires one
    // return type for all of them.
    return std::visit([](const auto& e) { return e.turn; }, event);
}

// Lists the exceptions, so a new kind counts as logged unless it is added here. Serializing does
// not consult this function: both excluded kinds can still be written and read as JSON, and
// leaving them out of a log is up to the caller.
bool is_written_to_log(const SessionEvent& event) {
    return !std::holds_alternative<ev::AssistantChunk>(event) &&
           !std::holds_alternative<ev::ReasoningDiscarded>(event);
}

Json session_event_serialize(const SessionEvent& event) {
    Json j = Json::object();
    // The ordered object keeps insertion order, so `kind` and `turn` come first. A member writer
    // must not use either name as a key, as its assignment would overwrite the value set here.
    j["kind"] = event_kind_tag(event);
    j["turn"] = event_turn(event);
    std::visit([&](const auto& e) { write_fields(j, e); }, event);
    return j;
}

Result<SessionEvent> session_event_deserialize(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "SessionEvent"));
    const Json* kind = r.find("kind");
    if (!kind) return record::missing_field("kind");
    if (!kind->is_string()) return record::invalid_type("kind", "a string");
    const auto& tag = kind->get_ref<const std::string&>();
    for (std::size_t i = 0; i < kTags.size(); ++i) {
        // The tag is compared exactly and its position picks the reader: "step_end" is at index 4,
        // so entry 4 builds a StepEnd.
        if (tag == kTags[i]) return kReaders[i](r);
    }
    return unknown_variant(tag, kTags);
}

// Tests the root message because nested readers wrap their errors in context. It is true for an
// unknown event kind and also for an unknown name inside a known kind, such as a new notice or
// stop reason, so the result alone does not tell which of them was met.
bool is_unknown_variant(const Error& error) {
    return error.root_message().starts_with("unknown variant");
}

Json to_json(const Question& q) {
    Json j = Json::object();
    j["prompt"] = q.prompt;
    Json options = Json::array();
    for (const auto& a : q.options) options.push_back(answer_json(a));
    j["options"] = std::move(options);
    // Both `asker` and `about` are written as null when absent, unlike the optional members of
    // most events, which are left out.
    j["asker"] = optional_value(q.asker);
    j["about"] = q.about ? about_json(*q.about) : Json(nullptr);
    return j;
}

Result<Question> question_from_json(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "Question"));
    Question q;
    q.prompt = QV_TRY(r.string("prompt"));
    // The key is required, but a question with an empty list of options is accepted.
    q.options = QV_TRY(list_field<Answer>(r, "options", true, read_answer));
    q.asker = QV_TRY(r.opt_string("asker"));
    // Null is what the writer gives for a question about no call, so it has to be skipped before
    // read_about, which expects an object.
    if (const Json* about = r.find("about"); about && !about->is_null()) {
        q.about = QV_TRY(std::move(read_about(*about)).context("`about`"));
    }
    return q;
}

}  // namespace quorvel::kernel::session
