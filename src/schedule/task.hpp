// Scheduled-task records: the task, its schedule and the one-shot follow-up options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quorvel::schedule {

struct Manual {
    bool operator==(const Manual&) const = default;
};
struct Daily {
    std::string time;
    bool operator==(const Daily&) const = default;
};
struct Weekly {
    std::uint8_t weekday = 0;  // 1 Monday .. 7 Sunday once validated
    std::string time;
    bool operator==(const Weekly&) const = default;
};
struct Hourly {
    bool operator==(const Hourly&) const = default;
};
struct Interval {
    std::uint32_t every_minutes = 0;
    bool operator==(const Interval&) const = default;
};
struct Cron {
    std::string expr;
    bool operator==(const Cron&) const = default;
};

// Alternatives in index order 0..5; the index is the variant's number in the JSON form.
using Schedule = std::variant<Manual, Daily, Weekly, Hourly, Interval, Cron>;

struct FollowUpTask {
    std::string source_session;
    std::uint64_t source_turn = 0;
    std::string model;
    std::optional<std::string> context;
    bool operator==(const FollowUpTask&) const = default;
};

struct ScheduleTask {
    std::string id;
    std::string title;
    std::string prompt;
    std::string cwd;
    Schedule schedule;
    std::optional<FollowUpTask> follow_up;
    std::string permission_mode = "plan";
    std::string notify = "important";
    bool enabled = true;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> last_run_at;
    std::optional<std::string> last_status;
    bool operator==(const ScheduleTask&) const = default;
};

}  // namespace quorvel::schedule
