// Tool catalogue: globs, kept-out tools, duplicates, switches and the notice; prompt fragments.
#include "harness/toolbox.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "harness/operations.hpp"
#include "harness/prompts.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
using Names = std::vector<std::string>;

// A tool that does nothing when run; the tests care about its name, its description and where the
// catalogue puts it.
class NamedTool final : public kernel::AgentTool {
public:
    explicit NamedTool(std::string name, std::string description = "does things")
        : name_(std::move(name)), description_(std::move(description)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return description_; }
    // Inserting a tool asks it for its schema, so even this one has to return a valid, empty
    // object.
    nlohmann::ordered_json input_schema() const override { return nlohmann::ordered_json::object(); }
    std::string permission_key(std::string_view) const override { return name_; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{};
    }

private:
    std::string name_;
    std::string description_;
};

kernel::ToolHandle tool(std::string name) { return std::make_shared<NamedTool>(std::move(name)); }

// Compares whole names and knows no globs: denying `bash` leaves `bash_start` alone.
class DenyNames final : public ToolDenyRules {
public:
    explicit DenyNames(Names names) : names_(std::move(names)) {}
    bool denies_whole_tool(std::string_view name) const override {
        return std::find(names_.begin(), names_.end(), name) != names_.end();
    }

private:
    Names names_;
};

TEST(Glob, Table) {
    struct Case {
        std::string_view glob, text;
        bool matches;
    };
    // A star also matches nothing, so `a*b*c` fits `abc`. The pieces around it must not overlap:
    // `a*a` needs two letters and refuses a single `a`. A question mark is an ordinary character
    // here, and a pattern without a star must equal the whole text.
    const Case cases[] = {
        {"read_*", "read_file", true}, {"*", "", true},          {"*", "anything", true},
        {"a*b*c", "abc", true},        {"a*b*c", "a-b-c", true}, {"a*b*c", "acb", false},
        {"a*a", "a", false},           {"a*a", "aa", true},      {"mcp__*", "mcp__srv__t", true},
        {"bash", "bash", true},        {"bash", "bash2", false}, {"*sh", "bash", true},
        {"b**h", "bh", true},          {"a?c", "abc", false},
    };
    for (const Case& c : cases) EXPECT_EQ(seams::glob_match(c.glob, c.text), c.matches) << c.glob << " " << c.text;

    // A pattern with a colon names a holder and a tool, and one without fits the tool under any
    // holder. The split is at the first colon, so `*:a:b` means the tool `a:b` of any holder.
    EXPECT_TRUE(seams::tool_pattern_matches("mcp:*", "mcp", "x"));
    EXPECT_FALSE(seams::tool_pattern_matches("mcp:*", "tools", "x"));
    EXPECT_TRUE(seams::tool_pattern_matches("x", "any", "x"));
    EXPECT_TRUE(seams::tool_pattern_matches("*:a:b", "h", "a:b"));
}

TEST(Toolbox, KeptOutByIncludeExcludeAndWholeToolDenials) {
    struct Case {
        const char* name;
        Names include, exclude, deny;
        std::string holder, tool;
        bool found;
    };
    // An empty include list lets everything in, as the `other holder` case shows. A non-empty one
    // admits only what it matches.
    const Case cases[] = {
        {"included", {"read_*"}, {}, {}, "fs", "read_file", true},
        {"not included", {"read_*"}, {}, {}, "fs", "write_file", false},
        {"excluded holder", {}, {"mcp:*"}, {}, "mcp", "search", false},
        {"other holder", {}, {"mcp:*"}, {}, "tools", "search", true},
        {"denied", {}, {}, {"bash"}, "shell", "bash", false},
        {"not denied", {}, {}, {"bash"}, "shell", "bash_start", true},
    };
    for (const Case& c : cases) {
        Toolbox box(c.include, c.exclude, std::make_shared<DenyNames>(c.deny), nullptr);
        // Inserting succeeds even for a tool that is kept out. It is recorded and listed with its
        // state, but `toolbox_find` does not hand it out.
        ASSERT_TRUE(seams::toolbox_insert(box, c.holder, tool(c.tool))) << c.name;
        EXPECT_EQ(seams::toolbox_find(box, c.tool) != nullptr, c.found) << c.name;
        auto listed = seams::list_tools(box);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].state, c.found ? ToolState::On : ToolState::KeptOut) << c.name;
        if (!c.found) {
            EXPECT_EQ(seams::kept_out_tool_names(box), Names{c.holder + ":" + c.tool}) << c.name;
        }
    }
}

