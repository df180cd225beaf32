// Regular-file reads: bytes as stored, bounded reads, and refusals for what is not a regular file.
#include "base/read_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "temp_dir.hpp"

namespace quorvel {
namespace {

using testing_support::TempDir;

TEST(ReadRegularFile, BytesAsStored) {
    TempDir dir;
    const std::string bytes = std::string("a\0b\r\n", 5) + std::string(200000, 'x');
    testing_support::write_plain(dir / "f", bytes);
    auto read = read_regular_file(dir / "f");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, bytes);
    // A bound keeps the start of the file, across the reader's buffer size too.
    for (std::size_t bound : {std::size_t{0}, std::size_t{3}, std::size_t{65537}, bytes.size(), bytes.size() + 1}) {
        auto start = read_regular_file(dir / "f", bound);
        ASSERT_TRUE(start) << bound;
        EXPECT_EQ(*start, bytes.substr(0, bound)) << bound;
    }
    testing_support::write_plain(dir / "empty", "");
    EXPECT_EQ(read_regular_file(dir / "empty").value(), "");
}

TEST(ReadRegularFile, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
    TempDir dir;
    // Opening a FIFO that no one writes to would wait forever; it must be refused at once.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "sub");
    struct Case {
        std::string name;
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"missing", ErrorKind::not_found, (dir / "missing").string() + ": No such file or directory"},
        {"sub", ErrorKind::other, (dir / "sub").string() + ": Is a directory"},
        {"fifo", ErrorKind::invalid_data, (dir / "fifo").string() + ": not a regular file"},
    };
    for (const Case& c : cases) {
        auto read = read_regular_file(dir / c.name);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().kind(), c.kind) << c.name;
        EXPECT_EQ(read.error().to_string(), c.text);
    }
}

}  // namespace
}  // namespace quorvel
