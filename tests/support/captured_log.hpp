// Test helper: captures the log records of one target prefix in a temporary file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/log_filter.hpp"

namespace quorvel::testing {

// Captures the debug records of the targets under `target` in a temporary file named after
// `file_prefix` and the process.
class CapturedLog {
public:
    // `others`: the level of every other target (off: only `target` is captured).
    CapturedLog(const std::string& target, const std::string& file_prefix, log::Level others = log::Level::off) {
        path_ = std::filesystem::temp_directory_path() / (file_prefix + std::to_string(::getpid()));
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        log::install(log::Filter(others, {{target, log::Level::debug}}), fd);
    }
    ~CapturedLog() {
        log::shutdown();
        std::filesystem::remove(path_);
    }
    // The records' text after the time stamp.
    std::vector<std::string> lines() {
        log::shutdown();
        std::vector<std::string> out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }
    // The whole records that contain `message`.
    std::vector<std::string> lines_with(std::string_view message) {
        log::shutdown();
        std::vector<std::string> out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);)
            if (line.find(message) != std::string::npos) out.push_back(line);
        return out;
    }

private:
    std::filesystem::path path_;
};

}  // namespace quorvel::testing