TEST(Toolbox, DuplicatesFailAndFiberEndFreesTheName) {
    plexus::App app = plexus::context::new_root_context({}, {});
    // Everything held by `kept` is excluded, which is what later lets a second `grep` into the box
    // without a clash.
    auto box = std::make_shared<Toolbox>(Names{}, Names{"kept:*"}, nullptr, nullptr);
    // The fiber's label becomes the holder's name in the catalogue, so the pattern above works on
    // it.
    plexus::FiberId first = plexus::fiber::spawn(app.core->fibers, "first", "first");
    plexus::FiberId second = plexus::fiber::spawn(app.core->fibers, "second", "second");
    plexus::FiberId kept = plexus::fiber::spawn(app.core->fibers, "kept", "kept");
    plexus::Context root = app.root_context();
    ASSERT_TRUE(tools::register_tool(root.with_fiber(first), box, {tool("grep")}));
    auto dup = tools::register_tool(root.with_fiber(second), box, {tool("grep")});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string(),
              "tool `grep` is already registered; disable the row that owns it before mounting another");
    // A kept-out namesake ending its fiber leaves the registered tool alone.
    ASSERT_TRUE(tools::register_tool(root.with_fiber(kept), box, {tool("grep")}));
    plexus::fiber::tear_down(app.core->fibers, kept);
    EXPECT_NE(seams::toolbox_find(*box, "grep"), nullptr);
    EXPECT_EQ(seams::list_tools(*box)[0].holder, "first");

    // Ending the fiber removes its tool and frees the name. The second fiber, refused before, can
    // then register the same name, so its failed attempt left nothing in the way.
    plexus::fiber::tear_down(app.core->fibers, first);
    EXPECT_EQ(seams::toolbox_find(*box, "grep"), nullptr);
    EXPECT_TRUE(tools::register_tool(root.with_fiber(second), box, {tool("grep")}));
}

// A tool that cannot describe itself fails its own registration and leaves the catalogue usable.
TEST(Toolbox, AToolWhoseSchemaThrowsLeavesTheCatalogueUsable) {
    class NoSchema final : public kernel::AgentTool {
    public:
        std::string name() const override { return "broken"; }
        std::string description() const override { return "broken"; }
        nlohmann::ordered_json input_schema() const override { throw std::runtime_error("schema unreadable"); }
        std::string permission_key(std::string_view) const override { return "broken"; }
        boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
            co_return kernel::ToolResult{};
        }
    };
    auto box = std::make_shared<Toolbox>(Names{}, Names{}, nullptr, nullptr);
    // The schema is read during the insertion and its exception passes through to the caller, so a
    // failure is not always reported through the returned result.
    EXPECT_THROW((void)seams::toolbox_insert(*box, "row", std::make_shared<NoSchema>()), std::runtime_error);
    EXPECT_EQ(seams::toolbox_find(*box, "broken"), nullptr);
    ASSERT_TRUE(seams::toolbox_insert(*box, "row", tool("grep")));
    EXPECT_NE(seams::toolbox_find(*box, "grep"), nullptr);
}

TEST(Toolbox, SwitchesOffAndOn) {
    Toolbox box({}, {}, nullptr, nullptr);
    for (const char* name : {"bash", "bash_start", "read_file"}) ASSERT_TRUE(seams::toolbox_insert(box, "t", tool(name)));
    EXPECT_EQ(seams::tool_catalog_notice(box), std::nullopt);

    // The returned names are those whose state changed, so repeating the call gives an empty list.
    // The pattern is also stored only once.
    EXPECT_EQ(seams::switch_tools_off(box, "bash"), Names{"bash"});
    EXPECT_EQ(seams::switch_tools_off(box, "bash"), Names{});
    EXPECT_EQ(*box.switches->off_patterns.read(), Names{"bash"});
    EXPECT_EQ(seams::toolbox_find(box, "bash"), nullptr);
    // `bash` has no star, so it switches off that one tool and not `bash_start`.
    EXPECT_EQ(seams::enabled_tool_names(box), (Names{"bash_start", "read_file"}));

    // Switching on removes the stored pattern `bash` and notes the name among those switched on by
    // hand. The `b*` below takes that note away again.
    EXPECT_EQ(seams::switch_tools_on(box, "bash"), Names{"bash"});
    EXPECT_TRUE(box.switches->off_patterns.read()->empty());
    EXPECT_TRUE(box.switches->on_names.read()->contains("bash"));

    EXPECT_EQ(seams::switch_tools_off(box, "b*"), (Names{"bash", "bash_start"}));
    EXPECT_FALSE(box.switches->on_names.read()->contains("bash"));
    // A tool registered later starts switched off.
    ASSERT_TRUE(seams::toolbox_insert(box, "t", tool("bzip")));
    // The switch stores the pattern and not the names it matched at the time, so `bzip`, inserted
    // afterwards, is caught by `b*`. The notice lists the matching names and not the pattern.
    EXPECT_EQ(seams::switched_off_tool_names(box), (Names{"bash", "bash_start", "bzip"}));
    EXPECT_EQ(seams::tool_catalog_notice(box),
              "TOOL CATALOG — some tools are not in this tree, so they are not yours to call and saying you have "
              "them would be wrong. Turned off by the person for this session, who can put them back with "
              "`/toolbox on`: bash, bash_start, bzip.");
}

