// Argument records shared by several tools: open_file's path record, the multi-file list and
// the first-string lookup that path checks use.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/tools/tool_args.hpp"

namespace quorvel::capabilities::tools::tool_args {
namespace {

// Checks how JSON turns into argument records, and the exact error text when it does not. Each
// test is a table whose expected column holds either the value read or the message, so success and
// failure go through the same comparison. Records may come as objects with named fields or as
// arrays with fields by position.
TEST(ArgRecords, OpenFileArgsTakeEitherKeyButNotBoth) {
    struct Case {
        std::string json;
        std::string expected;  // the path, or the error text
    };
    // An unknown key such as other is ignored, but an array must have exactly one element. Giving
    // both spellings is a duplicate in either order, and the message names file_path each time.
    const Case cases[] = {
        {R"({"file_path":"a.txt","other":1})", "a.txt"},
        {R"({"path":"b.txt"})", "b.txt"},
        {R"(["c.txt"])", "c.txt"},
        {R"({"file_path":"a","path":"b"})", "duplicate field `file_path`"},
        {R"({"path":"b","file_path":"a"})", "duplicate field `file_path`"},
        {R"({})", "missing field `file_path`"},
        {R"({"path":3})", "invalid type: integer `3`, expected a string"},
        {R"([])", "invalid length 0, expected struct Args with 1 element"},
        {R"(["a","b"])", "invalid length 2, expected struct Args with 1 element"},
        {R"("a")", "invalid type: string \"a\", expected struct Args"},
    };
    for (const Case& c : cases) {
        auto got = open_file_args(Json::parse(c.json));
        EXPECT_EQ(got ? got->file_path : got.error().to_string(), c.expected) << c.json;
    }
}

TEST(ArgRecords, FileListReadsEveryPathOrNamesTheRecord) {
    struct Case {
        std::string json;
        std::string expected;  // the paths joined by ",", or the error text
    };
    // The array form works at both levels. [[]] is an outer record whose one field is an empty
    // list, so it yields no paths and no error. {"files":[[]]} holds one entry with no fields, so
    // it fails with "invalid length 0".
    const Case cases[] = {
        {R"({"files":[{"path":"a"},["b"],{"path":"c","extra":true}]})", "a,b,c"},
        {R"([[]])", ""},
        {R"({"files":[]})", ""},
        {R"({})", "missing field `files`"},
        {R"({"files":{"path":"a"}})", "invalid type: map, expected a sequence"},
        {R"({"files":[{"name":"a"}]})", "missing field `path`"},
        {R"({"files":[[]]})", "invalid length 0, expected struct F with 1 element"},
        {R"({"files":[7]})", "invalid type: integer `7`, expected struct F"},
        {R"(true)", "invalid type: boolean `true`, expected struct P"},
    };
    for (const Case& c : cases) {
        auto got = file_list_args(Json::parse(c.json));
        std::string seen;
        if (!got) {
            seen = got.error().to_string();
        } else {
            // The comma goes before every path but the first, so three entries grow as "a", "a,b",
            // "a,b,c".
            for (const F& f : got->files) seen += (seen.empty() ? "" : ",") + f.path;
        }
        EXPECT_EQ(seen, c.expected) << c.json;
    }
}

TEST(ArgRecords, FirstStringValueFollowsKeyOrder) {
    struct Case {
        std::string json;
        std::optional<std::string> expected;
    };
    // The order of the key list decides, not the order in the JSON, so the first row gives "f". A
    // value that is not a string is passed over: with file_path 7 the lookup goes on to path and
    // gives "p". An array has no keys and gives nothing, although open_file_args would accept it.
    const Case cases[] = {
        {R"({"path":"p","file_path":"f"})", "f"},
        {R"({"path":"p","file_path":7})", "p"},
        {R"({"file_path":null,"path":["x"]})", std::nullopt},
        {R"({"other":"o"})", std::nullopt},
        {R"(["f"])", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(first_string_value(Json::parse(c.json), {"file_path", "path"}), c.expected) << c.json;
}

}  // namespace
}  // namespace quorvel::capabilities::tools::tool_args
