// The argument text of /memory, /remember and /forget turned into memory tool arguments.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "capabilities/memory/listing.hpp"

namespace quorvel::capabilities::memory {

struct MemoryCommand {
    std::string action;
    std::string arguments;  // the memory tool's arguments as compact JSON
    bool json = false;
    std::optional<std::string> scope;
    ListFilters filters;
};

struct NextToken {
    std::string token;
    std::string_view rest;
};

// Failures carry the message in the interface language.
Result<NextToken> next_token(std::string_view text);

// `default_action` is "list" for /memory, "remember" for /remember and "forget" for /forget.
Result<MemoryCommand> parse_memory_command(std::string_view default_action, std::string_view text);

}  // namespace quorvel::capabilities::memory
