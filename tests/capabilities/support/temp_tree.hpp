// A fresh canonical temporary directory per test with helpers to lay out files and links, and a
// runtime for the world's blocking operations.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/async/runtime.hpp"

namespace quorvel::testing {

// Gives each test its own directory, made in the constructor and deleted with all its contents in
// the destructor. The helpers take paths relative to that root, create missing parent folders
// first and return the full path, so a test can lay out a tree and use the results at once.
class TempTree {
public:
    TempTree() {
        // mkdtemp replaces the X characters in place, so it needs a writable string and not a
        // literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-files-XXXXXX").string();
        // The canonical form has no links left in it, so paths that the code under test resolves
        // compare equal to ones built from this root.
        path_ = std::filesystem::canonical(::mkdtemp(pattern.data()));
    }
    ~TempTree() {
        std::error_code ec;
        // A test may have taken rights away from the root. They are restored first, since
        // remove_all must list the folder and delete in it. The error code keeps the destructor
        // from throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

    // Writes `contents` at `rel`, creating its folders.
    std::filesystem::path file(const std::string& rel, const std::string& contents = "") const {
        const std::filesystem::path at = path_ / rel;
        std::filesystem::create_directories(at.parent_path());
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before the path is returned.
        std::ofstream(at, std::ios::binary | std::ios::trunc) << contents;
        return at;
    }
    std::filesystem::path dir(const std::string& rel) const {
        std::filesystem::create_directories(path_ / rel);
        return path_ / rel;
    }
    std::filesystem::path link(const std::string& rel, const std::filesystem::path& target) const {
        std::filesystem::create_directories((path_ / rel).parent_path());
        // The target is stored as given and need not exist, which allows dangling links. A
        // relative target counts from the link's own folder.
        std::filesystem::create_symlink(target, path_ / rel);
        return path_ / rel;
    }
    std::string read(const std::string& rel) const { return slurp(path_ / rel); }

    // Bytes are read unchanged. A file that cannot be opened reads as an empty string, not as an
    // error.
    static std::string slurp(const std::filesystem::path& at) {
        std::ifstream in(at, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path path_;
};

}  // namespace quorvel::testing
