// The `output_tail_lines` property the shell tools offer when output artifacts can be saved.
#include "capabilities/tools/tail_lines_schema.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::capabilities::tools::output_artifact {

// Writes an integer property, limited to 1 through 2000, into a tool's JSON schema in place. A
// missing "properties" object is created by the subscript, an entry of the same name is replaced,
// and "required" is left alone, so the argument stays optional.
void add_tail_lines_property(nlohmann::ordered_json& schema) {
    nlohmann::ordered_json property;
    property["type"] = "integer";
    property["minimum"] = 1;
    property["maximum"] = 2000;
    property["description"] =
        "Optional final output lines to show (1–2000, also bounded to a 12KiB UTF-8 preview). Execution is "
        "unchanged; process status is retained separately. Omitted captured text is saved as an artifact when "
        "within storage limits. Use this instead of shell output filters.";
    schema["properties"]["output_tail_lines"] = std::move(property);
}

}  // namespace quorvel::capabilities::tools::output_artifact