TEST(Toolbox, NoticeNamesKeptOutToolsWithTheirHolder) {
    Toolbox box({"read_*"}, {}, nullptr, nullptr);
    ASSERT_TRUE(seams::toolbox_insert(box, "fs", tool("write_file")));
    // With an empty holder the notice prints the bare name `edit`, without a leading colon. It
    // also comes first although it was inserted second, since the labels are sorted.
    ASSERT_TRUE(seams::toolbox_insert(box, "", tool("edit")));
    EXPECT_EQ(seams::tool_catalog_notice(box),
              "TOOL CATALOG — some tools are not in this tree, so they are not yours to call and saying you have "
              "them would be wrong. Kept out by the config, and only the person editing it can change that: edit, "
              "fs:write_file.");
}

// Walks through the three answers in turn: no toolbox in the realm, an empty one, and one with
// tools.
TEST(Toolbox, RenderToolsListsEnabledToolsWithTheirFirstLine) {
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    EXPECT_EQ(operations::render_tools(root), "tools: no tool catalog is mounted.");
    auto box = std::make_shared<Toolbox>(Names{}, Names{}, nullptr, nullptr);
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, box));
    EXPECT_EQ(operations::render_tools(root), "tools: the catalog is mounted but empty.");
    // The first line that is not blank is used, with the spaces around it trimmed, which leaves
    // `Reads a file.` and drops `More.`.
    ASSERT_TRUE(seams::toolbox_insert(*box, "t", std::make_shared<NamedTool>("read", "\n   \n  Reads a file.  \nMore.")));
    ASSERT_TRUE(seams::toolbox_insert(*box, "t", std::make_shared<NamedTool>("blank", "  ")));
    ASSERT_TRUE(seams::toolbox_insert(*box, "t", std::make_shared<NamedTool>("off", "x")));
    seams::switch_tools_off(*box, "off");
    // Three tools were inserted, but the one switched off is neither counted nor listed. A blank
    // description leaves nothing after the dash, and `blank` sorts before `read`.
    EXPECT_EQ(operations::render_tools(root), "2 tools are registered right now:\n  blank — \n  read — Reads a file.\n");
}

TEST(ShortenText, KeepsTwoHundredCharacters) {
    // Exactly 200 characters stay whole. At 201 the text is cut to 200 and the ellipsis is added
    // on top, so the result is 201 characters long.
    EXPECT_EQ(seams::shorten_text(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(seams::shorten_text(std::string(201, 'a')), std::string(200, 'a') + "…");
    std::string wide;
    // This letter takes two bytes in UTF-8, so the text has 201 characters but 402 bytes. A limit
    // counted in bytes would cut after 100 letters and fail here.
    for (int i = 0; i < 201; ++i) wide += "é";
    std::string cut;
    for (int i = 0; i < 200; ++i) cut += "é";
    EXPECT_EQ(seams::shorten_text(wide), cut + "…");
}

TEST(PromptRegistry, FragmentsSortByOrderThenKey) {
    auto registry = seams::new_prompt_registry();
    EXPECT_EQ(seams::prompt_fragments(*registry), "");
    seams::set_prompt_fragment(*registry, "b", 0, "\nB\n");
    EXPECT_EQ(seams::prompt_fragments(*registry), "\nB\n") << "a single fragment is returned unchanged";
    seams::set_prompt_fragment(*registry, "b", 0, "B");
    seams::set_prompt_fragment(*registry, "a", 0, "A");
    seams::set_prompt_fragment(*registry, "c", -1, "C");
    // The lowest order comes first, so `c` with -1 leads; `a` and `b` share 0 and are sorted by
    // key, whatever order they were set in. A blank line separates the fragments.
    EXPECT_EQ(seams::prompt_fragments(*registry), "C\n\nA\n\nB");
    // Setting a key again replaces both its text and its order, so `a` moves from the middle to
    // the end instead of appearing twice.
    seams::set_prompt_fragment(*registry, "a", 5, "A2");
    EXPECT_EQ(seams::prompt_fragments(*registry), "C\n\nB\n\nA2");
    EXPECT_EQ(seams::prompt_fragment_text(*registry, "a"), "A2");
    seams::remove_prompt_fragments(*registry, "c");
    EXPECT_EQ(seams::prompt_fragments(*registry), "B\n\nA2");
    EXPECT_EQ(seams::prompt_fragment_text(*registry, "c"), std::nullopt);
}

TEST(PromptRegistry, RowFragmentLeavesWithItsFiber) {
    plexus::App app = plexus::context::new_root_context({}, {});
    auto registry = seams::new_prompt_registry();
    ASSERT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(app.root_context(), registry));
    plexus::FiberId row = plexus::fiber::spawn(app.core->fibers, "row", "row");
    // The registry is not passed in: it is found through the realm's system prompt seam. Adding
    // the fragment through the fiber's context ties it to that fiber, so ending the fiber removes
    // it without a call to `remove_prompt_fragments`.
    system_prompt::add_fragment(app.root_context().with_fiber(row), "k", 0, "text");
    EXPECT_EQ(seams::prompt_fragments(*registry), "text");
    plexus::fiber::tear_down(app.core->fibers, row);
    EXPECT_EQ(seams::prompt_fragments(*registry), "");
}

}  // namespace
}  // namespace quorvel::harness
