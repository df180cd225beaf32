// The `tool-session-reference` row: the session_reference tool, bounded read-only queries into
// sessions the person referenced in the running turn's message.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "coding/session_reference/session_reference.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::session_reference {

// The blocking query the tool runs; tests put a slow one in its place.
using QueryRunner = std::function<Result<std::string>(const std::filesystem::path& sessions_base,
                                                      const std::vector<SessionReference>& granted,
                                                      const ReferenceQuery& query)>;

struct SessionReferenceToolOptions {
    std::chrono::milliseconds time_limit{5000};
    QueryRunner runner;  // empty: run_query
};

std::shared_ptr<plexus::Plugin> session_reference_row(SessionReferenceToolOptions options = {});

}  // namespace quorvel::coding::session_reference
