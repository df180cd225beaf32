// In-place edits of providers, accounts and model entries in config.toml: only the keys an
// operation is about change; every other byte of the file stays as the person wrote it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/home.hpp"

namespace quorvel::config::provider_edit {

// Leave the key alone, write it with a value, or delete it.
template <class T>
struct FieldEdit {
    enum class Kind { leave, set, remove };
    Kind kind = Kind::leave;
    T value{};

    static FieldEdit leave() { return {}; }
    static FieldEdit set(T v) { return {Kind::set, std::move(v)}; }
    static FieldEdit remove() { return {Kind::remove, T{}}; }
    // Set when there is a value, else the `otherwise` edit.
    static FieldEdit from(const std::optional<T>& v, Kind otherwise) { return v ? set(*v) : FieldEdit{otherwise, T{}}; }
};

// One model chosen for an account.
struct ModelSelection {
    std::optional<std::uint64_t> context_window;
    std::optional<std::uint64_t> max_tokens;
    std::string model;
    std::optional<std::string> id;
    std::optional<std::string> display_name;
    std::optional<std::string> reasoning_effort;
    std::optional<std::vector<std::string>> reasoning_effort_levels;
    std::optional<std::string> api_key;
    bool make_default = false;
    std::optional<bool> supports_vision;
};

// The complete set of custom headers wanted, by name; a name without a value keeps the value
// stored now.
using HeaderEdit = std::map<std::string, std::optional<std::string>>;

struct NewProviderAccount {
    std::string id;
    std::string preset;
    std::string base_url;
    std::optional<std::string> display_name;
    std::optional<std::string> api_key;
    std::optional<HeaderEdit> headers;
    bool exact_id = false;  // refuse a taken id instead of numbering it
};

struct ProviderAccountUpdate {
    FieldEdit<std::string> display_name;
    std::string preset;
    std::string base_url;
    std::optional<std::string> api_key;
    std::optional<HeaderEdit> headers;
};

struct ModelProfileUpdate {
    std::string model;
    FieldEdit<std::string> display_name;
    FieldEdit<std::string> reasoning_effort;
    FieldEdit<std::string> reasoning_history;
    FieldEdit<std::vector<std::string>> reasoning_effort_levels;
    FieldEdit<std::uint64_t> max_tokens;
    FieldEdit<bool> supports_vision;
    std::optional<std::uint64_t> context_window;
    bool make_default = false;
};

enum class EditErrorKind {
    NameRules,             // the account id is empty after cleaning
    NeedsEndpoint,         // no base URL, and the preset has no default address
    ModelEmpty,            // a blank model name, or none where models are required
    ManagedAccountChange,  // accounts served by the signed gateway are kept by signing in
    ManagedAccountRemove,
    ManagedAccountModels,
    ManagedProfileChange,
    ManagedProfileRemove,
    NotFound,
    IdTaken,
    ModelExists,
    LegacyDisplayName,  // a display name for a legacy [providers.<name>] entry
    WriteFailed,        // locking, reading, parsing, editing or saving failed
};

struct ProviderEditError {
    EditErrorKind kind;
    // The account, provider or entry the operation was about; for WriteFailed the error text
    // with its causes, each after ": ".
    std::string detail;
    bool operator==(const ProviderEditError&) const = default;
};

template <class T>
using EditResult = Result<T, ProviderEditError>;

struct CreatedAccount {
    std::string id;
    std::vector<std::string> entry_ids;
};

// Adds model entries `<account>/<model>` (numbered "-2", "-3" ... when taken) to an account,
// creating the account from its preset when the file has neither it nor a legacy provider of
// that name; the first selection carrying a key sets the account's key.
EditResult<std::vector<std::string>> apply_account_models(const ConfigFile& file, std::string_view account,
                                                          const std::vector<ModelSelection>& selections,
                                                          bool refuse_existing);
EditResult<CreatedAccount> create_provider_account(const ConfigFile& file, const NewProviderAccount& request,
                                                   const std::vector<ModelSelection>& selections);
EditResult<void> update_provider_account(const ConfigFile& file, std::string_view name,
                                         const ProviderAccountUpdate& update);
// Removes the account or legacy provider and every model entry of it, then the defaults that
// no longer resolve.
EditResult<void> delete_provider_account(const ConfigFile& file, std::string_view name);
EditResult<void> update_model_profile(const ConfigFile& file, std::string_view id, const ModelProfileUpdate& update);
EditResult<void> delete_model_profile(const ConfigFile& file, std::string_view id);
// Removes `default_model` and `default_provider` when they no longer resolve.
EditResult<void> clear_dangling_defaults(const ConfigFile& file);

// ASCII letters, digits, '-', '.' and '_' kept; every run of anything else becomes one '-'
// (unless a '-' precedes it); leading and trailing '-' trimmed.
std::string sanitize_account_id(std::string_view text);

}  // namespace quorvel::config::provider_edit
