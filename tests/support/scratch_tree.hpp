// A fresh folder under the build tree, outside every temporary folder, so tests of the
// workspace gates can lay out a workspace and a folder beside it that counts as outside.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel::testing {

class ScratchTree {
public:
    ScratchTree() {
        const std::filesystem::path parent = std::filesystem::path(QUORVEL_BUILD_DIR) / "scratch";
        std::filesystem::create_directories(parent);
        std::string pattern = (parent / "gate-XXXXXX").string();
        path_ = std::filesystem::canonical(::mkdtemp(pattern.data()));
    }
    ~ScratchTree() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchTree(const ScratchTree&) = delete;
    ScratchTree& operator=(const ScratchTree&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

    std::filesystem::path file(const std::string& rel, const std::string& contents = "") const {
        const std::filesystem::path at = path_ / rel;
        std::filesystem::create_directories(at.parent_path());
        std::ofstream(at, std::ios::binary | std::ios::trunc) << contents;
        return at;
    }
    std::filesystem::path dir(const std::string& rel) const {
        std::filesystem::create_directories(path_ / rel);
        return path_ / rel;
    }
    std::filesystem::path link(const std::string& rel, const std::filesystem::path& target) const {
        std::filesystem::create_directories((path_ / rel).parent_path());
        std::filesystem::create_symlink(target, path_ / rel);
        return path_ / rel;
    }

private:
    std::filesystem::path path_;
};

}  // namespace quorvel::testing
