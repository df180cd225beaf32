// The child process an external command-line agent runs as: its program, arguments, working
// folder, environment additions and whether its standard input is a pipe.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorvel::capabilities::subagent {

struct ProcessSpec {
    std::string program;
    std::vector<std::string> args;
    std::string working_dir;
    // Set over the inherited environment, in order.
    std::vector<std::pair<std::string, std::string>> env;
    // False: the child reads an empty standard input.
    bool pipe_stdin = false;

    // The program and working folder; no arguments, no environment additions, no input pipe.
    static ProcessSpec make(std::string program, std::string working_dir) {
        ProcessSpec spec;
        spec.program = std::move(program);
        spec.working_dir = std::move(working_dir);
        return spec;
    }

    // The same spec with `args` replacing (not extending) its arguments.
    ProcessSpec with_args(std::vector<std::string> list) && {
        args = std::move(list);
        return std::move(*this);
    }
    ProcessSpec with_args(std::vector<std::string> list) const& {
        ProcessSpec copy = *this;
        copy.args = std::move(list);
        return copy;
    }

    bool operator==(const ProcessSpec&) const = default;
};

}  // namespace quorvel::capabilities::subagent
