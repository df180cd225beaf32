// Building the suggestion's conversation records: selection, pairing checks, shortening, redaction
// and the newest-first character budget.
#include "coding/next_prompt_suggestion/suggestion_records.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/unicode_case.hpp"

namespace quorvel::coding::next_prompt_suggestion {

namespace suggestion_records_detail {

using nlohmann::ordered_json;

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kTruncationMarker = "[quorvel: output truncated";
constexpr std::size_t kMarkerRoom = 1'020;

constexpr std::array<std::string_view, 8> kSecretParts = {"authorization", "cookie", "credential", "password",
                                                           "secret",        "token",  "api_key",    "apikey"};
constexpr std::array<std::string_view, 13> kBulkyKeys = {"body",  "code",       "command",    "cmd",    "content",
                                                         "input", "message",    "new_string", "old_string",
                                                         "patch", "prompt",     "script",     "text"};
constexpr std::array<std::string_view, 19> kKeptKeys = {
    "artifact_id", "branch", "cwd",   "dir",     "directory", "file_path", "id",  "limit",   "name",      "offset",
    "path",        "pattern", "query", "ref",    "target",    "uri",       "url", "workdir", "working_dir"};

bool listed(std::string_view key, auto const& names) {
    for (std::string_view name : names)
        if (key == name) return true;
    return false;
}

// The byte offset where the character numbered `index` starts (the end when there are fewer).
std::size_t scalar_offset(std::string_view text, std::size_t index) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < index && at < text.size(); ++n) at += utf8::decode(text.substr(at)).length;
    return at;
}

std::string_view first_scalars(std::string_view text, std::size_t count) { return utf8::truncate_scalars(text, count); }

std::string_view last_scalars(std::string_view text, std::size_t count) {
    const std::size_t total = utf8::scalar_count(text);
    if (count >= total) return text;
    return text.substr(scalar_offset(text, total - count));
}

std::string compact(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json sanitised_arguments_json(std::string_view arguments);

std::string omitted_bytes(std::size_t bytes) { return "<omitted " + std::to_string(bytes) + " bytes>"; }

std::string message_record(std::string_view role, std::string_view text) {
    ordered_json record;
    record["type"] = "message";
    record["role"] = role;
    record["text"] = keep_tail(text::trim(text));
    return compact(record);
}

std::string tool_call_record(const kernel::ToolCall& call) {
    ordered_json record;
    record["type"] = "tool_call";
    record["id"] = call.id;
    record["name"] = call.name;
    record["arguments"] = sanitised_arguments_json(call.arguments);
    return compact(record);
}

std::string tool_result_record(const kernel::Message& result) {
    ordered_json record;
    record["type"] = "tool_result";
    record["id"] = result.tool_call_id.value_or("");
    record["status"] = result.is_error ? "error" : "success";
    record["content"] = shortened_tool_result(result.text);
    return compact(record);
}

ordered_json kept_value(std::string_view key, const ordered_json& value) {
    if (!value.is_string()) return value;
    std::string_view text = value.get_ref<const std::string&>();
    if (key != "url" && key != "uri") return truncate_middle(text, kArgumentStringCap);
    text = text.substr(0, text.find_first_of("?#"));
    // Credentials written into the address ("https://user:token@host/...") never leave for the
    // side call: the part before the host is dropped.
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return truncate_middle(text, kArgumentStringCap);
    const std::size_t host_start = scheme_end + 3;
    const std::size_t authority_end = std::min(text.find('/', host_start), text.size());
    const std::size_t at = text.substr(host_start, authority_end - host_start).rfind('@');
    if (at == std::string_view::npos) return truncate_middle(text, kArgumentStringCap);
    std::string without_credentials(text.substr(0, host_start));
    without_credentials += text.substr(host_start + at + 1);
    return truncate_middle(without_credentials, kArgumentStringCap);
}

// One entry of the conversation: a range of the selected messages that becomes one text.
struct Entry {
    std::size_t first = 0;
    std::size_t end = 0;
    bool is_user = false;
};

// The selected messages cut into entries, every call checked against its results; none when a
// pairing is broken or a tool result stands alone.
std::optional<std::vector<Entry>> entries_of(const std::vector<const kernel::Message*>& kept) {
    std::vector<Entry> entries;
    entries.reserve(kept.size());
    std::size_t i = 0;
    while (i < kept.size()) {
        const kernel::Message& m = *kept[i];
        if (m.role == kernel::Role::Tool) return std::nullopt;
        if (m.role != kernel::Role::Assistant || m.tool_calls.empty()) {
            if (!text::trim(m.text).empty()) entries.push_back({i, i + 1, m.role == kernel::Role::User});
            ++i;
            continue;
        }
        std::set<std::string_view> open;
        for (const kernel::ToolCall& call : m.tool_calls)
            if (!open.insert(call.id).second) return std::nullopt;
        std::size_t j = i + 1;
        for (; j < kept.size() && kept[j]->role == kernel::Role::Tool; ++j) {
            const auto& id = kept[j]->tool_call_id;
            if (!id || open.erase(*id) == 0) return std::nullopt;
        }
        if (!open.empty()) return std::nullopt;
        entries.push_back({i, j, false});
        i = j;
    }
    return entries;
}

std::string entry_text(const std::vector<const kernel::Message*>& kept, const Entry& entry) {
    const kernel::Message& head = *kept[entry.first];
    if (head.tool_calls.empty())
        return message_record(entry.is_user ? "user" : "assistant", head.text);
    std::string group;
    if (!text::trim(head.text).empty()) group += message_record("assistant", head.text) + "\n";
    for (const kernel::ToolCall& call : head.tool_calls) group += tool_call_record(call) + "\n";
    for (std::size_t k = entry.first + 1; k < entry.end; ++k) group += tool_result_record(*kept[k]) + "\n";
    return std::string(text::trim_end(group));
}

bool ends_with_finished_reply(const std::vector<const kernel::Message*>& kept) {
    if (kept.empty()) return false;
    const kernel::Message& last = *kept.back();
    return last.role == kernel::Role::Assistant && last.tool_calls.empty() && !text::trim(last.text).empty();
}

}  // namespace suggestion_records_detail

