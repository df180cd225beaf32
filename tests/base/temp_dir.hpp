// A fresh temporary folder per test, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quorvel::testing_support {

// Creates a uniquely named folder when constructed and deletes it with its contents when
// destroyed; the free functions read and write whole files byte for byte.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-base-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so it needs a writable string.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_plain(const std::filesystem::path& path, const std::string& contents) {
    // The temporary stream closes at the end of the statement, so the contents can be read back on
    // return.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

}  // namespace quorvel::testing_support
