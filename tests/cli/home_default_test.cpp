// The QUORVEL_HOME default computed from an environment.
#include "cli/home_default.hpp"

#include <gtest/gtest.h>

namespace quorvel::cli {
namespace {

struct HomeCase {
    EnvSnapshot::Map env;
    std::optional<std::string> account_home;
    std::optional<std::string> expected;
};

TEST(QuorvelHomeDefault, KeepsASetValueAndDefaultsTheRest) {
    const std::vector<HomeCase> cases = {
        {{{"HOME", "/home/ann"}}, std::nullopt, "/home/ann/.quorvel"},
        {{{"HOME", "/home/ann/"}}, std::nullopt, "/home/ann/.quorvel"},
        {{{"HOME", "/home/ann"}, {"QUORVEL_HOME", ""}}, std::nullopt, "/home/ann/.quorvel"},
        // Any value that is not blank stays, whether or not the directory exists.
        {{{"HOME", "/home/ann"}, {"QUORVEL_HOME", "/no/such/dir"}}, std::nullopt, std::nullopt},
        // A blank value counts as unset.
        {{{"QUORVEL_HOME", " "}}, std::nullopt, std::nullopt},
        {{{"HOME", "/home/ann"}, {"QUORVEL_HOME", " \t"}}, std::nullopt, "/home/ann/.quorvel"},
        {{{"HOME", ""}}, "/var/lib/ann", "/var/lib/ann/.quorvel"},
        {{}, "/var/lib/ann", "/var/lib/ann/.quorvel"},
        {{{"HOME", "/home/ann"}}, "/var/lib/ann", "/home/ann/.quorvel"},
        // Without a profile folder the variable stays unset.
        {{}, std::nullopt, std::nullopt},
        {{{"QUORVEL_HOME", ""}}, "", std::nullopt},
    };
    for (const HomeCase& tc : cases) {
        EXPECT_EQ(quorvel_home_default(tc.env, tc.account_home), tc.expected)
            << ::testing::PrintToString(tc.env);
    }
}

}  // namespace
}  // namespace quorvel::cli
