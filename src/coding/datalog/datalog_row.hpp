// The `datalog` row: every turn's requests, responses and tool results in three files.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "coding/datalog/datalog_writer.hpp"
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
    // The clock the turn-end flush waits on; none: the system clock.
    const Clock* clock = nullptr;
    // How the writer thread writes; tests put a full or a hung disk here.
    WriterOptions writer;
};

std::shared_ptr<plexus::Plugin> datalog_row(DatalogHost host = {});

}  // namespace quorvel::coding::datalog
