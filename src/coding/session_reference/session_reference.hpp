// Reading sessions that the person's message referenced: the bounded excerpt block put in front
// of the model, and the paged queries of the session_reference tool. Both only read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "capabilities/session/reference.hpp"

namespace quorvel::coding::session_reference {

using capabilities::session::reference::SessionReference;

struct ReferenceQuery {
    std::string source;
    std::string query;
    bool historical = false;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> captured_through_seq;
};

// "{bucket}/{id}"
std::string source_label(const SessionReference& reference);

// The excerpt block of one message's references under its untrusted-data preamble; empty for no
// references. The first reference that fails fails the whole block with its text.
Result<std::string> build_excerpts(const std::filesystem::path& sessions_base,
                                                      const std::vector<SessionReference>& references,
                                                      Clock& clock = system_clock());

// One page of a granted reference as a JSON document; a refusal is an error whose message is its text.
Result<std::string> run_query(const std::filesystem::path& sessions_base,
                                                 const std::vector<SessionReference>& granted,
                                                 const ReferenceQuery& query, Clock& clock = system_clock());

}  // namespace quorvel::coding::session_reference
