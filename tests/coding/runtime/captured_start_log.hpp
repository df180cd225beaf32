// Test helper: captures the records of the start-up trace target in a temporary file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/log_filter.hpp"

namespace quorvel::coding::testing {

class CapturedStartLog {
public:
    CapturedStartLog() {
        path_ = std::filesystem::temp_directory_path() / ("coding-start-log-" + std::to_string(::getpid()));
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        log::install(log::Filter(log::Level::off, {{"quorvel_coding", log::Level::debug}}), fd);
    }
    ~CapturedStartLog() {
        log::shutdown();
        std::filesystem::remove(path_);
    }
    // The records after their time stamp, once capturing has ended.
    std::vector<std::string> lines() {
        log::shutdown();
        std::vector<std::string> out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }

private:
    std::filesystem::path path_;
};

}  // namespace quorvel::coding::testing
