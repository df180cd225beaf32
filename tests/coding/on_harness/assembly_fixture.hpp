// Test helper: a coding tree assembled over a scratch checkout and resolved without a catalogue.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/toml/value.hpp"
#include "coding/on_harness/coding_assembly.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "config/permissions.hpp"
#include "plexus/app.hpp"
#include "support/env_of.hpp"
#include "support/git_repo.hpp"

namespace quorvel::coding::on_harness::test {

// A provider that only has a name.
std::shared_ptr<capabilities::provider::Provider> named_provider(std::string name);

struct TreeInputs {
    std::filesystem::path working_dir;
    std::filesystem::path home;
    bool attended = true;
    std::string model = "test-model";
    std::optional<std::string> system_prompt;
    HarnessOptions options;
    bool with_catalog = false;
    EnvSnapshot env;
    CatalogueRegistrar catalogue;
    HostLayerBuilder host_layer;
    CodingPatchSettings patches;
    std::shared_ptr<const config::Config> config_file;
    std::optional<config::Secret> web_search_key;
    parts::RuntimeParts parts;
    std::shared_ptr<capabilities::provider::Provider> provider;  // none: one that only has the model's name
};

Result<std::shared_ptr<HostBindings>> assemble(const TreeInputs& in);
// Assembled and resolved.
Result<plexus::App> resolve_tree(const TreeInputs& in);

const plexus::RowEntry* find_entry(const plexus::App& app, std::string_view id);
// The configuration value at `key` of the entry `id`, or null.
const toml::Value* config_value(const plexus::App& app, std::string_view id, std::string_view key);
std::optional<std::string> config_string(const plexus::App& app, std::string_view id, std::string_view key);
std::optional<bool> config_bool(const plexus::App& app, std::string_view id, std::string_view key);

}  // namespace quorvel::coding::on_harness::test

namespace quorvel::coding::on_harness::test {

// A row that mounts nothing under the given name.
std::shared_ptr<plexus::Plugin> inert_row(std::string name);

// Registers an inert row for every plugin an enabled or disabled entry of `app` names.
CatalogueRegistrar inert_catalogue_for(const plexus::App& app);

}  // namespace quorvel::coding::on_harness::test
