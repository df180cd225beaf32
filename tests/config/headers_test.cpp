// Header name and value validation.
#include "config/headers.hpp"

#include <gtest/gtest.h>

namespace quorvel::config {
namespace {

// Accepted names come back lower-cased in check.lowered. The punctuation row packs many of the
// marks a name may hold together with both ends of the digit and letter ranges, and only its A and
// Z change. The last row extends a refused name by "-x", so the reserved check has to compare
// whole names, not prefixes.
TEST(HeaderName, AcceptTable) {
    struct Case { std::string_view name; std::string_view lowered; };
    const Case cases[] = {
        {"X-Custom-Id", "x-custom-id"},
        {"Authorization", "authorization"},
        {"Content-Type", "content-type"},
        {"!#$%&'*+-.^_`|~09azAZ", "!#$%&'*+-.^_`|~09azaz"},
        {"proxy-authorization-x", "proxy-authorization-x"},
    };
    for (const auto& c : cases) {
        auto check = validate_header_name(c.name);
        // A fatal check is needed here because the next line dereferences the optional.
        ASSERT_TRUE(check.lowered) << c.name;
        EXPECT_EQ(*check.lowered, c.lowered);
    }
}

// Two refusals are told apart by check.error: a name with a character outside the allowed set, and
// a well-formed name that is reserved. "Host" and "HOST" both count as reserved, so that match
// ignores case.
TEST(HeaderName, RefuseTable) {
    struct Case { std::string_view name; std::string_view error; };
    // The non-ASCII literal is split after \xa4 because a hex escape takes in every hex digit that
    // follows, and the "ce" would become part of it.
    const Case cases[] = {
        {"", kInvalidHeaderName},
        {"X Trace", kInvalidHeaderName},
        {"X:Trace", kInvalidHeaderName},
        {"X-Tr\xc3\xa4" "ce", kInvalidHeaderName},
        {"X-\"q\"", kInvalidHeaderName},
        {"X-(a)", kInvalidHeaderName},
        {"Host", kReservedHeaderName},
        {"HOST", kReservedHeaderName},
        {"content-length", kReservedHeaderName},
        {"Transfer-Encoding", kReservedHeaderName},
        {"Connection", kReservedHeaderName},
        {"Trailer", kReservedHeaderName},
        {"Upgrade", kReservedHeaderName},
        {"Proxy-Authorization", kReservedHeaderName},
        {"Proxy-Authenticate", kReservedHeaderName},
    };
    for (const auto& c : cases) {
        auto check = validate_header_name(c.name);
        EXPECT_FALSE(check.lowered) << c.name;
        EXPECT_EQ(check.error, c.error) << c.name;
    }
}

TEST(HeaderValue, AcceptAndRefuse) {
    // The validator returns the error itself, so a false result means the value is accepted.
    EXPECT_FALSE(validate_header_value(""));
    EXPECT_FALSE(validate_header_value("Bearer abc"));
    EXPECT_FALSE(validate_header_value("a\tb"));
    EXPECT_FALSE(validate_header_value("caf\xc3\xa9 \xe4\xb8\xad"));
    // Bytes from 0x80 up pass one by one; the value need not be valid UTF-8, which this pair is
    // not.
    EXPECT_FALSE(validate_header_value("\x80\xff"));
    // Tab is accepted above, while 0x1f, the last control character before the space, and 0x7f are
    // refused. The explicit length 3 keeps the NUL inside the view; without it the text would end
    // at "x".
    for (std::string_view bad : {std::string_view("a\nb"), std::string_view("a\rb"),
                                 std::string_view("\x7f"), std::string_view("x\0y", 3),
                                 std::string_view("\x1f")}) {
        auto err = validate_header_value(bad);
        ASSERT_TRUE(err);
        EXPECT_EQ(*err, kInvalidHeaderValue);
    }
}

}  // namespace
}  // namespace quorvel::config
