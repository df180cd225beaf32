// What the coding assembly reads (the resolved configuration, the harness options) and what it
// hands to mounting (the host bindings).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coding/on_harness/config_patches_settings.hpp"
#include "coding/on_harness/host_layer.hpp"
#include "coding/runtime/persona_config.hpp"
#include "config/product_dirs.hpp"
#include "config/redact.hpp"
#include "plexus/row_tree.hpp"

namespace quorvel::config {
struct Config;
}
namespace quorvel::capabilities::shell::permission_rules {
class PermissionRules;
}
namespace quorvel::plexus {
class Plugin;
}
namespace quorvel::coding {
class DelegatedModel;
class DelegatedWorkSlot;
}
namespace quorvel::coding::host_rows {
class ProviderTable;
}
namespace quorvel::coding::telemetry {
class TelemetrySink;
}
namespace quorvel::capabilities::skills {
class SkillRegistry;
}
namespace quorvel::coding::parts {
struct HooksEngine;
using SkillRegistry = capabilities::skills::SkillRegistry;
}
namespace quorvel::coding::runtime {
struct RuntimeConfig;
struct StartOptions;
}

namespace quorvel::coding::on_harness {

using Layer = std::vector<plexus::EntryOp>;

// The resolved coding configuration, as far as the assembly reads it.
struct CodingAgentConfig {
    std::filesystem::path working_dir;
    config::ProductDirs product_dirs;
    std::shared_ptr<const config::Config> config;  // the loaded `config.toml`, when there is one
    std::optional<std::filesystem::path> config_file;  // the file it was read from, when known
    std::string model;
    std::optional<std::string> system_prompt;
    bool is_attended = true;
    config::TodoEager todo_eager = config::TodoEager::auto_;
    std::string provider_kind;  // the active model's wire protocol, such as "ollama"
    CodingPatchSettings patches;  // what the configuration patches of the rows are built from
    // The configured Exa key (none where EXA_API_KEY gives its own): the host's key, which
    // `tool-web-keyed` carries in place of `tool-web`.
    std::optional<config::Secret> web_search_key;
    // Where the turn's usage events go (none: nothing is recorded), and the configured secrets
    // kept out of them.
    std::shared_ptr<telemetry::TelemetrySink> telemetry;
    config::SecretSet telemetry_secrets;
};

// A front end's choices for its coding tree.
struct HarnessOptions {
    std::string product = runtime::ProductNames{}.product;
    std::string provider = runtime::ProductNames{}.platform;
    runtime::PromptOverrides prompt_overrides;
    bool tools = true;  // false: the agent gets no tools at all
    bool memory_injection = true;
    bool web = true;
    std::vector<Layer> extra_layers;  // stacked after the configuration layers
    std::vector<std::shared_ptr<plexus::Plugin>> extra_rows;
    // The provider slot for delegated work, and the name its model goes by.
    std::shared_ptr<DelegatedWorkSlot> delegated_slot;
    std::string delegated_model_name = "delegated";
    // The front end's own link and team panel, when it has them: `front-end-feed` binds the link
    // to the tree, `team-progress` reports the members' turns to the sink.
    std::shared_ptr<const front_end::FrontEndLink> front_end_link;
    std::shared_ptr<team::TeamProgressSink> team_progress;
};

struct HostBindings {
    // In stacking order: configuration rows, persona, the options' extra layers, tools-off.
    std::vector<Layer> layers;
    // What the host layer and the catalogue's host rows read: presence, registries, host patches.
    HostRowBindings host;

    // What the host rows bind.
    std::shared_ptr<const capabilities::shell::permission_rules::PermissionRules> permission_rules;
    std::vector<std::filesystem::path> permission_files;
    std::vector<std::string> notices;  // start-up notices, such as held-back allow rules
    // Where the session rows post what the person should see (a log that stopped being written, a
    // member that cannot keep its log): the session binding's `write_slots->warning`, which the
    // runtime takes at each turn end. The same slot, so nothing else has to read it from here.
    std::shared_ptr<session_store::NoticeSlot> session_notices;
    std::shared_ptr<parts::HooksEngine> hooks_engine;
    std::shared_ptr<parts::SkillRegistry> skills;
    std::vector<std::filesystem::path> skill_dirs;  // the readable skill directories, catalogue order
    std::optional<std::string> model_name_override;
    std::shared_ptr<DelegatedModel> delegated_model;
    std::string product;
    std::string provider;

    std::filesystem::path working_dir;
    config::ProductDirs product_dirs;
    std::vector<std::shared_ptr<plexus::Plugin>> extra_rows;
    bool unattended = false;
    // The table the mounted tree's `llm` row reads its provider from; set when the tree is mounted.
    std::shared_ptr<host_rows::ProviderTable> provider_table;
};

// The assembly's view of a runtime start.
CodingAgentConfig coding_agent_config(const runtime::RuntimeConfig& config, bool attended);

}  // namespace quorvel::coding::on_harness
