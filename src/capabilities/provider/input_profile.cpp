// Request body size breakdown and wire dump files.
#include "capabilities/provider/input_profile.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "capabilities/provider/detail/log.hpp"

namespace quorvel::capabilities::provider::input_profile {
namespace {

using Json = nlohmann::ordered_json;

// Shared by the whole process, so dumps from different requests and threads get distinct,
// increasing numbers.
std::atomic<std::uint64_t> g_dump_counter{0};

// Measures by serialising the value and discarding the text, so each call costs time and memory in
// proportion to the value.
std::size_t size_of(const Json& v) { return json::dump_compact(v).size(); }

// Counts text held either as a plain string or as an array of objects with a string "text" field.
// Other shapes are skipped, so images or tool calls add nothing to the tagged sizes.
void classify_value(const Json& v, SizeMap& sections) {
    if (v.is_string()) {
        classify_text(v.get_ref<const std::string&>(), sections);
    } else if (v.is_array()) {
        for (const auto& e : v)
            if (e.is_object())
                if (auto t = e.find("text"); t != e.end() && t->is_string()) classify_text(t->get_ref<const std::string&>(), sections);
    }
}

// Picks the size category of one message. The role decides first; the type is consulted only when
// the role is missing, not a string or not one of the known names.
std::string_view message_category(const Json& m) {
    if (!m.is_object()) return "other_messages";
    if (auto r = m.find("role"); r != m.end() && r->is_string()) {
        const auto& role = r->get_ref<const std::string&>();
        if (role == "system" || role == "developer") return "system";
        if (role == "assistant") return "assistant_messages";
        if (role == "tool") return "tool_results";
        if (role == "user") {
            auto c = m.find("content");
            // Plain string content cannot hold tool results, and an empty array must stop here
            // too, or the comparison of counts further down would have nothing to compare.
            if (c == m.end() || !c->is_array() || c->empty()) return "user_messages";
            std::size_t results = 0;
            for (const auto& part : *c)
                if (part.is_object())
                    if (auto t = part.find("type"); t != part.end() && *t == "tool_result") ++results;
            if (results == 0) return "user_messages";
            // With three parts, three tool_result parts give "tool_results", while one or two give
            // the mixed category, because the message is sized as a whole and not split by part.
            return results == c->size() ? "tool_results" : "mixed_user_tool_results";
        }
    }
    // Catches items that carry a tool's output under a type instead of a role.
    if (auto t = m.find("type"); t != m.end() && *t == "function_call_output") return "tool_results";
    return "other_messages";
}

// Looks for the name nested under "function" first, then at the top level. A tool without a name
// gives an empty string, which profile_body counts as a core tool.
std::string tool_name(const Json& tool) {
    if (!tool.is_object()) return {};
    if (auto f = tool.find("function"); f != tool.end() && f->is_object())
        if (auto n = f->find("name"); n != f->end() && n->is_string()) return n->get<std::string>();
    if (auto n = tool.find("name"); n != tool.end() && n->is_string()) return n->get<std::string>();
    return {};
}

// Seconds and nanoseconds since the epoch. The fraction is padded to nine digits, so 1.5 seconds
// gives "1.500000000"; without the padding, 5 ns would read as half a second. A clock set before
// the epoch gives an empty string.
std::string timestamp() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return {};
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld.%09lld", static_cast<long long>(secs.count()), static_cast<long long>(nanos));
    return buf;
}

// A dump holds the whole conversation: private file, private folders, written whole or not at all.
void write_dump(const std::filesystem::path& dir, std::string_view model, const Json& body) {
    const std::uint64_t number = g_dump_counter.fetch_add(1);
    char num[32];
    // Zero padding keeps the files in request order when listed by name: number 7 becomes
    // "000007".
    std::snprintf(num, sizeof num, "%06llu", static_cast<unsigned long long>(number));
    const std::string name = std::string(num) + "-" + timestamp() + "-" + safe_model_name(model) + ".req.json";
    std::string text;
    try {
        // The replace handler substitutes invalid UTF-8 in strings; the default handler would
        // throw and the dump would be lost.
        text = body.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (...) {
        return;
    }
    AtomicWriteOptions options;
    options.private_file = true;
    options.create_parents = true;
    (void)write_file_atomic(dir / name, text, options);
}

}  // namespace

// Splits a text into sections at lines that start with "=== " and adds up raw bytes, without JSON
// quotes or escapes. For "hi\n=== MEMORY ===\nx", "other" gains 3 bytes and "memory" 16, the
// header line included.
void classify_text(std::string_view text, SizeMap& sections) {
    // A session start reminder is booked whole under one key, so header lines inside it do not
    // split it.
    if (text.starts_with("<system-reminder>") && text.find("\"hookEventName\": \"SessionStart\"") != std::string_view::npos) {
        sections["session_start_hook"] += text.size();
        return;
    }
    std::string current = "other";
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        // The newline belongs to the line it ends, so the pieces add up to text.size() and start
        // moves forward on each pass.
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view piece = text.substr(start, end - start);
        if (piece.starts_with("=== ")) {
            if (piece.starts_with("=== AVAILABLE SKILLS ===")) {
                current = "skills_catalog";
            } else if (piece.starts_with("=== PROJECT INSTRUCTIONS") || piece.starts_with("=== GLOBAL INSTRUCTIONS") ||
                       piece.starts_with("=== USER INSTRUCTIONS")) {
                current = "project_and_user_instructions";
            } else if (piece.starts_with("=== MEMORY ===")) {
                current = "memory";
            } else {
                // An unknown header closes the section before it; otherwise its text would be
                // counted under the previous heading.
                current = "other";
            }
        }
        sections[current] += piece.size();
        start = end;
    }
}

