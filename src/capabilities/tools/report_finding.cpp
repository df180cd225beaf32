// The report_finding tool: one reviewed issue per call, checked and appended to the shared list.
#include "capabilities/tools/report_finding.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "capabilities/tools/tool_args.hpp"

namespace quorvel::capabilities::tools {

namespace report_finding_detail {

using Json = nlohmann::ordered_json;

// Checks one review finding given as JSON text and appends it to a list shared with other holders.
// The run() method parses the arguments into a Finding, stops at the first rule that fails with a
// refusal, and touches the list only after those rules have passed. The small readers convert
// single JSON members, and the text helpers shape the messages. A tool must be built with the same
// FindingsList that is later copied or taken, because that list is the only link between the two
// sides, and both reach it through its lock.
constexpr std::string_view kDescription =
    "Report ONE code-review finding as a structured record. Call once per distinct issue; the findings are "
    "aggregated for the final report. `priority` is P0 (most severe) to P3; `confidence` is 0.0–1.0; `line_end` "
    "defaults to `line_start` for a single-line finding. Give a prefixed imperative `title`, a `body` that explains "
    "the problem, and a `suggestion` with the actionable fix direction. When the fix is small and you are certain of "
    "it, also give `suggested_code`: pure replacement code for `line_start..line_end` (no Markdown fence) that can be "
    "applied as-is.";

constexpr std::string_view kPrefix = "report_finding: ";

// The last member is true here and false in the result of a recorded finding. The text gets the
// tool's prefix here, so callers pass the bare reason.
kernel::ToolResult refusal(std::string text) {
    return kernel::ToolResult{{}, std::string(kPrefix) + std::move(text), {}, true};
}

// The number as a 32-bit float; one beyond the float range is infinite, as a narrowing cast gives.
Result<float> read_f32(const Json& value) {
    if (!value.is_number()) return tool_args::invalid_type(value, "f32");
    const double d = value.get<double>();
    // Converting a double beyond the float range is undefined behaviour in C++, so the size is
    // tested before the cast. For example, 1e39 exceeds the float maximum of about 3.4e38 and
    // becomes infinity, which run() then refuses as a confidence.
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// Null gives an empty optional, not an error, so the caller decides whether the number may be left
// out. A number written with a fraction, such as 3.0, is no integer to the JSON library and is
// refused as a wrong type.
Result<std::optional<std::uint32_t>> read_opt_u32(const Json& value) {
    if (value.is_null()) return std::optional<std::uint32_t>();
    if (value.is_number_unsigned() || value.is_number_integer()) {
        // Signed and unsigned values are stored differently, so each is compared in its own type
        // before narrowing. Thus -1 and 4294967296 are both refused instead of wrapping to
        // 4294967295 and 0.
        const bool fits = value.is_number_unsigned() ? value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                                                     : value.get<std::int64_t>() >= 0 &&
                                                           value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
        if (!fits) return Error(ErrorKind::invalid_data, "invalid value: integer `" + value.dump() + "`, expected u32");
        return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
    }
    return tool_args::invalid_type(value, "u32");
}

// Null and an empty string both come back as "", so a finding cannot tell them apart afterwards.
Result<std::string> read_opt_string(const Json& value) {
    if (value.is_null()) return std::string();
    if (!value.is_string()) return tool_args::invalid_type(value, "a string");
    return value.get<std::string>();
}

// The float's shortest decimal form, written out without an exponent ("inf" and "NaN" as words).
std::string shortest_text(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same float, so
    // 1.5 gives "1.5". It adds no terminating zero, hence the string is built from the two
    // pointers below.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return std::to_string(value);
    return std::string(buffer, end);
}

// Used for the success text, where the confidence has already been checked: 0.857 shows as "0.86",
// and the longest result is "1.00".
std::string two_decimals(float value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
    return buffer;
}

// Changes a to z alone and leaves other bytes as they are, so the result does not depend on the
// locale and UTF-8 text stays intact.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

Json string_property(std::string_view description) {
    return Json{{"type", "string"}, {"description", description}};
}

}  // namespace report_finding_detail

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// output. A field added to Finding needs its own line here.
nlohmann::ordered_json to_json(const Finding& finding) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["title"] = finding.title;
    out["body"] = finding.body;
    out["priority"] = finding.priority;
    // Assigned directly, the float would widen to double, and 0.9 would be written as
    // 0.8999999761581421.
    out["confidence"] = json::float32(finding.confidence);
    out["file_path"] = finding.file_path;
    out["line_start"] = finding.line_start;
    out["line_end"] = finding.line_end;
    out["suggestion"] = finding.suggestion;
    out["suggested_code"] = finding.suggested_code;
    return out;
}

namespace report_finding {

FindingsList new_findings() { return std::make_shared<Guarded<std::vector<Finding>>>("findings poisoned"); }

// The temporary guard lives until the end of the return expression, so the copy is complete before
// the guard is released. The list pointer must not be null.
std::vector<Finding> findings_snapshot(const FindingsList& list) { return *list->lock(); }

// Reading and emptying happen under one guard. A finding reported at the same moment is therefore
// either in the returned vector or left in the list for the next call, never lost between the two
// steps.
std::vector<Finding> take_findings(const FindingsList& list) { return std::exchange(*list->lock(), {}); }

}  // namespace report_finding

std::string ReportFindingTool::description() const { return std::string(report_finding_detail::kDescription); }

nlohmann::ordered_json ReportFindingTool::input_schema() const {
    using report_finding_detail::string_property;
    using Json = nlohmann::ordered_json;
    Json priority = string_property("P0 (most severe) … P3");
    // The schema offers the exact upper-case forms, while run() also takes " p1 " because it trims
    // and upper-cases before comparing.
    priority["enum"] = Json::array({"P0", "P1", "P2", "P3"});
    Json properties = Json::object();
    properties["title"] = string_property("Prefixed imperative title, e.g. \"fix: unchecked unwrap on None\"");
    properties["body"] = string_property("Problem explanation: why it is a problem and the likely consequence");
    properties["priority"] = std::move(priority);
    properties["confidence"] = Json{{"type", "number"}, {"minimum", 0}, {"maximum", 1}, {"description", "Confidence 0.0–1.0"}};
    properties["file_path"] = string_property("File the finding is in");
    properties["line_start"] = Json{{"type", "integer"}, {"description", "Start line (1-based)"}};
    properties["line_end"] = Json{{"type", "integer"}, {"description", "End line (1-based); defaults to line_start"}};
    properties["suggestion"] = string_property("Actionable fix direction (how to fix it)");
    properties["suggested_code"] = string_property(
        "Drop-in replacement code for line_start..line_end, pure code without Markdown fence; only when the fix is "
        "small and exact, else omit");
    // The two members left out of the required list are line_end, which falls back to line_start,
    // and suggested_code, which falls back to an empty string.
    return Json{{"type", "object"},
                {"properties", std::move(properties)},
                {"required", Json::array({"title", "body", "priority", "confidence", "file_path", "line_start",
                                          "suggestion"})}};
}

boost::asio::awaitable<kernel::ToolResult> ReportFindingTool::execute(std::string arguments,
                                                                      const kernel::ToolContext&) {
    // There is no suspension point before run() finishes. The view it receives points into the
    // by-value parameter, which the coroutine frame keeps alive.
    co_return run(arguments);
}

// Const although it adds to the list, because the constness covers the shared pointer and not the
// vector behind it.
kernel::ToolResult ReportFindingTool::run(std::string_view arguments) const {
    namespace detail = report_finding_detail;
    Finding finding;
    // The lambda gives QV_TRY a function to return from, so the first bad member ends the parsing
    // alone and its error is turned into one refusal below. A half-filled finding is then dropped.
    auto parsed = [&]() -> Result<void> {
        const detail::Json value = QV_TRY(tool_args::parse(arguments));
        const tool_args::RecordReader r = QV_TRY(tool_args::RecordReader::open(
            value, "Args",
            {"title", "body", "priority", "confidence", "file_path", "line_start", "line_end", "suggestion",
             "suggested_code"},
            6));
        finding.title = QV_TRY(r.string("title"));
        finding.body = QV_TRY(r.string("body"));
        finding.priority = QV_TRY(r.string("priority"));
        finding.confidence = QV_TRY(detail::read_f32(r.get("confidence")));
        finding.file_path = QV_TRY(r.string("file_path"));
        const std::optional<std::uint32_t> start = QV_TRY(detail::read_opt_u32(r.get("line_start")));
        // The reader lets null through for line_end's sake, so a null line_start has to be refused
        // here.
        if (!start) return tool_args::invalid_type(r.get("line_start"), "u32");
        finding.line_start = *start;
        const std::optional<std::uint32_t> end = QV_TRY(detail::read_opt_u32(r.get("line_end")));
        // Keeps line_end from falling below line_start: with a start of 10, an end of 7 becomes
        // 10, an end of 12 stays 12, and a null end becomes 10.
        finding.line_end = end ? std::max(*end, *start) : *start;
        finding.suggestion = QV_TRY(detail::read_opt_string(r.get("suggestion")));
        finding.suggested_code = QV_TRY(detail::read_opt_string(r.get("suggested_code")));
        return ok();
    }();
    if (!parsed) return detail::refusal("invalid arguments: " + parsed.error().message() + ".");

    if (text::is_blank(finding.title) || text::is_blank(finding.body))
        return detail::refusal("`title` and `body` must be non-empty.");
    if (text::is_blank(finding.file_path)) return detail::refusal("`file_path` must be non-empty.");
    // The cleaned copy is used for the comparison, while the refusal quotes the priority as it was
    // given.
    const std::string priority = detail::upper_ascii(text::trim(finding.priority));
    if (priority != "P0" && priority != "P1" && priority != "P2" && priority != "P3")
        return detail::refusal("`priority` must be one of P0|P1|P2|P3 (got " +
                               json::dump_compact(nlohmann::ordered_json(finding.priority)) + ").");
    // The finite test also catches the infinity that read_f32 returns for huge numbers. Both
    // bounds are allowed, so 0 and 1 pass while 1.5 is refused with "got 1.5".
    if (!std::isfinite(finding.confidence) || finding.confidence < 0.0F || finding.confidence > 1.0F)
        return detail::refusal("`confidence` must be in 0.0..=1.0 (got " + detail::shortest_text(finding.confidence) +
                               ").");
    // From here on the record holds the normalised form, so readers of the list can compare it
    // with "P0" to "P3" directly.
    finding.priority = priority;

    // A single line gives "a.cpp:10", a range gives "a.cpp:10-12".
    const std::string location = finding.file_path + ":" + std::to_string(finding.line_start) +
                                 (finding.line_end == finding.line_start ? "" : "-" + std::to_string(finding.line_end));
    // Must be built before the finding is moved into the list, since the title is read here.
    std::string text = "Recorded " + priority + " finding (" + detail::two_decimals(finding.confidence) +
                       " confidence) at " + location + " — " + finding.title + " (";
    std::size_t total = 0;
    {
        // The size is read under the same guard as the append, so the total includes this finding
        // and no parallel call can slip in between. The count starts again at 1 after
        // take_findings has emptied the list.
        auto findings = list_->lock();
        findings->push_back(std::move(finding));
        total = findings->size();
    }
    text += std::to_string(total) + " total).";
    return kernel::ToolResult{{}, std::move(text), {}, false};
}

}  // namespace quorvel::capabilities::tools