std::string truncate_middle(std::string_view text, std::size_t max) {
    namespace d = suggestion_records_detail;
    const std::size_t total = utf8::scalar_count(text);
    if (total <= max) return std::string(text);
    if (max == 0) return {};
    const std::size_t head = (max - 1) / 2;
    std::string out(d::first_scalars(text, head));
    out += d::kEllipsis;
    out += d::last_scalars(text, max - 1 - head);
    return out;
}

std::string keep_tail(std::string_view text) {
    namespace d = suggestion_records_detail;
    if (utf8::scalar_count(text) <= kMessageTextCap) return std::string(text);
    std::string out(d::kEllipsis);
    out += d::last_scalars(text, kMessageTextCap - 1);
    return out;
}

std::string sanitised_arguments(std::string_view arguments) {
    return suggestion_records_detail::compact(suggestion_records_detail::sanitised_arguments_json(arguments));
}

namespace suggestion_records_detail {

ordered_json sanitised_arguments_json(std::string_view arguments) {
    namespace d = suggestion_records_detail;
    d::ordered_json parsed = d::ordered_json::parse(arguments, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        d::ordered_json unparsed;
        unparsed["unparsed"] = d::omitted_bytes(arguments.size());
        return unparsed;
    }
    d::ordered_json out = d::ordered_json::object();
    d::ordered_json dropped = d::ordered_json::array();
    for (const auto& [key, value] : parsed.items()) {
        const std::string lower = config::unicode_lower(key);
        bool secret = false;
        for (std::string_view part : d::kSecretParts) secret = secret || lower.find(part) != std::string::npos;
        if (secret) {
            out[key] = "<redacted>";
        } else if (d::listed(lower, d::kBulkyKeys)) {
            out[key] = d::omitted_bytes(d::compact(value).size());
        } else if (d::listed(lower, d::kKeptKeys)) {
            out[key] = d::kept_value(lower, value);
        } else {
            dropped.push_back(key);
        }
    }
    if (!dropped.empty()) out["_omitted_keys"] = std::move(dropped);
    return out;
}

}  // namespace suggestion_records_detail

std::string shortened_tool_result(std::string_view raw) {
    namespace d = suggestion_records_detail;
    const std::string_view trimmed = text::trim(raw);
    if (utf8::scalar_count(trimmed) <= kToolResultCap) return std::string(trimmed);
    const std::size_t marker_at = trimmed.find(d::kTruncationMarker);
    const std::size_t close =
        marker_at == std::string_view::npos ? std::string_view::npos : trimmed.find(']', marker_at);
    if (close == std::string_view::npos) return truncate_middle(trimmed, kToolResultCap);
    const std::string_view marker = trimmed.substr(marker_at, close + 1 - marker_at);
    const std::size_t marker_chars = utf8::scalar_count(marker);
    if (marker_chars > d::kMarkerRoom) return truncate_middle(trimmed, kToolResultCap);
    const std::size_t room = d::kMarkerRoom - marker_chars;
    const std::string_view before = text::trim_end(trimmed.substr(0, marker_at));
    const std::string_view after = text::trim_start(trimmed.substr(close + 1));
    std::string out(d::first_scalars(before, room / 2));
    out += d::kEllipsis;
    out += '\n';
    out += marker;
    out += '\n';
    out += d::kEllipsis;
    out += d::last_scalars(after, room - room / 2);
    return out;
}

std::optional<std::string> conversation_records(const std::vector<kernel::Message>& messages) {
    namespace d = suggestion_records_detail;
    std::vector<const kernel::Message*> kept;
    kept.reserve(messages.size());
    for (const kernel::Message& m : messages)
        if (!m.synthetic && m.role != kernel::Role::System) kept.push_back(&m);
    if (!d::ends_with_finished_reply(kept)) return std::nullopt;
    auto entries = d::entries_of(kept);
    if (!entries) return std::nullopt;

    // Newest first; only what fits is ever serialised.
    std::vector<std::string> taken;
    std::size_t left = kRecordBudget;
    bool has_user = false;
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
        const std::size_t separator = taken.empty() ? 0 : 1;
        if (separator != 0 && left <= separator) break;
        std::string text = d::entry_text(kept, *it);
        const std::size_t cost = utf8::scalar_count(text) + separator;
        if (cost > left) break;
        left -= cost;
        has_user = has_user || it->is_user;
        taken.push_back(std::move(text));
    }
    if (taken.empty() || !has_user) return std::nullopt;
    std::string records;
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        if (!records.empty()) records += '\n';
        records += *it;
    }
    return records;
}

}  // namespace quorvel::coding::next_prompt_suggestion
