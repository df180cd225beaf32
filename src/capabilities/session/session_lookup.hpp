// Finding and listing sessions for people and front ends: a session from a typed query, the
// list_sessions line, and two helpers of interrupted-turn recovery.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capabilities/session/catalog.hpp"
#include "capabilities/session/meta.hpp"
#include "capabilities/tools/sanitize_label.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::size_t kSessionQueryMaxBytes = 128;

// The entry whose id is the query, else the one whose id begins with it; none when nothing
// matches. A bad query is an invalid-id error; several prefix matches an ambiguous-id error.
Result<std::optional<CatalogEntry>> resolve_session_query(const std::vector<CatalogEntry>& entries,
                                                          std::string_view query);

// "  • title  ·  date  ·  N turns  ·  id X" for at most `limit` entries whose lower-cased title
// contains `query` (compared as given).
std::vector<std::string> session_list_line(const std::vector<SessionMeta>& entries,
                                           const std::optional<std::string>& query, std::uint64_t limit);

// A tool or reply text as one line of a recovery note: no control characters, 80 characters.
inline std::string summary_text(std::string_view text) { return tools::sanitize_label(text); }

// For each call not answered, in call order, its tool name ("tool" when unknown).
template <typename CallKey>
std::vector<std::string> pending_tool_names(const std::vector<CallKey>& calls, const std::set<CallKey>& answered,
                                            const std::map<CallKey, std::string>& names) {
    std::vector<std::string> out;
    for (const CallKey& call : calls) {
        if (answered.count(call)) continue;
        auto name = names.find(call);
        out.push_back(name == names.end() ? "tool" : name->second);
    }
    return out;
}

}  // namespace quorvel::capabilities::session