// Divides the compact JSON size of a body into categories. Whatever add() has not counted ends up
// in "envelope_and_options", so the parts sum to request_json_bytes. The tagged text sizes are a
// separate view of the same text and do not enter that sum.
InputProfile profile_body(const Json& body) {
    InputProfile p;
    p.request_json_bytes = size_of(body);
    if (!body.is_object()) {
        p.parts_json_bytes["envelope_and_options"] = p.request_json_bytes;
        return p;
    }
    std::size_t counted = 0;
    // Each counted byte has to go through here, since the envelope is worked out from counted at
    // the end.
    auto add = [&](const std::string& category, std::size_t n) {
        p.parts_json_bytes[category] += n;
        counted += n;
    };
    if (auto tools = body.find("tools"); tools != body.end() && tools->is_array()) {
        std::vector<std::pair<std::string, std::size_t>> core;
        for (const auto& t : *tools) {
            const std::size_t n = size_of(t);
            std::string name = tool_name(t);
            if (name.starts_with("mcp__")) {
                add("tools_mcp", n);
                ++p.mcp_tools;
            } else {
                add("tools_core", n);
                ++p.core_tools;
                core.emplace_back(std::move(name), n);
            }
        }
        // Brackets and commas of the array: n elements need 2 brackets and n - 1 commas, so n + 1
        // bytes. Three tools give 4, and an empty array is the 2 bytes of "[]".
        add("tools_array_framing", tools->empty() ? 2 : tools->size() + 1);
        // Largest first, with ties ordered by name, so that equal bodies give the same list.
        // Sorting has to come before the cut to ten entries.
        std::stable_sort(core.begin(), core.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        if (core.size() > 10) core.resize(10);
        p.largest_core_tools = std::move(core);
    }
    // Both spellings of the system prompt feed the same category, which system messages in the
    // list below also add to.
    for (const char* key : {"system", "instructions"})
        if (auto v = body.find(key); v != body.end()) {
            add("system", size_of(*v));
            classify_value(*v, p.tagged_text_bytes);
        }
    for (const char* key : {"messages", "input"}) {
        auto v = body.find(key);
        if (v == body.end()) continue;
        // A value that is not an array, such as a bare string, is counted as one user message and
        // has no framing.
        if (!v->is_array()) {
            add("user_messages", size_of(*v));
            classify_value(*v, p.tagged_text_bytes);
            continue;
        }
        for (const auto& m : *v) {
            add(std::string(message_category(m)), size_of(m));
            if (m.is_object())
                if (auto c = m.find("content"); c != m.end()) classify_value(*c, p.tagged_text_bytes);
        }
        add("messages_array_framing", v->empty() ? 2 : v->size() + 1);
    }
    // Keys, braces, separators and all other options are what is left. The sizes are unsigned, so
    // the comparison keeps a surplus in counted from wrapping round to a huge number.
    p.parts_json_bytes["envelope_and_options"] = p.request_json_bytes >= counted ? p.request_json_bytes - counted : 0;
    return p;
}

// Writes the profile as a single line for the log. The opening bracket makes the length 1, so a
// length above 1 means an entry is already there and a comma is due.
std::string render(const InputProfile& p) {
    auto map_text = [](const SizeMap& m) {
        std::string out = "{";
        for (const auto& [k, v] : m) out += (out.size() > 1 ? ", \"" : "\"") + k + "\": " + std::to_string(v);
        return out + "}";
    };
    std::string tools = "[";
    for (const auto& [name, n] : p.largest_core_tools)
        tools += (tools.size() > 1 ? ", (\"" : "(\"") + name + "\", " + std::to_string(n) + ")";
    tools += "]";
    return "InputProfile { request_json_bytes: " + std::to_string(p.request_json_bytes) +
           ", parts_json_bytes: " + map_text(p.parts_json_bytes) + ", tagged_text_bytes: " + map_text(p.tagged_text_bytes) +
           ", mcp_tools: " + std::to_string(p.mcp_tools) + ", core_tools: " + std::to_string(p.core_tools) +
           ", largest_core_tools: " + tools + " }";
}

// Works byte by byte, so "a/b:1" becomes "a_b_1" and a two-byte UTF-8 character becomes two
// underscores. With slashes replaced, the model name cannot add a folder level to the dump path.
std::string safe_model_name(std::string_view model) {
    std::string out(model);
    for (char& c : out) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!keep) c = '_';
    }
    return out;
}

void record(const std::optional<std::filesystem::path>& wire_dump_dir, std::string_view model, const Json& body,
            const EnvSnapshot& env) {
    try {
        // Profiling serialises the body and then its parts again, so it is done only when the
        // record would be logged.
        if (log::enabled(log::Level::info, kTarget)) {
            const InputProfile p = profile_body(body);
            detail::log_record({detail::LogLevel::info, std::string(kTarget), std::string(kMessage),
                                {{"model", std::string(model)}, {"input_profile", render(p)}}});
        }
        // The dump needs both the variable set to exactly "1" and a folder, and does not depend on
        // the log level.
        if (env.get("QUORVEL_WIRE_DUMP") != std::optional<std::string_view>("1") || !wire_dump_dir) return;
        write_dump(*wire_dump_dir, model, body);
    } catch (...) {
        // The profile and the dump are diagnostics: they never fail a request.
    }
}

}  // namespace quorvel::capabilities::provider::input_profile
