// Tests of tool-call argument repair and tool schema normalisation.
#include "capabilities/tools/repair.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvel::capabilities::tools::repair {
namespace {

// Feeds broken tool-call arguments to the repair function and compares the exact text that comes
// back, then checks how tool schemas are completed. Both argument tables share this row type: the
// tool name matters because some tools have a reader of their own, and the case name is printed on
// a mismatch. The first table covers mostly small edits that keep the caller's spacing, the second
// covers input that needs its members read out and written again as compact JSON. The schema test
// compares serialized text, so key order counts as well.
struct Case {
    const char* name;
    std::string tool;
    std::string input;
    std::string want;
};

TEST(RepairToolArguments, TextPasses) {
    // Spacing in the results is telling: edited text keeps its own, as in the two spaces after
    // "1,", while rebuilt text is compact, as in the row whose key starts with a symbol and loses
    // it. Backslashes are doubled after path keys even where \n or \t would be a valid escape, so
    // C:\new does not turn into a line break; under "note" the same text is left alone. Two open
    // braces without a close get two closing ones.
    const Case cases[] = {
        {"valid json unchanged", "read_file", R"({"a": 1,  "b": [true]})", R"({"a": 1,  "b": [true]})"},
        {"drive path in valid json keeps backslashes", "read_file", R"({"path": "C:\new\dir"})",
         R"({"path": "C:\\new\\dir"})"},
        {"drive path after key file_path", "edit_file", R"({"file_path":"D:\table\x.txt"})",
         R"({"file_path":"D:\\table\\x.txt"})"},
        {"other keys are not paths", "x", R"({"note": "C:\new"})", R"({"note": "C:\new"})"},
        {"raw line feed and tab", "x", "{\"a\": \"one\ntwo\tthree\"}", R"({"a": "one\ntwo\tthree"})"},
        {"control byte", "x", std::string("{\"a\": \"x") + '\x01' + "\"}", R"({"a": "x\u0001"})"},
        {"code fence", "x", "```json\n{\"a\": 1}\n```", R"({"a": 1})"},
        {"single quotes", "x", "{'a': 'b'}", R"({"a": "b"})"},
        {"unquoted keys", "x", "{a: 1, b: 2}", R"({"a": 1, "b": 2})"},
        {"trailing comma", "x", R"({"a": 1,})", R"({"a": 1})"},
        {"missing comma", "x", "{\"a\": \"x\"\n \"b\": 2}", "{\"a\": \"x\",\n \"b\": 2}"},
        {"bad escape doubled", "x", R"({"a": "\q"})", R"({"a": "\\q"})"},
        {"unclosed braces", "x", R"({"a": {"b": 1)", R"({"a": {"b": 1}})"},
        {"bare members wrapped", "x", R"("a": 1)", R"({"a": 1})"},
        {"keys in other scripts are quoted", "x", "{ключ: 1, 名前: 2}", R"({"ключ": 1, "名前": 2})"},
        {"a key starting with a symbol is not quoted", "x", "{\u00a7a: 1}", R"({"a":1})"},
        {"a run of commas before a bracket goes whole", "x", R"({"a": [1,,,]})", R"({"a": [1]})"},
        {"braces inside strings are not counted", "x", R"({"a": "{{"})", R"({"a": "{{"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(repair_tool_arguments(c.tool, c.input), c.want) << c.name;
}

TEST(RepairToolArguments, Fallbacks) {
    // Rows with the j delimiter need it because their text contains a parenthesis followed by a
    // quote, which would end a plain raw string. The edit_file reader writes its four keys in a
    // fixed order and fills in false when replace_all is absent. The task reader drops an entry
    // without a prompt, as with "three", and a bracket inside a scope string does not end the
    // array. The generic reader skips what it can't read as a member, and a repeated key takes the
    // last value: a is 1, then 3, and stays first.
    const Case cases[] = {
        {"bare word returned unchanged", "x", "hello", "hello"},
        {"both quote styles keep single quotes", "x", R"({'a': "b})", R"({'a': "b})"},
        {"comma before spaced brace goes to the generic fallback", "x", R"({"a": 1, })", R"({"a":1})"},
        {"edit_file with raw quotes in new_string", "edit_file",
         R"({"file_path": "a.cpp", "old_string": "if (x) { return true; }", "new_string": "puts("hi");", "replace_all": false})",
         R"({"file_path":"a.cpp","old_string":"if (x) { return true; }","new_string":"puts(\"hi\");","replace_all":false})"},
        {"task with raw quotes in prompts", "task",
         R"({"tasks": [{"description": "one", "prompt": "say "hi" now"}, {"description": "two", "prompt": "use "x""}, {"description": "three"}]})",
         R"({"tasks":[{"description":"one","prompt":"say \"hi\" now"},{"description":"two","prompt":"use \"x\""}]})"},
        {"task scope arrays are kept", "task",
         R"({"tasks": [{"description": "d", "prompt": "fix "x"", "scope": ["a/b", "c]"]}]})",
         R"({"tasks":[{"description":"d","prompt":"fix \"x\"","scope":["a/b","c]"]}]})"},
        {"edit_file replace_all is the value after its key", "edit_file",
         R"j({"replace_all": false, "file_path": "a.py", "old_string": "x = 1", "new_string": "ok = "true"})j",
         R"j({"file_path":"a.py","old_string":"x = 1","new_string":"ok = \"true","replace_all":false})j"},
        {"edit_file true in old code before a true replace_all", "edit_file",
         R"j({"file_path": "a.py", "old_string": "f(true)", "new_string": "g("x")", "replace_all": true})j",
         R"j({"file_path":"a.py","old_string":"f(true)","new_string":"g(\"x\")","replace_all":true})j"},
        {"edit_file true in old code, replace_all false", "edit_file",
         R"j({"file_path": "a.py", "old_string": "f(true)", "new_string": "g("x")", "replace_all": false})j",
         R"j({"file_path":"a.py","old_string":"f(true)","new_string":"g(\"x\")","replace_all":false})j"},
        {"edit_file path is unescaped like the strings", "edit_file",
         R"j({"file_path": "src\\my \"odd\".py", "old_string": "a", "new_string": "say "b"})j",
         R"j({"file_path":"src\\my \"odd\".py","old_string":"a","new_string":"say \"b","replace_all":false})j"},
        {"edit_file without new_string falls to the generic reader", "edit_file",
         R"j({"file_path": "a.py", "old_string": "a" "b"})j", R"j({"file_path":"a.py","old_string":"a\" \"b"})j"},
        {"generic keeps a repeated key at its first place", "x", R"j({"a": 1 "b": 2, "a": 3, oops})j",
         R"j({"a":3,"b":2})j"},
        {"generic merges keys that differ only in bytes that are not UTF-8", "x", "{\"\xff\": 1, \"\xf9\": 2, x",
         "{\"\xef\xbf\xbd\":2}"},
        {"generic reads keys in other scripts", "x", R"j({ключ: "x"y", n: 1)j", R"j({"ключ":"x\"y","n":1})j"},
        {"generic recovers typed values", "x", R"({"n": 12, "f": -1.5, "ok": true, "s": "a "q" b", bad})",
         R"({"n":12,"f":-1.5,"ok":true,"s":"a \"q\" b"})"},
    };
    // Nothing here is an error for the caller: input that can't be repaired comes back as it was,
    // as with the bare word.
    for (const auto& c : cases) EXPECT_EQ(repair_tool_arguments(c.tool, c.input), c.want) << c.name;
}

