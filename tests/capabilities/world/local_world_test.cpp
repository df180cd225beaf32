// The local world: relative paths from its root, symbolic links followed, missing paths reported.
#include "capabilities/world/local_world.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "base/async/runtime.hpp"

namespace quorvel::capabilities::world {
namespace {

namespace fs = std::filesystem;

class LocalWorldTest : public ::testing::Test {
protected:
    fs::path dir;
    async::Runtime runtime;

    void SetUp() override {
        dir = fs::temp_directory_path() / ("qv-world-" + std::to_string(::getpid()));
        fs::create_directories(dir / "sub");
        std::ofstream(dir / "sub" / "file.txt") << "x";
        fs::create_symlink(dir / "sub" / "file.txt", dir / "link");
        dir = fs::canonical(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    Result<fs::path> resolve(const World& world, fs::path path) {
        return runtime.block_on(world.canonicalize(std::move(path)));
    }
};

TEST_F(LocalWorldTest, ResolvesToCanonicalPaths) {
    LocalWorld world(dir);
    EXPECT_EQ(world.root(), dir);
    struct Case {
        fs::path input;
        fs::path expected;
    };
    const Case cases[] = {
        {"sub/file.txt", dir / "sub" / "file.txt"},
        {"sub/../sub/./file.txt", dir / "sub" / "file.txt"},
        {"link", dir / "sub" / "file.txt"},
        {dir / "sub", dir / "sub"},
        {".", dir},
    };
    for (const Case& c : cases) {
        auto resolved = resolve(world, c.input);
        ASSERT_TRUE(resolved) << c.input << ": " << resolved.error().to_string();
        EXPECT_EQ(*resolved, c.expected) << c.input;
    }
}

TEST_F(LocalWorldTest, MissingPathsAreNotFound) {
    LocalWorld world(dir);
    for (fs::path missing : {fs::path("absent"), fs::path("sub/file.txt/inside"), dir / "nope"}) {
        auto resolved = resolve(world, missing);
        ASSERT_FALSE(resolved) << missing;
        EXPECT_EQ(resolved.error().kind(), ErrorKind::not_found) << missing;
    }
}

}  // namespace
}  // namespace quorvel::capabilities::world
