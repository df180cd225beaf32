// Runs a shell command line from a test and returns what it wrote to standard output.
#pragma once

#include <cstdio>
#include <string>

namespace quorvel::testing {

inline std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

}  // namespace quorvel::testing
