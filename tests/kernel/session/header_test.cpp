// The event-log header: key order, what is left out, defaults and refusals on reading.
#include "kernel/session/header.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace quorvel::kernel::session {
namespace {

using Json = nlohmann::ordered_json;

Result<SessionHeader> read_header(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return parsed.error();
    return session_header_from_json(*parsed);
}

TEST(SessionHeader, MinimalHeaderReadsWithDefaultsAndWritesInheritedBack) {
    auto header = read_header(R"({"created_at":5,"id":"s1","version":3})");
    ASSERT_TRUE(header) << header.error().to_string();
    EXPECT_EQ(header->version, 3u);
    EXPECT_EQ(header->inherited, 0u);
    EXPECT_FALSE(header->cwd || header->parent || header->context || header->member);
    EXPECT_EQ(to_json(*header).dump(), R"({"version":3,"id":"s1","created_at":5,"inherited":0})");
}

TEST(SessionHeader, FullHeaderKeepsTheFieldOrderWhateverTheOrderRead) {
    auto header = read_header(R"({"member":{"scope":["src/**"],"branch":"b","task":"t","role":"r","name":"n","extra":1},
        "context":"ctx","inherited":4,"parent":"p","cwd":"/w","created_at":9,"id":"s2","version":15})");
    ASSERT_TRUE(header) << header.error().to_string();
    ASSERT_TRUE(header->member);
    EXPECT_EQ(header->member->scope, std::vector<std::string>{"src/**"});
    EXPECT_EQ(to_json(*header).dump(),
              R"({"version":15,"id":"s2","created_at":9,"cwd":"/w","parent":"p","inherited":4,"context":"ctx",)"
              R"("member":{"name":"n","role":"r","task":"t","branch":"b","scope":["src/**"]}})");
}

TEST(SessionHeader, NullAndEmptyValuesCountAsAbsent) {
    for (const char* text : {R"({"version":15,"id":"s","created_at":1,"member":null,"parent":null})",
                             R"({"version":15,"id":"s","created_at":1,"member":{"name":"n","role":"r","task":"t","scope":[],"model":null}})"}) {
        auto header = read_header(text);
        ASSERT_TRUE(header) << text << ": " << header.error().to_string();
        EXPECT_FALSE(header->parent);
        if (header->member) {
            EXPECT_TRUE(header->member->scope.empty());
            EXPECT_FALSE(header->member->model);
            EXPECT_EQ(to_json(*header->member).dump(), R"({"name":"n","role":"r","task":"t"})");
        }
    }
}

TEST(SessionHeader, RefusedRecords) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"version":15,"created_at":1})", "missing field `id`"},
        {R"({"version":15,"id":"s","created_at":1,"member":{"name":"n","role":"r"}})", "`member`: missing field `task`"},
        {R"({"version":15,"id":"s","created_at":-1})", "`created_at`: invalid value: integer `-1`, expected an unsigned integer"},
        {R"({"version":4294967296,"id":"s","created_at":1})", "`version`: invalid value: integer `4294967296`, expected u32"},
    };
    for (const Case& c : cases) {
        auto header = read_header(c.text);
        ASSERT_FALSE(header) << c.text;
        EXPECT_EQ(header.error().to_string(), c.message) << c.text;
    }
    EXPECT_FALSE(read_header(R"({"version":15,"version":15,"id":"s","created_at":1})")) << "a key given twice";
}

}  // namespace
}  // namespace quorvel::kernel::session
