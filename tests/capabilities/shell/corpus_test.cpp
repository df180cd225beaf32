// The repository's own shell scripts, split into command lines, through every classifier: none
// crashes, and real commands stay inside the walks' node and depth bounds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "capabilities/shell/bash_syntax.hpp"
#include "capabilities/shell/credentials.hpp"
#include "capabilities/shell/risk.hpp"
#include "capabilities/shell/sensitive_call.hpp"
#include "capabilities/shell/shell_commands.hpp"
#include "capabilities/shell/write_targets.hpp"
#include "capabilities/world/local_world.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::capabilities::shell {
namespace {

namespace fs = std::filesystem;

// Each script's logical lines (continuations joined, comments and blank lines left out), and
// each whole script as one command.
std::vector<std::string> corpus_commands() {
    // The script names below are joined to the source directory fixed at build time, so the result
    // does not depend on where the test is started.
    const fs::path root = QUORVEL_SOURCE_DIR;
    std::vector<std::string> commands;
    for (const char* rel : {"scripts/bootstrap", "scripts/build-time", ".ci/run", "bench/version_timing.sh",
                            "bench/cli_timing.sh"}) {
        std::ifstream in(root / rel);
        // A script that cannot be opened is skipped without a failure here; the minimum count in
        // the test catches a corpus that has become too small.
        if (!in) continue;
        std::stringstream whole;
        whole << in.rdbuf();
        // The whole script goes in first with its line feeds kept, which is how the test later
        // tells it from a single logical line.
        commands.push_back(whole.str());
        std::istringstream lines(whole.str());
        std::string line;
        std::string pending;
        while (std::getline(lines, line)) {
            // The backslash goes and nothing takes its place, as in Bash, so "ab\" followed by "c"
            // becomes "abc". The text waits in pending until a line without a trailing backslash
            // completes it.
            if (!line.empty() && line.back() == '\\') {
                pending += line.substr(0, line.size() - 1);
                continue;
            }
            pending += line;
            // The blank and comment checks look at the joined text. Leading spaces and tabs are
            // cut, so an indented line from a block enters the corpus as a command of its own.
            const auto first = pending.find_first_not_of(" \t");
            if (first != std::string::npos && pending[first] != '#') commands.push_back(pending.substr(first));
            pending.clear();
        }
    }
    return commands;
}

struct TreeShape {
    std::size_t nodes = 0;
    std::size_t depth = 0;
};

// Walks the named nodes with its own stack instead of recursion, so a deeply nested script cannot
// exhaust the call stack. The root has depth 1: a root with one child that has two children gives
// 4 nodes and depth 3.
TreeShape shape_of(const bash_syntax::SyntaxTree& tree) {
    TreeShape shape;
    std::vector<std::pair<TSNode, std::size_t>> stack{{tree.root(), 1}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        ++shape.nodes;
        shape.depth = std::max(shape.depth, depth);
        for (uint32_t i = 0; i < ts_node_named_child_count(node); ++i)
            stack.emplace_back(ts_node_named_child(node, i), depth + 1);
    }
    return shape;
}

TEST(ShellCorpus, EveryClassifierReadsTheRepositoryScripts) {
    const std::vector<std::string> commands = corpus_commands();
    // Without this floor the loop could pass with hardly any input, since unreadable scripts are
    // skipped silently.
    ASSERT_GT(commands.size(), 40u);
    async::Runtime runtime;
    const auto world = world::LocalWorld::unfenced();
    config::ProductDirs dirs;
    // Points the policy at a made-up directory, so the result does not hang on the data of the
    // user running the test.
    dirs.user_data_dir = "/nonexistent/quorvel-data";
    const sensitive_path::SensitivePaths policy(dirs);

    std::size_t parsed = 0;
    for (const std::string& command : commands) {
        auto tree = bash_syntax::parse_bash(command);
        // A tree is required even for text with syntax errors, and the calls below dereference it.
        // Stopping here avoids using an empty result.
        ASSERT_TRUE(tree) << command;
        // Only error-free trees are counted and measured, but the classifiers below run on broken
        // ones as well, where a crash is likeliest.
        if (!tree->has_error()) {
            ++parsed;
            const TreeShape shape = shape_of(*tree);
            // Whole scripts are larger; single commands must stay well inside both walks' budgets.
            if (command.find('\n') == std::string::npos) {
                EXPECT_LE(shape.nodes, bash_syntax::kMaxBuildWalkNodes) << command;
                EXPECT_LE(shape.depth, static_cast<std::size_t>(bash_syntax::kMaxMaskingDepth)) << command;
            }
        }
        (void)bash_syntax::is_read_only_command(*tree);
        (void)bash_syntax::command_masks_exit_status(*tree);
        (void)permission_rules::parse_shell_commands(*tree);
        (void)permission_rules::cd_untrackable(*tree);
        (void)permission_rules::normalize_command(command);
        (void)bash_workspace_gate::write_targets(command);
        (void)bash_risk::risk_reason(command);
        (void)credential_bash_gate::exposes_credential_variable(command);
        (void)credential_bash_gate::runs_any_program(command, credential_bash_gate::kNetworkClients);
        (void)policy.is_sensitive(command);
        // Building the arguments through the JSON library escapes the quotes and line feeds of the
        // scripts. Its dump() throws on invalid UTF-8, so the scripts have to be valid UTF-8.
        const std::string arguments = nlohmann::json{{"command", command}}.dump();
        (void)runtime.block_on(sensitive_path::call_touches_sensitive_path(policy, arguments, QUORVEL_SOURCE_DIR, *world));
    }
    // Most logical lines are whole commands; only the openers and closers of blocks fail alone.
    EXPECT_GT(parsed * 2, commands.size());
}

}  // namespace
}  // namespace quorvel::capabilities::shell
