// Table helpers of the section reader tests: texts that must be refused with a given error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_support.hpp"

namespace quorvel::config {

struct Refused {
    std::string text;
    std::string message;
    std::vector<std::string> keys;
};

inline void expect_refused(const std::vector<Refused>& cases) {
    for (const auto& c : cases) {
        auto e = read_err(c.text);
        EXPECT_EQ(e.message, c.message) << c.text;
        EXPECT_EQ(e.keys, c.keys) << c.text;
    }
}

// A lenient load's failure text, which carries the reader's message.
inline void expect_lenient_refused(const std::string& text, const std::string& message) {
    std::string shown = parse_config_text_for_test(text);
    EXPECT_NE(shown.find(message), std::string::npos) << text << "\n" << shown;
}

}  // namespace quorvel::config
