// `busybox APPLET ...` runs the applet as the plain command would: the gate reads its targets.
#include <gtest/gtest.h>

#include "capabilities/shell/workspace_gate.hpp"

namespace quorvel::capabilities::shell::bash_workspace_gate {
namespace {

// Each command goes through analyze and the three result fields are compared one by one, so a
// failure shows which part was misread.
TEST(Rev38BusyboxApplet, AppletsAreReadLikeThePlainCommands) {
    struct Case {
        std::string command;
        Analysis expected;
    };
    // Expected values are kind, targets and recursive, in that order; `{}` expects a default
    // Analysis, as for `busybox ls /var`. The cp row lists /opt/b.txt alone, since the source
    // a.txt is not a write target.
    const std::vector<Case> cases = {
        {"busybox rm -rf /var/data", {Analysis::Kind::Targets, {"/var/data"}, true}},
        {"/bin/busybox cp a.txt /opt/b.txt", {Analysis::Kind::Targets, {"/opt/b.txt"}, false}},
        {"busybox sh -c 'rm /srv/x'", {Analysis::Kind::Targets, {"/srv/x"}, false}},
        {"busybox ls /var", {}},
        {"busybox --list", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Analysis got = analyze(c.command);
        EXPECT_EQ(got.kind, c.expected.kind);
        EXPECT_EQ(got.targets, c.expected.targets);
        EXPECT_EQ(got.recursive, c.expected.recursive);
    }
}

}  // namespace
}  // namespace quorvel::capabilities::shell::bash_workspace_gate
