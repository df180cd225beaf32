// Test helper: scratch folders, fake programs and small git repositories built with the git CLI.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quorvel::testing {

// A fresh canonical temporary folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-git-XXXXXX").string();
        path_ = std::filesystem::canonical(::mkdtemp(pattern.data()));
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& at, const std::string& contents) {
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary | std::ios::trunc) << contents;
}

// An executable shell script at `at`.
inline void write_script(const std::filesystem::path& at, const std::string& body) {
    write_text(at, "#!/bin/sh\n" + body + "\n");
    ::chmod(at.c_str(), 0755);
}

// Runs `script` with bash in `dir`, output discarded; the test fails when it fails.
inline void run_in(const std::filesystem::path& dir, const std::string& script) {
    const std::string command = "cd '" + dir.string() + "' && { " + script + " ; } >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << script;
}

// A repository on branch `main` with one commit "first commit" holding README.
inline void init_git_repo(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    run_in(dir,
           "git init -q -b main && git config user.email dev@example.com && git config user.name Dev && "
           "echo hello > README && git add README && git commit -q -m 'first commit'");
}

}  // namespace quorvel::testing
