// The native-log evidence: the observed tool activity of the active segment and a few receipts
// chosen by class, each receipt's fields shortened before the whole stays within its byte budget.
#include "coding/runtime/goal_documents.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "coding/runtime/background_job_notice.hpp"
#include "coding/runtime/goal_evidence_calls.hpp"
#include "coding/runtime/goal_shell_evidence.hpp"

namespace quorvel::coding::runtime::controllers {

namespace evidence_log_detail {

using Json = nlohmann::ordered_json;
using kernel::Message;

constexpr std::size_t kToolNamesListed = 24;
constexpr std::size_t kToolNameBytes = 80;
constexpr std::size_t kShellCommandsKept = 8;
// This budget is counted in JSON-encoded bytes with one separator for each command, not in the raw
// length of the commands.
constexpr std::size_t kShellCommandBytes = 1800;
constexpr std::size_t kReceiptsPerClass = 2;
constexpr std::size_t kCallIdBytes = 80;
constexpr std::size_t kPathBytes = 400;
constexpr std::size_t kInvocationBytes = 600;
constexpr std::size_t kContentBytes = 4000;

constexpr std::string_view kActivityNote =
    "since latest real user task in available snapshot; compaction and omissions may hide earlier activity; tool "
    "names alone do not certify absence of shell side effects";
constexpr std::string_view kExecutionProvenance =
    "observed execution receipt; ordering is not revalidation; shell side effects unknown";
constexpr std::string_view kReadProvenance =
    "historical read result; not current disk snapshot; later writes may supersede it";
constexpr std::string_view kWriteProvenance =
    "historical successful write payload; not a fresh read or current disk snapshot; later edits may supersede it";
constexpr std::string_view kStartNote =
    "observed start/result association only; not current process state or proof of shell semantics";
constexpr std::string_view kStartPrefix = "Started background job ";

// Indent -1 keeps the document on one line, with newlines inside strings escaped, so joining
// documents by "\n" stays unambiguous. The replace handler turns invalid UTF-8 into U+FFFD; the
// default handler would throw on tool output that is not valid text.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Parsing runs with exceptions off, so malformed arguments come back as a discarded value. That
// case and any non-object become an empty object, and later lookups simply miss.
nlohmann::json arguments_of(const kernel::ToolCall& call) {
    nlohmann::json args = nlohmann::json::parse(call.arguments, nullptr, false);
    if (args.is_discarded() || !args.is_object()) return nlohmann::json::object();
    return args;
}

// The pointer refers into `args`, so the parsed object must stay alive while the result is used. A
// missing key and a value of another type both give null.
const std::string* string_arg(const nlohmann::json& args, const char* key) {
    const auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

// Rebuilds the whole line from its parts, because the caller must measure the escaped size again
// after each entry it drops. The ordered JSON type keeps the keys in the order they are inserted
// here.
std::string activity_json(std::uint64_t call_count, const std::vector<std::pair<std::string, std::uint64_t>>& tools,
                          std::size_t omitted_tools, const std::vector<std::string>& commands,
                          std::size_t omitted_commands, std::size_t results) {
    Json listed = Json::array();
    for (const auto& [name, calls] : tools) listed.push_back(Json{{"name", name}, {"calls", calls}});
    Json activity = Json::object();
    activity["note"] = kActivityNote;
    activity["call_count"] = call_count;
    activity["tools"] = std::move(listed);
    activity["omitted_tool_kinds"] = omitted_tools;
    activity["shell_commands"] = commands;
    activity["omitted_shell_commands"] = omitted_commands;
    activity["observed_result_count"] = results;
    Json line = Json::object();
    line["observed_tool_activity"] = std::move(activity);
    return dump(line);
}

std::string slashed(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// The path, or any part of it after a '/', occurs in the text. Every longer candidate contains the
// shortest non-empty one, so that one decides.
bool is_mentioned(std::string_view path, std::string_view mention_text) {
    // For "./src/net/io.cpp" the prefix goes first, then the scan from the end finds the last '/'
    // and leaves "io.cpp". A closing slash is passed over because nothing follows it, so
    // "src/lib/" gives "lib/".
    std::string normal = slashed(path);
    std::string_view candidate = normal;
    if (candidate.starts_with("./")) candidate.remove_prefix(2);
    for (std::size_t k = candidate.size(); k-- > 0;) {
        if (candidate[k] == '/' && k + 1 < candidate.size()) {
            candidate = candidate.substr(k + 1);
            break;
        }
    }
    // An empty candidate, as from "" or "./", must be refused explicitly, since searching for an
    // empty string succeeds at position 0.
    return !candidate.empty() && mention_text.find(candidate) != std::string_view::npos;
}

bool is_document_file(std::string_view path) {
    return path.ends_with(".md") || path.ends_with(".txt") || path.ends_with(".log") || path.ends_with(".json");
}

// The job id a start announced: the first word after the prefix, trailing full stops removed.
std::optional<std::string_view> started_job_id(std::string_view text) {
    // The result is a view into `text` and lives no longer than it. "Started background job j7.
    // Poll it" yields "j7": the word ends at the space and the full stop is then removed.
    if (!text.starts_with(kStartPrefix)) return std::nullopt;
    std::string_view rest = text.substr(kStartPrefix.size());
    std::string_view scan = rest;
    // Steps by whole decoded characters, so that Unicode spaces of several bytes also end the
    // word.
    while (!scan.empty()) {
        const utf8::Decoded decoded = utf8::decode(scan);
        if (text::is_unicode_space(decoded.scalar)) break;
        scan.remove_prefix(decoded.length);
    }
    // `scan` is now the unread tail, so the difference in lengths is the length of the word;
    // without any space the word is all of `rest`.
    std::string_view word = rest.substr(0, rest.size() - scan.size());
    while (word.ends_with('.')) word.remove_suffix(1);
    if (word.empty()) return std::nullopt;
    return word;
}

// `index` is the position of the result in the whole message span, not within the segment. Class 0
// is a verification call, 1 a mentioned file, 2 a document file; lower classes are served first.
struct Candidate {
    std::size_t index = 0;
    int receipt_class = 0;
    bool mentioned = false;
};

// Keeps a span and string views into the messages, so these must outlive the builder unchanged.
// The constructor gathers the lookups once; candidate() then classifies cheaply, and line() does
// the costly formatting only for results that still have a free place in their class.
class ReceiptBuilder {
public:
    ReceiptBuilder(std::span<const Message> messages, std::size_t segment)
        : messages_(messages), paired_(pair_tool_results(messages, segment)) {
        std::optional<std::size_t> latest_user;
        std::optional<std::size_t> latest_assistant;
        // Walks back from the end to the segment start, inclusive, so the first hit of each kind
        // is the latest one. The decrement happens after the comparison, which keeps the unsigned
        // index from wrapping at 0.
        for (std::size_t i = messages.size(); i-- > segment;) {
            if (!latest_user && is_real_user_message(messages[i])) latest_user = i;
            if (!latest_assistant && messages[i].role == kernel::Role::Assistant &&
                !text::trim(messages[i].text).empty())
                latest_assistant = i;
        }
        std::string joined = latest_user ? messages[*latest_user].text : std::string();
        // The newline separates the two texts, so the end of one and the start of the other cannot
        // together look like a mentioned path.
        joined += '\n';
        if (latest_assistant) joined += messages[*latest_assistant].text;
        mention_text_ = slashed(joined);
        // Going forward leaves the indexes under each job id in ascending order, which the binary
        // search in background_origin() needs. Failed starts are left out, so a poll is never
        // linked to one.
        for (std::size_t i = segment; i < messages.size(); ++i) {
            const Message& result = messages[i];
            if (result.role != kernel::Role::Tool || result.is_error || !paired_[i]) continue;
            if (paired_[i]->call->name != "bash_start") continue;
            if (auto id = started_job_id(result.text)) starts_[*id].push_back(i);
        }
    }

    // The receipt class of a result, or none when it is no receipt.
    std::optional<Candidate> candidate(std::size_t index) const {
        const Message& result = messages_[index];
        if (result.role != kernel::Role::Tool || !paired_[index]) return std::nullopt;
        const kernel::ToolCall& call = *paired_[index]->call;
        const nlohmann::json args = arguments_of(call);
        const std::string* path = path_of(args);
        const bool mentioned = path != nullptr && is_mentioned(*path, mention_text_);
        // This test comes before the error test on purpose of order: a failed verification still
        // becomes a class 0 receipt and is shown with `failed` true, whereas a failed read or
        // write is dropped below.
        if (is_verification_call(call.name, call.arguments, result.text)) return Candidate{index, 0, mentioned};
        const bool file_tool =
            path != nullptr && (call.name == "read_file" || call.name == "write_file" || call.name == "create_file");
        if (!file_tool || result.is_error) return std::nullopt;
        // A write is evidence through its payload. Without a string `content`, line() would fall
        // back to the tool's result text under a provenance that speaks of a payload.
        if ((call.name == "write_file" || call.name == "create_file") && string_arg(args, "content") == nullptr)
            return std::nullopt;
        // The suffix is tested before the mention, so a mentioned "notes.md" lands in class 2,
        // where the mention only moves it ahead of its peers. An unmentioned "main.cpp" is no
        // receipt at all.
        if (is_document_file(*path)) return Candidate{index, 2, mentioned};
        if (mentioned) return Candidate{index, 1, mentioned};
        return std::nullopt;
    }

    // The receipt line of a candidate, its fields shortened first.
    std::string line(const Candidate& candidate) const {
        const Message& result = messages_[candidate.index];
        // Dereferenced without a check: `candidate` must come from candidate(), which rejects
        // results that have no paired call.
        const CallSite site = *paired_[candidate.index];
        const kernel::ToolCall& call = *site.call;
        const nlohmann::json args = arguments_of(call);
        const std::string* path = path_of(args);
        const bool execution = candidate.receipt_class == 0;
        const bool writes = call.name == "write_file" || call.name == "create_file";
        // For writes the text of interest is in the call's arguments; for other tools `content`
        // stays null and the result text is used instead.
        const std::string* content = writes ? string_arg(args, "content") : nullptr;

        Json line = Json::object();
        line["message_index"] = candidate.index;
        line["call_index"] = site.message_index;
        line["tool"] = call.name;
        line["call_id"] = clip_middle(call.id, kCallIdBytes);
        // Fields that do not apply are written as an empty string or null rather than left out, so
        // the receipt lines share one set of keys.
        line["path"] = path != nullptr ? clip_middle(*path, kPathBytes) : std::string();
        line["failed"] = result.is_error;
        line["background_origin"] = background_origin(candidate.index, call, args);
        line["reported_background_exit_code"] = nullptr;
        if (call.name == "bash_poll")
            if (auto code = background_job::exit_code_from_poll(result.text)) line["reported_background_exit_code"] = *code;
        // The class decides first: a verification receipt gets the execution wording whatever its
        // tool is called.
        line["provenance"] = execution                  ? kExecutionProvenance
                             : call.name == "read_file" ? kReadProvenance
                                                        : kWriteProvenance;
        // Arguments are shown only for executions. For a write they would repeat the payload that
        // already goes into `content`.
        line["invocation"] = execution ? clip_middle(call.arguments, kInvocationBytes) : std::string();
        // The limit applies to the raw text, and JSON escaping can lengthen it afterwards.
        // native_log_evidence() therefore measures the finished line and does not add up these
        // limits.
        line["content"] = clip_middle(content != nullptr ? std::string_view(*content) : std::string_view(result.text),
                                      kContentBytes);
        return dump(line);
    }

private:
    static const std::string* path_of(const nlohmann::json& args) {
        // A `file_path` that is missing or not a string falls through to `path`; when both are
        // usable, `file_path` wins.
        const std::string* path = string_arg(args, "file_path");
        return path != nullptr ? path : string_arg(args, "path");
    }

    // Gives null unless this is a poll whose job id was announced by an earlier successful start
    // in the segment.
    Json background_origin(std::size_t poll_index, const kernel::ToolCall& call, const nlohmann::json& args) const {
        if (call.name != "bash_poll") return nullptr;
        const std::string* job = string_arg(args, "job_id");
        if (job == nullptr) return nullptr;
        const auto found = starts_.find(*job);
        if (found == starts_.end()) return nullptr;
        const auto& indexes = found->second;
        // Finds the last start before the poll, which matters when an id occurs twice. With starts
        // at 4 and 10, a poll at 12 takes 10 and a poll at 7 takes 4; a poll at 3 finds the first
        // entry and has no origin.
        const auto after = std::lower_bound(indexes.begin(), indexes.end(), poll_index);
        if (after == indexes.begin()) return nullptr;
        const std::size_t start_index = *std::prev(after);
        const kernel::ToolCall& start = *paired_[start_index]->call;
        Json origin = Json::object();
        origin["start_result_index"] = start_index;
        origin["start_call_id"] = clip_middle(start.id, kCallIdBytes);
        origin["arguments"] = clip_middle(start.arguments, kInvocationBytes);
        origin["note"] = kStartNote;
        return origin;
    }

    std::span<const Message> messages_;
    // Indexed by message position like `messages_`; an entry is empty where no call was paired.
    std::vector<std::optional<CallSite>> paired_;
    std::string mention_text_;
    // The keys are views into the result texts of the messages, not owned strings.
    std::unordered_map<std::string_view, std::vector<std::size_t>> starts_;
};

}  // namespace evidence_log_detail

std::string activity_line(std::span<const kernel::Message> messages) {
    namespace d = evidence_log_detail;
    const std::size_t segment = active_segment_start(messages);
    // The map sorts by name, so the listed tools are the first in byte order and not the most used
    // ones.
    std::map<std::string_view, std::uint64_t> per_name;
    std::uint64_t call_count = 0;
    std::size_t results = 0;
    std::vector<std::string> commands;
    std::size_t omitted_commands = 0;
    std::size_t command_budget = d::kShellCommandBytes;
    for (std::size_t i = segment; i < messages.size(); ++i) {
        // Counts failed and unpaired results too, so this number need not agree with `call_count`.
        if (messages[i].role == kernel::Role::Tool) ++results;
        for (const kernel::ToolCall& call : messages[i].tool_calls) {
            ++call_count;
            ++per_name[call.name];
            if (!is_shell_tool(call.name)) continue;
            const nlohmann::json args = d::arguments_of(call);
            const std::string* command = d::string_arg(args, "command");
            if (command == nullptr) command = d::string_arg(args, "cmd");
            // A shell call without a readable command counts as omitted, just like one beyond the
            // limit. The earliest commands are the ones kept.
            if (command == nullptr || commands.size() >= d::kShellCommandsKept) {
                ++omitted_commands;
                continue;
            }
            // Measured with quotes and escapes, as it will appear in the line: `ls` takes 4 bytes,
            // plus 1 for the comma, and lowers 1800 to 1795. An oversized command is skipped, but
            // a later shorter one may still fit.
            const std::size_t encoded = d::dump(d::Json(*command)).size();
            // With equality refused too, `encoded + 1` is at most the budget, so the subtraction
            // below cannot wrap.
            if (encoded >= command_budget) {
                ++omitted_commands;
                continue;
            }
            commands.push_back(*command);
            command_budget -= encoded + 1;
        }
    }
    std::vector<std::pair<std::string, std::uint64_t>> tools;
    for (const auto& [name, calls] : per_name) {
        if (tools.size() == d::kToolNamesListed) break;
        tools.emplace_back(clip_middle(name, d::kToolNameBytes), calls);
    }
    std::size_t omitted_tools = per_name.size() - tools.size();
    std::string line = d::activity_json(call_count, tools, omitted_tools, commands, omitted_commands, results);
    // Drops the latest commands first and then tools from the end of the name order, moving each
    // into its omitted count so the totals stay true. The second condition ends the loop once both
    // lists are empty, even if the line is still too long.
    while (line.size() > kActivityLineBytes && (!commands.empty() || !tools.empty())) {
        if (!commands.empty()) {
            commands.pop_back();
            ++omitted_commands;
        } else {
            tools.pop_back();
            ++omitted_tools;
        }
        line = d::activity_json(call_count, tools, omitted_tools, commands, omitted_commands, results);
    }
    return line;
}

std::string native_log_evidence(std::span<const kernel::Message> messages) {
    namespace d = evidence_log_detail;
    const std::size_t segment = active_segment_start(messages);
    const d::ReceiptBuilder builder(messages, segment);
    std::vector<d::Candidate> candidates;
    for (std::size_t i = segment; i < messages.size(); ++i)
        if (auto candidate = builder.candidate(i)) candidates.push_back(std::move(*candidate));
    // Orders by class, then mentioned before unmentioned, then newest first. Indexes are unique,
    // so no two candidates tie and the result is deterministic although std::sort is not stable.
    std::sort(candidates.begin(), candidates.end(), [](const d::Candidate& a, const d::Candidate& b) {
        if (a.receipt_class != b.receipt_class) return a.receipt_class < b.receipt_class;
        if (a.mentioned != b.mentioned) return a.mentioned;
        return a.index > b.index;
    });

    const std::string activity = activity_line(messages);
    // The activity line is paid for first; at its full 4096 bytes it leaves 20479 for receipts.
    // The comparison keeps the unsigned difference from wrapping.
    std::size_t budget = kEvidenceBytes > activity.size() ? kEvidenceBytes - activity.size() : 0;
    std::size_t per_class[3] = {0, 0, 0};
    std::vector<std::pair<std::size_t, std::string>> kept;
    for (const d::Candidate& candidate : candidates) {
        std::size_t& taken = per_class[candidate.receipt_class];
        if (taken >= d::kReceiptsPerClass) continue;
        std::string line = builder.line(candidate);
        // A line costs its size plus the joining newline, so it must be strictly smaller than the
        // budget. One that does not fit leaves its class's place free, and a later, smaller
        // candidate can still take it.
        if (line.size() >= budget) continue;
        budget -= line.size() + 1;
        ++taken;
        kept.emplace_back(candidate.index, std::move(line));
    }
    if (kept.empty()) return {};
    // Selection went by priority; the output returns to message order, so the reader sees the
    // receipts as they happened.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string evidence = activity;
    for (const auto& [index, line] : kept) {
        evidence += '\n';
        evidence += line;
    }
    return evidence;
}

}  // namespace quorvel::coding::runtime::controllers
