// Reading [lsp], its feature switches and server entries.
#include "config/lsp.hpp"

#include <nlohmann/json.hpp>

#include "section_test_support.hpp"

namespace quorvel::config {
namespace {

// Checks how TOML under the lsp key becomes an LspConfig. Accepted text goes through read_ok and
// the resulting fields are compared, while refused text goes through expect_refused or read_err,
// which expose the message and the path of keys leading to the fault. The same shapes are tried at
// two levels, the section itself and its server entries, because the two do not accept quite the
// same input.
TEST(LspRead, Defaults) {
    // All four texts must equal a default LspConfig. A date in place of the section and an unknown
    // key inside it are both passed over, whereas lsp = 3 is an error.
    for (std::string_view text : {"", "[lsp]\n", "lsp = 1979-05-27", "[lsp]\nrename = 1"}) {
        const LspConfig l = read_ok(text).lsp;
        EXPECT_EQ(l, LspConfig{}) << text;
        EXPECT_FALSE(l.enabled || l.auto_detect);
        EXPECT_EQ(l.trace, LspTraceLevel::off);
        EXPECT_FALSE(l.features.any_set());
        EXPECT_TRUE(l.servers.empty());
        EXPECT_FALSE(l.ide_discovery_dir || l.ide_connection_file);
        EXPECT_EQ(l.diagnostics_settle_delay_ms, 150u);
    }
}

TEST(LspRead, SectionValues) {
    // Zero is a real setting here and is not replaced by the default of 150.
    EXPECT_EQ(read_ok("[lsp]\ndiagnostics_settle_delay_ms = 0").lsp.diagnostics_settle_delay_ms, 0u);
    // A word may also be written as a table with that word as its single key and an empty table as
    // value.
    EXPECT_EQ(read_ok("[lsp]\ntrace = { messages = {} }").lsp.trace, LspTraceLevel::messages);
    EXPECT_EQ(read_ok("[lsp]\ntrace = \"verbose\"").lsp.trace, LspTraceLevel::verbose);
    LspFeatures hover_off = read_ok("[lsp.features]\nhover = \"off\"").lsp.features;
    EXPECT_EQ(hover_off.hover, LspMode::off);
    // Unset and off are different states: hover holds off, while the other four hold nothing.
    EXPECT_FALSE(hover_off.definition || hover_off.references || hover_off.diagnostics || hover_off.document_symbols);
    // The section's own switches ignore a sixth element written by position.
    EXPECT_EQ(read_ok("[lsp]\nfeatures = [\"on\", \"on\", \"on\", \"on\", \"on\", \"on\"]").lsp.features.document_symbols,
              LspMode::on);
    // An array fills the fields by position, here the first three. Fields past its end keep their
    // defaults, as auto_detect shows. Reordering the fields would change what such a file means.
    LspConfig positional = read_ok("lsp = [\"/d\", \"/f\", true]").lsp;
    EXPECT_EQ(positional.ide_discovery_dir, "/d");
    EXPECT_EQ(positional.ide_connection_file, "/f");
    EXPECT_TRUE(positional.enabled);
    EXPECT_FALSE(positional.auto_detect);
}

TEST(LspRead, ServerEntries) {
    // rs has the one required key plus an unknown one, and PY sets the optional ones.
    LspConfig l = read_ok(R"(
[lsp.servers.rs]
command = "rust-analyzer"
colour = 3
[lsp.servers.PY]
command = "pyright"
args = ["--stdio"]
root_markers = ["pyproject.toml"]
disabled = true
retry_attempts = 9
retry_interval_ms = 0
init_options_mode = { on = {} }
init_options = { flag = true, depth = { n = 1.5, bad = nan, big = 18446744073709551615, when = 1979-05-27 } }
init_options_file = "opts.json"
settings = "plain"
settings_file = "s.json"
features = { hover = "on", diagnostics = { off = {} } }
)").lsp;
    ASSERT_EQ(l.servers.size(), 2u);
    const LspServerConfig& rs = l.servers.at("rs");
    EXPECT_EQ(rs.command, "rust-analyzer");
    EXPECT_TRUE(rs.args.empty() && rs.root_markers.empty());
    // The unknown colour key is ignored and leaves the options at their defaults.
    EXPECT_EQ(rs.options, LspServerOptions{});
    EXPECT_EQ(rs.options.init_options_mode, LspMode::auto_);

    const LspServerConfig& py = l.servers.at("PY");  // the name keeps its case
    EXPECT_EQ(py.args, std::vector<std::string>{"--stdio"});
    EXPECT_TRUE(py.options.disabled);
    EXPECT_EQ(py.options.retry_attempts, 9u);
    EXPECT_EQ(py.options.retry_interval_ms, 0u);
    EXPECT_EQ(py.options.init_options_mode, LspMode::on);
    ASSERT_TRUE(py.options.init_options);
    // The TOML value is carried over as JSON. JSON has no nan, so bad becomes null, and the date
    // becomes a string. 18446744073709551615 is 2^64 - 1, which does not fit a signed 64-bit
    // integer and must still arrive exactly.
    EXPECT_EQ(py.options.init_options->get(),
              nlohmann::json::parse(R"({"flag": true, "depth": {"n": 1.5, "bad": null,
                                     "big": 18446744073709551615, "when": "1979-05-27"}})"));
    EXPECT_EQ(py.options.init_options_file, "opts.json");
    // Settings need not be a table: a plain string is kept as a JSON string.
    EXPECT_EQ(py.options.settings->get(), nlohmann::json("plain"));
    EXPECT_EQ(py.options.settings_file, "s.json");
    EXPECT_EQ(py.options.features.hover, LspMode::on);
    EXPECT_EQ(py.options.features.diagnostics, LspMode::off);
}

TEST(LspRead, RefusedValues) {
    // Each row holds the text, the expected message and the key path. For a bad value the path
    // ends at that value's key, but for an unknown or absent field it ends at the enclosing table:
    // rename under [lsp.features] gives lsp, features, and an absent command gives lsp, servers,
    // rs. A server's features array with six elements is refused, although the section's own
    // features array ignores the sixth.
    expect_refused({
        {"[lsp]\ntrace = \"Verbose\"", "unknown variant `Verbose`, expected one of `off`, `messages`, `verbose`",
         {"lsp", "trace"}},
        {"[lsp]\nenabled = \"yes\"", "invalid type: string \"yes\", expected a boolean", {"lsp", "enabled"}},
        {"[lsp]\ndiagnostics_settle_delay_ms = -1", "invalid value: integer `-1`, expected u64",
         {"lsp", "diagnostics_settle_delay_ms"}},
        {"[lsp.features]\nrename = \"on\"",
         "unknown field `rename`, expected one of `definition`, `references`, `hover`, `diagnostics`, "
         "`document_symbols`",
         {"lsp", "features"}},
        {"[lsp.servers.rs]\ndisabled = true", "missing field `command`", {"lsp", "servers", "rs"}},
        {"[lsp.servers.rs]\ncommand = 1", "invalid type: integer `1`, expected a string",
         {"lsp", "servers", "rs", "command"}},
        {"[lsp.servers.rs]\ncommand = \"ra\"\nargs = \"--x\"", "invalid type: string \"--x\", expected a sequence",
         {"lsp", "servers", "rs", "args"}},
        {"[lsp.servers.rs]\ncommand = \"ra\"\nretry_attempts = -1", "invalid value: integer `-1`, expected u32",
         {"lsp", "servers", "rs", "retry_attempts"}},
        {"[lsp.servers.rs]\ncommand = \"ra\"\ninit_options_mode = \"ON\"",
         "unknown variant `ON`, expected one of `on`, `auto`, `off`", {"lsp", "servers", "rs", "init_options_mode"}},
        {"[lsp.servers.rs]\ncommand = \"ra\"\ninit_options_mode = { on = [] }", "invalid type: sequence, expected unit",
         {"lsp", "servers", "rs", "init_options_mode"}},
        {"[lsp.servers.rs]\ncommand = \"ra\"\ninit_options_mode = {}",
         "invalid value: map, expected map with a single key", {"lsp", "servers", "rs", "init_options_mode"}},
        {"[lsp.servers.rs]\ncommand = \"ra\"\ninit_options_mode = 1", "invalid type: integer `1`, expected string or map",
         {"lsp", "servers", "rs", "init_options_mode"}},
        {"[lsp.servers.rs]\ncommand = \"ra\"\nfeatures = { colour = \"on\" }",
         "unknown field `colour`, expected one of `definition`, `references`, `hover`, `diagnostics`, "
         "`document_symbols`",
         {"lsp", "servers", "rs", "features"}},
        {"[lsp.servers.rs]\ncommand = \"ra\"\nfeatures = [\"on\", \"on\", \"on\", \"on\", \"on\", \"on\"]",
         "invalid length 6, expected 5 elements in sequence", {"lsp", "servers", "rs", "features"}},
        {"[lsp]\nservers = { rs = [\"ra\"] }", "invalid type: sequence, expected struct LspServerConfig",
         {"lsp", "servers", "rs"}},
        {"[lsp]\nservers = [1]", "invalid type: sequence, expected a map", {"lsp", "servers"}},
        {"lsp = 3", "invalid type: integer `3`, expected struct LspConfig", {"lsp"}},
    });
}

TEST(LspRead, NestedErrorPointsAtTheValue) {
    auto e = read_err("[lsp]\nenabled = true\n[lsp.servers.rs]\ncommand = \"ra\"\nretry_attempts = 1.5\n");
    EXPECT_EQ(e.keys, (std::vector<std::string>{"lsp", "servers", "rs", "retry_attempts"}));
    EXPECT_EQ(e.line(), 5u);
    // Columns count from 1: retry_attempts takes 14, then come a space, the equals sign and a
    // space, so 1.5 starts at 18.
    EXPECT_EQ(e.column(), 18u);
    EXPECT_NE(e.display().find("invalid type: floating point `1.5`, expected u32"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::config
