// After every test of this binary has run, no process any of them started is still alive.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "support/process_probe.hpp"

namespace quorvel::capabilities::shell {
namespace {

// This process is the child subreaper of everything its process trees start, so a process left
// behind by any test ends up as its child.
class NoStrayProcessCheck : public ::testing::Environment {
public:
    void TearDown() override {
        const auto strays = testing::pgrep_args({"-P", std::to_string(::getpid())});
        EXPECT_TRUE(strays.empty()) << strays.size() << " process(es) left running by the tests, the first "
                                    << (strays.empty() ? 0 : strays.front());
    }
};

[[maybe_unused]] ::testing::Environment* const no_stray_process_check =
    ::testing::AddGlobalTestEnvironment(new NoStrayProcessCheck);

}  // namespace
}  // namespace quorvel::capabilities::shell
