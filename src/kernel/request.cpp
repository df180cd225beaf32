// JSON forms of the per-request records.
#include "kernel/request.hpp"

#include <array>

#include "base/json.hpp"
#include "kernel/record_reader.hpp"

namespace quorvel::kernel {

using record::Json;
using record::ObjectReader;

namespace {

// Converts tool definitions, reasoning effort, tool choice, loop settings and chat options to
// ordered JSON and back; the options patch is only written. Writers assign members one by one, and
// that order is the output order. Object readers go through ObjectReader and stop at the first
// error. Effort names come from one table in both directions, while tool choice names are spelled
// out in its writer and again in its reader, so a new kind needs both changed.
struct EffortNames {
    ReasoningEffort effort;
    std::string_view word;
    std::string_view json;
};

// Rows must follow the enum's numeric order, because the name lookups use the effort's value as an
// index while the reader returns the row's own effort.
constexpr std::array<EffortNames, 5> kEfforts{{
    {ReasoningEffort::Low, "low", "Low"},
    {ReasoningEffort::Medium, "medium", "Medium"},
    {ReasoningEffort::High, "high", "High"},
    {ReasoningEffort::XHigh, "xhigh", "XHigh"},
    {ReasoningEffort::Max, "max", "Max"},
}};

}  // namespace

std::string_view effort_word(ReasoningEffort effort) {
    // The modulo keeps a value outside the enum within the table: 5 would give "low" instead of
    // reading past the end.
    return kEfforts[static_cast<std::size_t>(effort) % kEfforts.size()].word;
}

std::string_view effort_json_name(ReasoningEffort effort) {
    return kEfforts[static_cast<std::size_t>(effort) % kEfforts.size()].json;
}

Json to_json(const ToolDef& def) {
    Json j = Json::object();
    j["name"] = def.name;
    j["description"] = def.description;
    // The schema is held as text, so it is parsed here to be nested as JSON and not as a quoted
    // string. Text that fails to parse is written as an empty object, and the caller gets no
    // error.
    auto schema = json::parse(def.parameters);
    j["parameters"] = schema ? std::move(schema).value() : Json::object();
    return j;
}

Json to_json(ReasoningEffort effort) { return Json(std::string(effort_json_name(effort))); }

Json to_json(const ToolChoice& choice) {
    switch (choice.kind) {
        case ToolChoice::Kind::Auto: return Json("Auto");
        case ToolChoice::Kind::None: return Json("None");
        case ToolChoice::Kind::Required: return Json("Required");
        case ToolChoice::Kind::Specific: {
            Json j = Json::object();
            j["Specific"] = choice.tool;
            return j;
        }
    }
    return Json("Auto");
}

Json to_json(const ReasoningLoopConfig& c) {
    Json j = Json::object();
    j["enabled"] = c.enabled;
    j["min_period"] = c.min_period;
    j["max_period"] = c.max_period;
    j["min_repeats"] = c.min_repeats;
    j["min_repeated_chars"] = c.min_repeated_chars;
    return j;
}

namespace chat_options {

void write_effort_field(Json& object, std::string_view key, const std::optional<ReasoningEffort>& effort) {
    // Writes the key even when there is no effort, so a caller that wants it left out has to test
    // the optional first, as the patch writer does.
    object[std::string(key)] = effort ? to_json(*effort) : Json(nullptr);
}

void write_loop_guard_field(Json& object, std::string_view key, const std::optional<ReasoningLoopConfig>& guard) {
    object[std::string(key)] = guard ? to_json(*guard) : Json(nullptr);
}

}  // namespace chat_options

Json to_json(const ChatOptions& o) {
    Json j = Json::object();
    chat_options::write_effort_field(j, "reasoning_effort", o.reasoning_effort);
    j["max_tokens"] = record::optional_value(o.max_tokens);
    j["temperature"] = o.temperature ? record::f32_value(*o.temperature) : Json(nullptr);
    // An unset guard leaves its key out, while unset effort, token limit and temperature are
    // written as null. The reader takes either form as unset.
    if (o.reasoning_loop_guard) chat_options::write_loop_guard_field(j, "reasoning_loop_guard", o.reasoning_loop_guard);
    j["tool_choice"] = to_json(o.tool_choice);
    return j;
}

Json to_json(const ChatOptionsPatch& patch) {
    Json j = Json::object();
    if (patch.reasoning_loop_guard)
        chat_options::write_loop_guard_field(j, "reasoning_loop_guard", patch.reasoning_loop_guard);
    if (patch.reasoning_effort) chat_options::write_effort_field(j, "reasoning_effort", patch.reasoning_effort);
    if (patch.max_tokens) j["max_tokens"] = *patch.max_tokens;
    if (patch.temperature) j["temperature"] = record::f32_value(*patch.temperature);
    return j;
}

Result<ToolDef> tool_def_from_json(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "ToolDef"));
    ToolDef d;
    d.name = QV_TRY(r.string("name"));
    d.description = QV_TRY(r.string("description"));
    const Json* params = QV_TRY(r.required("parameters"));
    // The value's type is not checked here; it is stored as compact text, so spacing in the input
    // is not kept.
    d.parameters = json::dump_compact(*params);
    return d;
}