TEST(RepairToolArguments, OversizedInputIsReturnedUntouched) {
    // The single quotes would be rewritten in a short input, as the first table shows, so an
    // unchanged result proves that the size check came first. The text is nine bytes over the
    // limit.
    const std::string big = "{'a': '" + std::string(kRepairSizeLimit, 'x') + "'}";
    EXPECT_EQ(repair_tool_arguments("x", big), big);
}

TEST(NormalizeToolSchema, AddsPropertiesAndRequiredToEveryObjectSchema) {
    using nlohmann::ordered_json;
    // Covers the places where an object schema can sit: a type list containing "object", array
    // items, an anyOf branch, additionalProperties and $defs. The string branch of "c" and the
    // false under "e" must stay untouched, since neither is an object schema. The ordered type is
    // needed because the check below compares key order.
    auto schema = ordered_json::parse(R"({"type":"object","properties":{
        "a":{"type":["object","null"]},
        "b":{"type":"array","items":{"type":"object"}},
        "c":{"anyOf":[{"type":"object"},{"type":"string"}]},
        "d":{"type":"object","properties":{},"additionalProperties":{"type":"object"}},
        "e":{"type":"object","properties":{},"required":[],"additionalProperties":false}},
        "$defs":{"x":{"type":"object"}}})");
    normalize_tool_schema(schema);
    // Added keys go to the end of their object: "required" follows additionalProperties in "d" and
    // follows $defs at the root. Keys already present keep their place, as in "e".
    EXPECT_EQ(schema.dump(),
              R"({"type":"object","properties":{"a":{"type":["object","null"],"properties":{},"required":[]},)"
              R"("b":{"type":"array","items":{"type":"object","properties":{},"required":[]}},)"
              R"("c":{"anyOf":[{"type":"object","properties":{},"required":[]},{"type":"string"}]},)"
              R"("d":{"type":"object","properties":{},"additionalProperties":{"type":"object","properties":{},"required":[]},"required":[]},)"
              R"("e":{"type":"object","properties":{},"required":[],"additionalProperties":false}},)"
              R"("$defs":{"x":{"type":"object","properties":{},"required":[]}},"required":[]})");
    // A schema that isn't an object gains nothing.
    auto plain = ordered_json::parse(R"({"type":"string"})");
    EXPECT_EQ(normalized_tool_schema(plain), plain);
    // The copying form leaves the tool's own schema as it was.
    const auto held = ordered_json::parse(R"({"type":["object","null"],"properties":{"a":{"type":"string"}}})");
    // A separate copy to compare with, since the call below must not write through to its
    // argument.
    const auto before = held;
    // Existing properties are kept, and "required" is added empty: "a" does not become required
    // just because it is listed.
    EXPECT_EQ(normalized_tool_schema(held).dump(),
              R"({"type":["object","null"],"properties":{"a":{"type":"string"}},"required":[]})");
    EXPECT_EQ(held, before);
}

}  // namespace
}  // namespace quorvel::capabilities::tools::repair
