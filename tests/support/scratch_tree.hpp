// A fresh folder under the build tree, outside every temporary folder, so tests of the
// workspace gates can lay out a workspace and a folder beside it that counts as outside.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::testing {

class ScratchTree {
public:
    ScratchTree() {
        std::string pattern = (scratch_parent() / "gate-XXXXXX").string();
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
    // The build tree, unless a checkout under /tmp puts it inside a temporary folder (which the gates
    // count as writable): then the home folder's cache, then /var/tmp.
    static std::filesystem::path scratch_parent() {
        namespace fs = std::filesystem;
        std::vector<fs::path> temp_roots;
        std::error_code ec;
        for (const fs::path& dir : {fs::temp_directory_path(ec), fs::path("/tmp")}) {
            if (dir.empty()) continue;
            const fs::path real = fs::weakly_canonical(dir, ec);
            if (!ec) temp_roots.push_back(real);
        }
        const auto inside_temp = [&](const fs::path& dir) {
            for (const fs::path& root : temp_roots) {
                const fs::path rel = dir.lexically_relative(root);
                if (!rel.empty() && *rel.begin() != "..") return true;
            }
            return false;
        };
        std::vector<fs::path> candidates{fs::path(QUORVEL_BUILD_DIR) / "scratch"};
        if (const char* home = std::getenv("HOME"); home && *home)
            candidates.push_back(fs::path(home) / ".cache" / "quorvel-test-scratch");
        candidates.push_back("/var/tmp/quorvel-test-scratch");
        for (const fs::path& candidate : candidates) {
            fs::create_directories(candidate, ec);
            const fs::path real = fs::weakly_canonical(candidate, ec);
            if (!ec && !inside_temp(real)) return real;
        }
        return candidates.front();
    }

    std::filesystem::path path_;
};

// Scope keys joined as the gates join them: sorted, with "+" between.
inline std::string sorted_keys(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    std::string joined;
    for (const std::string& key : keys) joined += (joined.empty() ? "" : "+") + key;
    return joined;
}

}  // namespace quorvel::testing
