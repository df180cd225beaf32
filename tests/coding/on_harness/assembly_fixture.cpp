// Test helper implementation: assembling and resolving scratch coding trees.
#include "assembly_fixture.hpp"

#include "capabilities/provider/provider.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::on_harness::test {

namespace fixture_detail {

// Turns a plain set of test inputs into an assembled, resolved coding tree and gives tests short
// ways to look into the result. The inputs are copied into a CodingAgentConfig and assembled into
// host bindings, which go with the mount inputs to mount_host_rows; the lookup helpers then search
// the App it returns by entry id. The provider and plugin classes answer with fixed values, so a
// tree can be resolved with no model service or working plugin behind it.
class NamedProvider final : public capabilities::provider::Provider {
public:
    explicit NamedProvider(std::string name) : name_(std::move(name)) {}
    std::string_view model() const override { return name_; }
    std::uint32_t context_window() const override { return 0; }
    bool supports_vision() const override { return false; }
    std::vector<std::string> reasoning_effort_levels() const override { return {}; }
    void set_session_id(std::string_view) override {}
    async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>> request(
        const std::vector<kernel::Message>&, const std::vector<kernel::ToolDef>&,
        const capabilities::provider::RequestOptions&) override {
        // A request ends at once with a default ProviderError and no stream, so a test that runs a
        // real turn must put its own provider in TreeInputs.
        co_return capabilities::provider::ProviderError{};
    }

private:
    std::string name_;
};

class InertRow final : public plexus::Plugin {
public:
    explicit InertRow(std::string name) : name_(std::move(name)) {}
    std::string_view id() const override { return name_; }
    std::string_view description() const override { return "inert"; }
    plexus::Async<Result<void>> mount(plexus::Context, const plexus::RowConfig&) override { co_return ok(); }

private:
    std::string name_;
};

}  // namespace fixture_detail

std::shared_ptr<plexus::Plugin> inert_row(std::string name) {
    return std::make_shared<fixture_detail::InertRow>(std::move(name));
}

CatalogueRegistrar inert_catalogue_for(const plexus::App& app) {
    std::vector<std::string> names;
    // The names are copied out, so the returned registrar can outlive `app`.
    for (const auto& entry : app.entries) names.push_back(entry.plugin);
    return [names](plexus::PluginRegistry& registry, const HostBindings&, auto, bool) {
        // Several entries may name one plugin, and the list is not deduplicated, so a name is
        // registered just when the registry does not have it yet.
        for (const auto& name : names)
            if (!plexus::plugin::find(registry, name)) plexus::plugin::register_plugin(registry, inert_row(name));
    };
}

std::shared_ptr<capabilities::provider::Provider> named_provider(std::string name) {
    return std::make_shared<fixture_detail::NamedProvider>(std::move(name));
}

Result<std::shared_ptr<HostBindings>> assemble(const TreeInputs& in) {
    CodingAgentConfig config;
    config.working_dir = in.working_dir;
    config.product_dirs.user_data_dir = in.home;
    config.model = in.model;
    config.system_prompt = in.system_prompt;
    config.is_attended = in.attended;
    config.patches = in.patches;
    config.config = in.config_file;
    config.web_search_key = in.web_search_key;
    return assemble_coding_harness(config, config::PermissionsConfig{}, in.parts, in.options);
}

Result<plexus::App> resolve_tree(const TreeInputs& in) {
    auto bindings = assemble(in);
    if (!bindings) return std::move(bindings).error();
    MountInputs mount;
    // The fallback reports `in.model` as its model(), which lets a test recognise it later.
    mount.provider = in.provider ? in.provider : named_provider(in.model);
    mount.with_catalog = in.with_catalog;
    mount.register_catalogue = in.catalogue;
    mount.host_layer = in.host_layer;
    // A pointer into the caller's inputs, so `in` has to stay alive during the mount_host_rows
    // call.
    mount.env = &in.env;
    return mount_host_rows(**bindings, mount);
}

const plexus::RowEntry* find_entry(const plexus::App& app, std::string_view id) {
    for (const auto& entry : app.entries)
        if (entry.id == id) return &entry;
    return nullptr;
}

// The returned pointer leads into `app` and is valid while that app and its entries stay
// unchanged.
const toml::Value* config_value(const plexus::App& app, std::string_view id, std::string_view key) {
    const plexus::RowEntry* entry = find_entry(app, id);
    // An entry without configuration counts as having no such key, and the check comes before
    // table() is dereferenced.
    if (!entry || entry->config.empty()) return nullptr;
    return entry->config.table()->find(key);
}

std::optional<std::string> config_string(const plexus::App& app, std::string_view id, std::string_view key) {
    const toml::Value* value = config_value(app, id, key);
    // A value of another type gives the same empty result as a missing key.
    if (!value || !value->is_string()) return std::nullopt;
    return value->text;
}

std::optional<bool> config_bool(const plexus::App& app, std::string_view id, std::string_view key) {
    const toml::Value* value = config_value(app, id, key);
    if (!value || value->kind != toml::Kind::boolean) return std::nullopt;
    return value->boolean;
}

}  // namespace quorvel::coding::on_harness::test
