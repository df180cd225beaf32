// Team progress: the events a delegated agent's turn is reported as, and the sink that draws them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::coding::team {

// A member's role as the team panel indexes it: the fourteen role names in their order; any
// other text, or none, is 2 ("explorer").
std::uint8_t role_index(std::string_view role);

// Payload variants in the order the panel knows them.
struct RunOpened {  // 0
    std::uint8_t value = 1;
    bool operator==(const RunOpened&) const = default;
};
struct RunIntroduced {  // 1 and 2 carry the same fields
    std::string display_name;
    std::string detail;
    std::string request_line;  // the first line of the member's request
    std::uint8_t role = 2;
    bool operator==(const RunIntroduced&) const = default;
};
struct RunAssigned : RunIntroduced {
    bool operator==(const RunAssigned&) const = default;
};
struct RunToolStarted {  // 3
    std::string display_name;
    std::string tool;
    std::uint64_t tokens = 0;
    std::uint64_t tool_count = 0;  // this tool included
    bool operator==(const RunToolStarted&) const = default;
};
struct RunFinished {  // 4
    std::string display_name;
    std::string stop_reason;
    std::string result;
    std::uint64_t tokens = 0;
    bool success = false;
    bool operator==(const RunFinished&) const = default;
};
struct RunClosed {  // 5
    std::uint8_t value = 1;
    std::uint8_t succeeded = 0;
    std::uint8_t failed = 0;
    bool operator==(const RunClosed&) const = default;
};

using TeamProgressPayload =
    std::variant<RunOpened, RunIntroduced, RunAssigned, RunToolStarted, RunFinished, RunClosed>;

// Where the runtime takes the events; called with the run map locked, so one run's events arrive
// in order and numbered from 1 without gaps.
class TeamProgressSink {
public:
    virtual ~TeamProgressSink() = default;
    virtual void progress(const std::string& run_id, const TeamProgressPayload& payload, std::uint64_t sequence) = 0;
};

}  // namespace quorvel::coding::team
