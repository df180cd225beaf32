// The external agent's process record: a new spec, and argument lists that replace each other.
#include <gtest/gtest.h>

#include "capabilities/subagent/process_spec.hpp"

namespace quorvel::capabilities::subagent {
namespace {

// Checks that ProcessSpec is a plain record built in steps: make sets the program and folder,
// with_args swaps the argument list, and the other fields are assigned directly. The cases look
// both at the value each step sets and at the fields it must leave alone.
TEST(ProcessSpec, ANewSpecHasNoArgumentsNoEnvironmentAndNoInputPipe) {
    const ProcessSpec spec = ProcessSpec::make("/usr/bin/agent", "/work/repo");
    EXPECT_EQ(spec.program, "/usr/bin/agent");
    EXPECT_EQ(spec.working_dir, "/work/repo");
    EXPECT_TRUE(spec.args.empty());
    EXPECT_TRUE(spec.env.empty());
    EXPECT_FALSE(spec.pipe_stdin);
}

TEST(ProcessSpec, ArgumentsAreReplacedWholeAndKeptExactly) {
    // An empty string, a blank inside a value and literal quotes would all change if the list were
    // joined, split or quoted on the way.
    const std::vector<std::string> exact{"--print", "", "two words", "--model=x", "\"quoted\""};
    struct Case {
        std::vector<std::vector<std::string>> calls;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {{{}}, {}},
        {{{"first", "list"}, {"second"}}, {"second"}},
        {{{"dropped"}, {}}, {}},
        {{exact}, exact},
    };
    for (const Case& c : cases) {
        ProcessSpec spec = ProcessSpec::make("agent", "/w");
        // The environment is filled before any with_args call, so the check below shows that
        // replacing arguments keeps it.
        spec.env.emplace_back("KEY", "value");
        // with_args is called on a moved spec and its result is assigned back. Two calls with
        // {first, list} and {second} leave just {second}.
        for (const auto& list : c.calls) spec = std::move(spec).with_args(list);
        EXPECT_EQ(spec.args, c.args);
        EXPECT_EQ(spec.program, "agent");
        EXPECT_EQ(spec.working_dir, "/w");
        EXPECT_EQ(spec.env, (std::vector<std::pair<std::string, std::string>>{{"KEY", "value"}}));
    }
    // The runners' order: new, the whole argument list, then the input pipe.
    ProcessSpec spec = ProcessSpec::make("agent", "/w").with_args({"-p"});
    spec.pipe_stdin = true;
    EXPECT_EQ(spec.args, std::vector<std::string>{"-p"});
    EXPECT_TRUE(spec.pipe_stdin);
}

}  // namespace
}  // namespace quorvel::capabilities::subagent
