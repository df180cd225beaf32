// Defaults that are lists, and the written form of project rule proposals.
#include "plexus/row_records.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::plexus {

std::vector<std::string> default_subagent_tools() {
    return {"read_file", "list_directory", "grep", "glob", "list_symbols", "read_symbol", "web_search", "web_fetch"};
}

nlohmann::ordered_json to_json(const ProjectRuleProposal& proposal) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["rule"] = proposal.rule;
    out["file"] = proposal.file;
    return out;
}

}  // namespace quorvel::plexus
