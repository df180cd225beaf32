// PATH lookup: only absolute entries count, in order, and only executable regular files match.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "../base/temp_dir.hpp"
#include "platform/path_search.hpp"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// The first value splits into seven pieces: three empty ones, `bin`, `/usr/bin`, `./x` and `/opt/a
// b`. Empty pieces, which a shell takes as the current folder, are dropped, and `~` is not
// expanded.
TEST(PathSearch, KeepsOnlyAbsoluteEntriesInOrder) {
    const std::pair<const char*, std::vector<fs::path>> cases[] = {
        {":bin:/usr/bin::./x:/opt/a b:", {"/usr/bin", "/opt/a b"}},
        {"", {}},
        {"/only", {"/only"}},
        {".:..:~/bin", {}},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(absolute_path_entries(value), expected) << value;
}

TEST(PathSearch, FindsTheFirstExecutableFileAndSkipsRelativeEntries) {
    testing_support::TempDir dir;
    // `folder/tool` is itself a folder, which has execute bits but is no regular file;
    // `plain/tool` is a file without them. Both come before the match and must be passed over.
    for (const char* name : {"plain", "exec", "later", "folder/tool"}) fs::create_directories(dir / name);
    testing_support::write_plain(dir / "plain/tool", "x");
    for (const char* name : {"exec/tool", "later/tool"}) {
        testing_support::write_plain(dir / name, "#!/bin/sh\n");
        ::chmod((dir / name).c_str(), 0755);
    }
    // This path does lead to an executable `tool`, so being relative is the only reason to skip
    // it.
    const std::string relative = fs::relative(dir / "exec").string();
    const auto at = [&](const char* name) { return (dir / name).string(); };

    EXPECT_EQ(find_in_path("tool", at("plain") + ":" + at("folder") + ":" + at("exec") + ":" + at("later")),
              dir / "exec/tool");
    EXPECT_EQ(find_in_path("tool", relative + ":" + at("later")), dir / "later/tool");
    EXPECT_EQ(find_in_path("tool", relative), std::nullopt);
}

}  // namespace
}  // namespace quorvel::platform