Result<ReasoningEffort> effort_from_json(const Json& value) {
    if (!value.is_string()) return record::invalid_type("reasoning_effort", "enum ReasoningEffort");
    auto name = value.get<std::string>();
    for (const auto& e : kEfforts) {
        // Only the JSON form matches, case included: "XHigh" is read, but the typed word "xhigh"
        // is an unknown variant.
        if (name == e.json) return e.effort;
    }
    return Error(ErrorKind::invalid_data, "unknown variant `" + name +
                                              "`, expected one of `Low`, `Medium`, `High`, "
                                              "`XHigh`, `Max`");
}

Result<ToolChoice> tool_choice_from_json(const Json& value) {
    if (value.is_string()) {
        auto name = value.get<std::string>();
        if (name == "Auto") return ToolChoice{};
        if (name == "None") return ToolChoice{ToolChoice::Kind::None, {}};
        if (name == "Required") return ToolChoice{ToolChoice::Kind::Required, {}};
        // A bare "Specific" also ends here, since that kind needs the object form that carries the
        // tool's name.
        return Error(ErrorKind::invalid_data, "unknown variant `" + name +
                                                  "`, expected one of `Auto`, `None`, "
                                                  "`Required`, `Specific`");
    }
    // Exactly one member with a string value is accepted, as in {"Specific":"grep"}. A second
    // member or a non-string tool falls through to the type error.
    if (value.is_object() && value.size() == 1 && value.contains("Specific") &&
        value["Specific"].is_string()) {
        return ToolChoice::specific(value["Specific"].get<std::string>());
    }
    return record::invalid_type("tool_choice", "enum ToolChoice");
}

Result<ReasoningLoopConfig> loop_config_from_json(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "ReasoningLoopConfig"));
    // A default-constructed record supplies the fallbacks, so the defaults live only in the
    // struct. Reading {"max_period":64} keeps min_period at 32 and min_repeats at 4.
    ReasoningLoopConfig defaults;
    ReasoningLoopConfig c;
    c.enabled = QV_TRY(r.boolean_or("enabled", defaults.enabled));
    c.min_period = QV_TRY(r.u64_or("min_period", defaults.min_period));
    c.max_period = QV_TRY(r.u64_or("max_period", defaults.max_period));
    c.min_repeats = QV_TRY(r.u64_or("min_repeats", defaults.min_repeats));
    c.min_repeated_chars = QV_TRY(r.u64_or("min_repeated_chars", defaults.min_repeated_chars));
    return c;
}

Result<ChatOptions> chat_options_from_json(const Json& value) {
    auto r = QV_TRY(ObjectReader::open(value, "ChatOptions"));
    ChatOptions o;
    // Null has to be filtered out before the call, because effort_from_json refuses anything but a
    // string.
    if (const Json* e = r.find("reasoning_effort"); e && !e->is_null()) {
        o.reasoning_effort = QV_TRY(effort_from_json(*e));
    }
    o.max_tokens = QV_TRY(r.opt_u32("max_tokens"));
    o.temperature = QV_TRY(r.opt_f32("temperature"));
    if (const Json* g = r.find("reasoning_loop_guard"); g && !g->is_null()) {
        o.reasoning_loop_guard =
            QV_TRY(std::move(loop_config_from_json(*g)).context("`reasoning_loop_guard`"));
    }
    // Null is not skipped here as it is for the effort and the guard: a missing key keeps Auto,
    // but a null tool_choice is a type error.
    if (const Json* t = r.find("tool_choice")) o.tool_choice = QV_TRY(tool_choice_from_json(*t));
    return o;
}

}  // namespace quorvel::kernel
