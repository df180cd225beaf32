// The world rows: the filesystem world each `FsRow` reading builds (label and fences), mount
// failures, and the shell and opener seams filled with this machine's.
#include <gtest/gtest.h>

#include <filesystem>

#include "capabilities/shell/shell_seam.hpp"
#include "capabilities/world/fs_seam.hpp"
#include "capabilities/world/local_world.hpp"
#include "capabilities/world/opener.hpp"
#include "tool_rows_fixture.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using capabilities::world::LocalWorld;

// Puts `root` in for each {R}. The search resumes behind the inserted text, so a root that itself
// held {R} couldn't make the loop run forever.
std::string replace_root_marks(std::string text, const std::string& root) {
    for (auto at = text.find("{R}"); at != std::string::npos; at = text.find("{R}", at + root.size()))
        text.replace(at, 3, root);
    return text;
}

// Adds three sibling folders to the tool row fixture, so a fence at one doesn't contain the
// others. `fence` is the folder a row's `root` key names, while the member `root` is the plexus
// context the rows are mounted in and looked up from.
class WorldRows : public ToolRowsFixture {
protected:
    // root/ (the fence), outside/, extra/ (also writable or readable), each with a file.
    fs::path fence = dir / "root";
    fs::path outside = dir / "outside";
    fs::path extra = dir / "extra";

    void SetUp() override {
        ToolRowsFixture::SetUp();
        // f.txt gives the read checks a real file to resolve; the write checks use a name that
        // doesn't exist yet.
        for (const fs::path& d : {fence, outside, extra}) {
            fs::create_directories(d);
            testing_support::write_plain(d / "f.txt", "x");
        }
    }
    // Null when nothing has filled the seam, and also when its backend is not a LocalWorld.
    std::shared_ptr<LocalWorld> mounted_world() {
        auto world = plexus::service::lookup<plexus::seams::Fs>(root);
        if (!world) return nullptr;
        return std::dynamic_pointer_cast<LocalWorld>(world->backend());
    }
};

