// Helpers of the configuration tests: strict reads that must succeed or fail.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "config/load.hpp"
#include "config/read.hpp"

namespace quorvel::config {

inline Config read_ok(std::string_view text) {
    auto r = parse_config_strict(text);
    EXPECT_TRUE(r) << text << "\n" << (r ? "" : r.error().display());
    return r ? *r : Config{};
}

inline TomlReadError read_err(std::string_view text) {
    auto r = parse_config_strict(text);
    EXPECT_FALSE(r) << text;
    return r ? TomlReadError{} : r.error();
}

// The error text of a lenient load that must fail.
inline std::string parse_config_text_for_test(std::string_view text) {
    auto r = parse_config_text(text);
    EXPECT_FALSE(r) << text;
    return r ? std::string() : r.error().to_string();
}

}  // namespace quorvel::config
