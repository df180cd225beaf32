// The `datalog` row: every turn's requests, responses and tool results in three files.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plexus/plugin.hpp"

namespace quorvel::coding::datalog {

struct DatalogRow {
    std::optional<std::string> dir;
    std::optional<std::string> working_dir;
    std::optional<std::string> model;

    static constexpr std::string_view kName = "DatalogRow";
    template <class F>
    static void fields(F& f) {
        f("dir", &DatalogRow::dir);
        f("working_dir", &DatalogRow::working_dir);
        f("model", &DatalogRow::model);
    }
};

// The host configuration patch that inserts the row.
using DatalogPatch = DatalogRow;

struct DatalogHost {
    // The user's home directory, for "~" in `dir`; none: the process's HOME.
    std::optional<std::filesystem::path> home;
    // Runs the bounded wait for a turn's flush answer off the agent loop. The runtime hands its
    // row-task runner here so the wait is tracked; none: the flush is asked for and not awaited.
    std::function<void(std::function<void()>)> run_detached;
};

std::shared_ptr<plexus::Plugin> datalog_row(DatalogHost host = {});

}  // namespace quorvel::coding::datalog