// Each row is mounted in an app of its own, then asked for its label and for five paths. With a
// root, writes_only and also_writable = extra, for instance, writes resolve in root and extra but
// not in outside, while reads resolve in outside and extra alike.
TEST_F(WorldRows, EachFsRowReadingGivesItsLabelAndFences) {
    struct Case {
        std::string name;
        bool readonly_row;
        std::string config;  // TOML; "{R}" is the fence root, "{X}" the extra folder
        // Chooses the helper: config_value for a bare array, which fills the keys by position,
        // config_of for key = value text.
        bool as_value;       // the configuration is the array itself
        std::string label;
        bool write_inside, write_outside, write_extra, read_outside, read_extra;
    };
    const std::vector<Case> cases{
        {"no configuration", false, "", false, "local, unfenced", true, true, true, true, true},
        {"read-only without a root", false, "read_only = true", false, "local (read-only), unfenced", false, false,
         false, true, true},
        {"writes_only and also_writable need a root", false, "writes_only = true\nalso_writable = [\"{X}\"]", false,
         "local, unfenced", true, true, true, true, true},
        {"fenced both ways", false, "root = \"{R}\"", false, "local at {R}", true, false, false, false, false},
        {"also_writable without writes_only is ignored", false, "root = \"{R}\"\nalso_writable = [\"{X}\"]", false,
         "local at {R}", true, false, false, false, false},
        {"writes fenced", false, "root = \"{R}\"\nwrites_only = true\nalso_writable = [\"{X}\"]", false,
         "local (writes fenced) at {R}", true, false, true, true, true},
        {"read-only wins over writes fenced", false, "root = \"{R}\"\nread_only = true\nwrites_only = true", false,
         "local (read-only) at {R}", false, false, false, false, false},
        {"also_readable opens a folder beside the fence", false, "root = \"{R}\"\nalso_readable = [\"{X}\", \"{R}/none\"]",
         false, "local at {R}", true, false, false, false, true},
        {"array in key order, trailing values defaulted", false, "[\"{R}\", false, true, [\"{X}\"]]", true,
         "local (writes fenced) at {R}", true, false, true, true, true},
        {"fs-readonly ignores read_only = false", true, "read_only = false\nwrites_only = true", false,
         "local (read-only), unfenced", false, false, false, true, true},
        {"fs-readonly fenced at its root", true, "root = \"{R}\"\nalso_readable = [\"{X}\"]", false,
         "local (read-only) at {R}", false, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Fs seam takes one provider, so a second case in the same app would be refused.
        // `root` has to be taken again from the new app, or the mount would go to the old one.
        plexus::App local_app = plexus::context::new_root_context({}, {});
        app = std::move(local_app);
        root = app.root_context();
        std::string text = replace_root_marks(c.config, fence.string());
        for (auto at = text.find("{X}"); at != std::string::npos; at = text.find("{X}", at))
            text.replace(at, 3, extra.string());
        // An empty text means a default RowConfig, not parsed TOML: the row is mounted as if it
        // had no configuration.
        plexus::RowConfig config = text.empty() ? plexus::RowConfig() : c.as_value ? config_value(text) : config_of(text);
        ASSERT_TRUE(mount(c.readonly_row ? tool_rows::fs_readonly_row() : tool_rows::fs_local_row(), config));
        auto world = mounted_world();
        ASSERT_NE(world, nullptr);
        EXPECT_EQ(world->describe(), replace_root_marks(c.label, fence.string()));
        // new.txt is in none of the folders: a write must resolve for a file still to be created,
        // and a refusal shows as a result without a value.
        EXPECT_EQ(world->resolve_for_write(fence / "new.txt").has_value(), c.write_inside);
        EXPECT_EQ(world->resolve_for_write(outside / "new.txt").has_value(), c.write_outside);
        EXPECT_EQ(world->resolve_for_write(extra / "new.txt").has_value(), c.write_extra);
        EXPECT_EQ(world->resolve_for_read(outside / "f.txt").has_value(), c.read_outside);
        EXPECT_EQ(world->resolve_for_read(extra / "f.txt").has_value(), c.read_extra);
    }
}

// Every case must fail and leave the seam empty, so the cases can share one app and the valid
// mount after them can still claim it.
TEST_F(WorldRows, BadConfigurationsAndSecondClaimsFailTheMount) {
    struct Case {
        std::string name;
        std::shared_ptr<plexus::Plugin> row;
        plexus::RowConfig config;
        std::string error;
    };
    const std::vector<Case> cases{
        {"a number", tool_rows::fs_local_row(), config_value("5"),
         "bad config: invalid type: integer `5`, expected struct FsRow"},
        {"a root that is not text", tool_rows::fs_readonly_row(), config_of("root = 1"),
         "bad config: invalid type: integer `1`, expected a string in `root`"},
        {"one value too many", tool_rows::fs_local_row(), config_value("[\"/r\", false, false, [], [], 1]"),
         "bad config: invalid length 6, expected fewer elements in array"},
        // The system would cut these at the NUL: a fence at "/" behind a label naming the project.
        {"a root with a NUL", tool_rows::fs_local_row(), config_of("root = \"/\\u0000" + fence.string() + "\""),
         "bad config: a path in `root` holds a NUL character"},
        {"a writable place with a NUL", tool_rows::fs_local_row(),
         config_of("root = \"" + fence.string() + "\"\nwrites_only = true\nalso_writable = [\"/\\u0000x\"]"),
         "bad config: a path in `also_writable` holds a NUL character"},
        {"a readable place with a NUL", tool_rows::fs_readonly_row(), config_of("also_readable = [\"/\\u0000x\"]"),
         "bad config: a path in `also_readable` holds a NUL character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mount_error(c.row, c.config), c.error);
        EXPECT_EQ(plexus::service::lookup<plexus::seams::Fs>(root), nullptr);
    }

    // Unknown keys are ignored.
    ASSERT_TRUE(mount(tool_rows::fs_local_row(), config_of("rooot = \"/x\"")));
    // The misspelt key is passed over without an error, so the row is mounted with no fence at
    // all.
    EXPECT_EQ(mounted_world()->describe(), "local, unfenced");
    EXPECT_EQ(mount_error(tool_rows::fs_readonly_row()),
              "service `fs` is already provided by `fs-local`; `fs-readonly` cannot claim it (unload the incumbent "
              "or isolate a realm)");
    EXPECT_EQ(mounted_world()->describe(), "local, unfenced");
}

TEST_F(WorldRows, ShellAndOpenerSeamsHoldThisMachinesAndAreWithdrawnWithTheirFiber) {
    auto bash_row = tool_rows::bash_local_row();
    // The shell row gets a fiber of its own so it can be torn down without the opener; its service
    // is still visible from `root`.
    const plexus::Context bash_fiber = fiber_for(*bash_row);
    ASSERT_TRUE(rt.block_on(bash_row->mount(bash_fiber, {})));
    auto shell = plexus::service::lookup<plexus::seams::ShellSeam>(root);
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->backend()->display_name(), "bash");
    // Even the same row can't claim the seam twice, so the message names `bash-local` on both
    // sides.
    EXPECT_EQ(mount_error(tool_rows::bash_local_row()),
              "service `shell` is already provided by `bash-local`; `bash-local` cannot claim it (unload the "
              "incumbent or isolate a realm)");

    ASSERT_TRUE(mount(tool_rows::opener_local_row()));
    auto opener = plexus::service::lookup<plexus::seams::OpenerSeam>(root);
    ASSERT_NE(opener, nullptr);
    EXPECT_TRUE(opener->describe().starts_with("this machine's desktop via `")) << opener->describe();

    plexus::fiber::tear_down(app.core->fibers, bash_fiber.fiber());
    // `shell` still holds the old service, so the lookup is empty because the seam was withdrawn,
    // not because the object is gone. The opener does not belong to that fiber and stays.
    EXPECT_EQ(plexus::service::lookup<plexus::seams::ShellSeam>(root), nullptr);
    EXPECT_NE(plexus::service::lookup<plexus::seams::OpenerSeam>(root), nullptr);
}

}  // namespace
}  // namespace quorvel::harness
