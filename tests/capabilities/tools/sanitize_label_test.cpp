// Labels shown on one line: control characters removed, 80 characters kept.
#include "capabilities/tools/sanitize_label.hpp"

#include <gtest/gtest.h>

namespace quorvel::capabilities::tools {
namespace {

TEST(SanitizeLabel, DropsControlCharactersAndCutsAtEightyCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"read_file", "read_file"},
        {"a\nb\tc\x1b[31m\x7f", "abc[31m"},
        {"x\xc2\x85y\xc2\x9fz\xc2\xa0", "xyz\xc2\xa0"},  // C1 controls go, U+00A0 stays
        {std::string(100, 'A') + "\n" + std::string(99, 'B'), std::string(80, 'A')},
        {"\n\n" + std::string(80, 'x') + "y", std::string(80, 'x')},  // removed characters do not count
        {std::string(79, 'a') + "\xe4\xbd\xa0\xe5\xa5\xbd", std::string(79, 'a') + "\xe4\xbd\xa0"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_label(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvel::capabilities::tools
