// Self-update work-file names and the rename-slot test.
#include "config/update_files.hpp"

#include <gtest/gtest.h>

namespace quorvel::config {
namespace {

// A slot name is the rolling name alone, or that name followed by a hyphen and one or more ASCII
// digits. So -0 and -12 pass, while a bare hyphen, -1a, a second hyphen and a full-width digit
// fail. Letter case counts, and the leading dot is required.
TEST(UpdateFiles, NamesAndSlots) {
    EXPECT_EQ(update_probe_name(), ".quorvel.writable-probe");
    EXPECT_EQ(update_download_name(), ".quorvel.download");
    EXPECT_EQ(update_rolling_name(), ".quorvel.rolling");
    const std::pair<std::string_view, bool> cases[] = {
        {".quorvel.rolling", true},       {".quorvel.rolling-12", true},    {".quorvel.rolling-0", true},
        {".quorvel.rolling-", false},     {".quorvel.rolling-1a", false},   {".quorvel.rolling.bak", false},
        {".quorvel.rolling--1", false},   {".QUORVEL.rolling", false},      {".quorvel.download", false},
        {".quorvel.writable-probe", false}, {"quorvel.rolling-1", false},   {".quorvel.rolling-１", false},
    };
    for (auto [name, slot] : cases) EXPECT_EQ(is_update_rolling_name(name), slot) << name;
}

}  // namespace
}  // namespace quorvel::config
