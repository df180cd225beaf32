// Tests of the request body size breakdown, prompt section markers and the wire dump.
#include "capabilities/provider/input_profile.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "base/json.hpp"

namespace quorvel::capabilities::provider::input_profile {
namespace {

using Json = nlohmann::ordered_json;

// Checks the size breakdown of a request body, the sorting of prompt text into sections, and the
// dump of a body to disk. Expected part sizes come from serializing each element compactly, so
// they follow the body, while section sizes are counted by hand. Only the dump test touches the
// disk, in a directory named after the process id.
std::size_t bytes(const Json& v) { return json::dump_compact(v).size(); }

Json tool(const std::string& name, std::size_t pad) {
    return Json{{"type", "function"}, {"function", {{"name", name}, {"description", std::string(pad, 'd')}}}};
}

TEST(InputProfile, CountsEveryPartAndTheEnvelopeIsTheRest) {
    Json body = Json::object();
    body["model"] = "m";
    Json messages = Json::array();
    messages.push_back({{"role", "system"}, {"content", "intro\n=== MEMORY ===\nfact\n=== SESSION CONTEXT ===\ncwd"}});
    messages.push_back({{"role", "user"}, {"content", "hi"}});
    messages.push_back({{"role", "user"}, {"content", Json::array({{{"type", "tool_result"}}, {{"type", "tool_result"}}})}});
    // One text block among the results moves the whole message to mixed_user_tool_results; its
    // bytes are not divided.
    messages.push_back({{"role", "user"}, {"content", Json::array({{{"type", "tool_result"}}, {{"type", "text"}, {"text", "t"}}})}});
    messages.push_back({{"role", "assistant"}, {"content", "a"}});
    messages.push_back({{"role", "tool"}, {"content", "r"}});
    messages.push_back({{"type", "function_call"}});
    messages.push_back({{"type", "function_call_output"}});
    body["messages"] = messages;
    Json tools = Json::array();
    // The names are all three characters long, so only i % 6 decides the size: t05 and t11 tie at
    // five pad bytes, t04 and t10 at four, down to t00 and t06 at none.
    for (int i = 0; i < 12; ++i) tools.push_back(tool((i < 10 ? "t0" : "t") + std::to_string(i), i % 6));
    tools.push_back(tool("mcp__fs__read", 3));
    body["tools"] = tools;

    const InputProfile p = profile_body(body);
    EXPECT_EQ(p.request_json_bytes, bytes(body));
    EXPECT_EQ(p.parts_json_bytes.at("system"), bytes(messages[0]));
    EXPECT_EQ(p.parts_json_bytes.at("user_messages"), bytes(messages[1]));
    EXPECT_EQ(p.parts_json_bytes.at("tool_results"), bytes(messages[2]) + bytes(messages[5]) + bytes(messages[7]));
    EXPECT_EQ(p.parts_json_bytes.at("mixed_user_tool_results"), bytes(messages[3]));
    EXPECT_EQ(p.parts_json_bytes.at("other_messages"), bytes(messages[6]));
    // An array of n elements costs two brackets and n - 1 commas: eight messages give 9 bytes.
    EXPECT_EQ(p.parts_json_bytes.at("messages_array_framing"), messages.size() + 1);
    EXPECT_EQ(p.parts_json_bytes.at("tools_array_framing"), tools.size() + 1);
    EXPECT_EQ(p.parts_json_bytes.at("tools_mcp"), bytes(tools[12]));
    EXPECT_EQ(p.mcp_tools, 1u);
    EXPECT_EQ(p.core_tools, 12u);
    std::size_t sum = 0;
    for (const auto& [k, v] : p.parts_json_bytes) sum += v;
    // Parts may neither overlap nor miss a byte, so the model field and the key names must be
    // counted somewhere too.
    EXPECT_EQ(sum, p.request_json_bytes);
    ASSERT_EQ(p.largest_core_tools.size(), 10u);
    EXPECT_EQ(p.largest_core_tools[0].first, "t05");  // equal sizes in name order
    EXPECT_EQ(p.largest_core_tools[1].first, "t11");
    EXPECT_EQ(p.largest_core_tools[2].first, "t04");
    // Ten of twelve core tools are kept: t00 and t06 drop out, and t07 with one pad byte comes
    // last.
    EXPECT_EQ(p.largest_core_tools[9].first, "t07");
    // In order: the intro line, the SESSION CONTEXT marker line, cwd, hi, t, a and r. That marker
    // ends the memory section.
    EXPECT_EQ(p.tagged_text_bytes.at("other"), 6u + 24u + 3u + 2u + 1u + 1u + 1u);
    EXPECT_EQ(p.tagged_text_bytes.at("memory"), 20u);
}

TEST(InputProfile, ToolFramingOnlyWithAToolsArray) {
    EXPECT_FALSE(profile_body(Json{{"model", "m"}}).parts_json_bytes.contains("tools_array_framing"));
    auto empty = profile_body(Json{{"tools", Json::array()}});
    EXPECT_EQ(empty.parts_json_bytes.at("tools_array_framing"), 2u);
    EXPECT_EQ(empty.core_tools, 0u);
}

TEST(InputProfile, PromptSections) {
    SizeMap m;
    classify_text("<system-reminder>{\"hookEventName\": \"SessionStart\"}\n=== MEMORY ===\n", m);
    // 66 is the length of the whole text: once it is known as a session start hook, the MEMORY
    // marker inside opens no section.
    EXPECT_EQ(m, (SizeMap{{"session_start_hook", 66}}));
    m.clear();
    classify_text("<system-reminder>x\n=== AVAILABLE SKILLS ===\ns\n=== PROJECT INSTRUCTIONS /a/AGENTS.md ===\np", m);
    EXPECT_EQ(m, (SizeMap{{"other", 19}, {"skills_catalog", 27}, {"project_and_user_instructions", 43}}));
}

TEST(InputProfile, WireDumpOnlyForExactlyOne) {
    const auto dir = std::filesystem::temp_directory_path() / ("qv-wire-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const Json body = {{"model", "org/model:latest"}, {"messages", Json::array()}};
    for (const char* value : {"true", "01", ""})
        record(dir, "org/model:latest", body, EnvSnapshot::from_map({{"QUORVEL_WIRE_DUMP", value}}));
    // Not even the directory may be created while the dump is off.
    EXPECT_FALSE(std::filesystem::exists(dir));
    record(dir, "org/model:latest", body, EnvSnapshot::from_map({{"QUORVEL_WIRE_DUMP", "1"}}));
    std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(dir), {});
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(name.ends_with("-org_model_latest.req.json")) << name;
    // The slash and colon of the model name become underscores, so it cannot add a path level; the
    // length is 7 + 20 + 26 = 53.
    EXPECT_EQ(name.size(), std::string("000000-").size() + 20 + std::string("-org_model_latest.req.json").size()) << name;
    std::ifstream in(files[0]);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "{\n  \"model\": \"org/model:latest\",\n  \"messages\": []\n}");
    // The dump is the whole conversation: only its owner may read it.
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(files[0]).permissions() & perms::all, perms::owner_read | perms::owner_write);
    EXPECT_EQ(std::filesystem::status(dir).permissions() & perms::all, perms::owner_all);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::capabilities::provider::input_profile
