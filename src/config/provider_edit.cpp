// The provider edits: checks against the loaded configuration, then one locked transaction on
// the file's own text.
#include "config/provider_edit.hpp"

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "base/toml/document.hpp"
#include "config/gateway.hpp"
#include "config/headers.hpp"
#include "config/load_config.hpp"
#include "config/model_resolution.hpp"
#include "config/presets.hpp"
#include "config/read.hpp"
#include "config/remove_entry.hpp"

namespace quorvel::config::provider_edit {
namespace {

using toml::Document;
using toml::KeyPath;
using toml::Value;
using Kind = FieldEdit<std::string>::Kind;
using Step = Result<void, ProviderEditError>;

// Edits provider, account and model entries in the configuration file while keeping the rest of
// its text. Each public function first checks the request against a freshly loaded `Config`, then
// passes a callback to `transaction`, which locks the file, parses its current text, runs the
// callback on that document and saves it. The helpers return a `Step`, and callers chain them so
// that the first failure ends the edit before anything is saved. Names and ids that must be unique
// are chosen inside the callback, from the locked document, because the earlier `Config` may be
// out of date by then.
ProviderEditError failed(const Error& error) { return {EditErrorKind::WriteFailed, error.to_string()}; }
ProviderEditError failed(std::string text) { return {EditErrorKind::WriteFailed, std::move(text)}; }
ProviderEditError refused(EditErrorKind kind, std::string_view name = {}) { return {kind, std::string(name)}; }

Step done(Result<void> r) {
    if (!r) return failed(r.error());
    return {};
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }
bool blank(std::string_view text) { return text::is_blank(text); }

Value text_value(std::string s) { return Value::make_string(std::move(s)); }
// Starts from an integer value of 0, then drops its text and puts in `n`, so that nothing written
// for the 0 stays beside the new number.
Value count_value(std::uint64_t n) {
    Value v = Value::make_integer(0);
    v.text.clear();
    v.integer = n;
    return v;
}
Value list_value(const std::vector<std::string>& items) {
    std::vector<Value> out;
    for (const auto& item : items) out.push_back(text_value(item));
    return Value::make_array(std::move(out));
}

// The locked read-modify-write of the file around `edit`.
template <class Edit>
Step transaction(const ConfigFile& file, Edit&& edit) {
    // The lock is taken before the file is read. Taken later, another holder of the lock could
    // save between the read and the write here, and its change would be lost.
    auto lock = file.lock();
    if (!lock) return failed(lock.error());
    // Run at once as a lambda, so that every early return inside it still reaches the unlock
    // below.
    Step body = [&]() -> Step {
        // A gate only: the loaded result is thrown away, but a file that the normal reader rejects
        // is not edited. A missing file passes.
        if (auto loaded = read_config_file(file.path); !loaded && loaded.error().kind() != ErrorKind::not_found) {
            return failed(loaded.error());
        }
        // Stays empty when the file does not exist, so the first edit starts from an empty
        // document.
        std::string text;
        if (auto read = read_config_bytes(file.path, "Failed to read config document: "); read) {
            text = std::move(*read);
        } else if (read.error().kind() != ErrorKind::not_found) {
            return failed(read.error());
        }
        auto doc = Document::parse(std::move(text), config_parse_options());
        if (!doc) {
            // A parse error can quote the file, so secrets are masked before its text goes into
            // the message.
            TomlReadError error = std::move(doc).error();
            mask_secrets_in(error);
            return failed(Error(ErrorKind::invalid_data, error.display())
                              .context("Failed to parse config document: " + file.path.string()));
        }
        // The edit has touched only the document in memory so far; returning here leaves the file
        // as it was, however many steps had succeeded.
        if (Step edited = edit(*doc); !edited) return edited;
        if (auto saved = save_config_text(file.path, doc->text()); !saved) return failed(saved.error());
        return {};
    }();
    auto unlocked = lock->unlock();
    // The edit's own error comes before an unlock error. When only the unlock fails, the caller
    // gets `WriteFailed` although the new text is already saved.
    if (!body) return body;
    if (!unlocked) return failed(unlocked.error());
    return {};
}

// --- Document primitives ---

std::vector<std::string> table_keys(const Document& doc, std::string_view key) {
    std::vector<std::string> out;
    const Value* item = doc.root().find(key);
    // A missing key or one that is not a table gives no names. Inline tables are listed too, so
    // their names count as taken even though `ensure_entry_table` refuses to edit them.
    if (!item || !item->is_table()) return out;
    for (const auto& entry : item->entries()) out.push_back(entry.key);
    return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The entry's standard table, made when missing. Entries written inline (or a whole inline
// `providers`, `provider_accounts` or `models`) are refused rather than replaced: they hold what
// the person wrote.
Step ensure_entry_table(Document& doc, const std::string& key, const std::string& name) {
    if (const Value* top = doc.root().find(key); top && !top->is_standard_table()) {
        return failed("`" + key + "` is not written as [" + key + ".<name>] tables; change it by hand");
    }
    if (const Value* entry = doc.get({key, name}); entry && !entry->is_standard_table()) {
        return failed("[" + key + "." + name + "] is not written as a table of its own; change it by hand");
    }
    return done(doc.ensure_table({key, name}));
}

Step set_key(Document& doc, const KeyPath& table, std::string_view key, const Value& value) {
    return done(doc.set(table, key, value));
}

Step remove_key(Document& doc, KeyPath path, std::string_view key) {
    // Removing something that is not there succeeds, including when the table itself is missing,
    // so callers need not look first.
    if (!doc.get(path) || !doc.get(path)->find(key)) return {};
    path.emplace_back(key);
    auto removed = doc.remove(path);
    if (!removed) return failed(removed.error());
    return {};
}

template <class T, class ToValue>
Step apply_field_edit(Document& doc, const KeyPath& table, std::string_view key, const FieldEdit<T>& edit,
                      ToValue&& to_value) {
    // `leave` touches nothing, not even to check that the table exists, and `to_value` runs only
    // for `set`. The return after the switch is reached only by a kind outside these three.
    switch (edit.kind) {
        case FieldEdit<T>::Kind::leave: return {};
        case FieldEdit<T>::Kind::set: return set_key(doc, table, key, to_value(edit.value));
        case FieldEdit<T>::Kind::remove: return remove_key(doc, table, key);
    }
    return {};
}

Step text_edit(Document& doc, const KeyPath& table, std::string_view key, const FieldEdit<std::string>& edit) {
    return apply_field_edit(doc, table, key, edit, [](const std::string& s) { return text_value(s); });
}

Step set_default_model(Document& doc, const std::optional<std::string>& id) {
    // The empty path stands for the root of the document, where `default_model` lives.
    if (id) return set_key(doc, {}, "default_model", text_value(*id));
    return remove_key(doc, {}, "default_model");
}

std::optional<std::string> text_at(const Document& doc, const KeyPath& path) {
    const Value* v = doc.get(path);
    // A value of another type is treated like a missing one.
    if (!v || !v->is_string()) return std::nullopt;
    return v->text;
}

// Gives nothing when the text is blank or equals the preset's default, so the default is not
// written into the file as if it had been chosen. The comparison is exact after trimming: the
// default with one extra trailing slash counts as explicit.
std::optional<std::string> explicit_base_url(std::string_view text, std::string_view preset_id) {
    std::string url = trimmed(text);
    if (url.empty()) return std::nullopt;
    const ProviderPreset* preset = find_preset(preset_id);
    if (preset && preset->default_base_url && *preset->default_base_url == url) return std::nullopt;
    return url;
}

std::uint64_t default_context_window(std::string_view protocol) { return protocol == "ollama" ? 8000 : 128000; }

// The edit is a full replacement list. No edit leaves the headers alone, an empty list removes
// them, and a stored header that is not listed is dropped. A listed header without a value keeps
// the stored value, so a caller that was shown only names can send them back.
Step write_headers(Document& doc, const std::string& key, const std::string& name, const std::optional<HeaderEdit>& edit) {
    if (!edit) return {};
    // All headers are checked before the document changes. Duplicates are found by lowered name,
    // so `X-Id` followed by `x-id` is refused.
    std::set<std::string> seen;
    for (const auto& [header, value] : *edit) {
        HeaderNameCheck check = validate_header_name(header);
        if (!check.lowered) return failed(std::string(check.error));
        if (!seen.insert(*check.lowered).second) return failed(std::string(kDuplicateHeaderName));
        if (value) {
            if (auto bad = validate_header_value(*value)) return failed(std::string(*bad));
        }
    }
    if (Step made = ensure_entry_table(doc, key, name); !made) return made;
    // Looked up after the table is ensured and read before `headers` is overwritten below, since
    // the kept values come from here.
    const Value* stored = doc.get({key, name, "headers"});
    Value table = Value::make_inline_table();
    for (const auto& [header, value] : *edit) {
        std::optional<std::string> kept = value;
        if (!kept && stored && stored->is_table()) {
            for (const auto& entry : stored->entries()) {
                // Stored names are matched without regard to ASCII case; if several match, the
                // last one wins. The new table then uses the spelling given in the edit.
                if (text::ascii_iequals(entry.key, header) && entry.value.is_string()) kept = entry.value.text;
            }
        }
        // Fails instead of writing an empty value or silently dropping the header.
        if (!kept) return failed(std::string("Cannot preserve a header that is not stored"));
        table.insert(header, text_value(*kept));
    }
    if (table.entries().empty()) return remove_key(doc, {key, name}, "headers");
    return set_key(doc, {key, name}, "headers", table);
}

// A key goes into a request header, so it may hold no control characters (a pasted line break).
Step check_api_key(const std::string& key) {
    // `validate_header_value` returns something only for a bad value. The message is built from
    // fixed text, so the key itself does not appear in it.
    if (validate_header_value(key)) return failed(std::string(kInvalidHeaderValue) + " in `api_key`");
    return {};
}

// Creates the account table or updates it in place. `base_url` has no "leave" state: passing
// nothing removes the stored one, so a caller that wants to keep it must read it and pass it back.
// `api_key`, `display_name` and `headers` can be left alone.
Step upsert_account_table(Document& doc, const std::string& name, std::string_view preset_id,
                          const std::optional<std::string>& base_url, const FieldEdit<std::string>& api_key,
                          const FieldEdit<std::string>& display_name, const std::optional<HeaderEdit>& headers) {
    const KeyPath at{"provider_accounts", name};
    Step step = ensure_entry_table(doc, "provider_accounts", name);
    if (step) step = set_key(doc, at, "provider", text_value(std::string(preset_id)));
    if (step) step = base_url ? set_key(doc, at, "base_url", text_value(*base_url)) : remove_key(doc, at, "base_url");
    // Checked before it is written, and only for `set`, since the other kinds bring no new key.
    if (step && api_key.kind == FieldEdit<std::string>::Kind::set) step = check_api_key(api_key.value);
    if (step) step = text_edit(doc, at, "api_key", api_key);
    if (step) step = text_edit(doc, at, "display_name", display_name);
    if (step) step = write_headers(doc, "provider_accounts", name, headers);
    return step;
}

Step legacy_missing(std::string_view name) { return failed("配置里没有 [providers." + std::string(name) + "]"); }

bool has_legacy_table(const Document& doc, const std::string& name) {
    const Value* providers = doc.root().find("providers");
    // Both levels must be standard tables; an inline `providers` or an inline entry counts as
    // absent for the legacy edits.
    if (!providers || !providers->is_standard_table()) return false;
    const Value* entry = providers->find(name);
    return entry && entry->is_standard_table();
}

Step update_legacy_provider(Document& doc, const std::string& name, const std::optional<std::string>& type,
                            const std::optional<std::string>& base_url, const std::optional<std::string>& api_key) {
    // Legacy entries are only updated, never created: new ones go to `provider_accounts`.
    if (!has_legacy_table(doc, name)) return legacy_missing(name);
    const KeyPath at{"providers", name};
    // A default `Step` is a success, so a call with no values given changes nothing and still
    // succeeds.
    Step step;
    if (type) step = set_key(doc, at, "type", text_value(*type));
    if (step && base_url) step = set_key(doc, at, "base_url", text_value(*base_url));
    if (step && api_key) step = check_api_key(*api_key);
    if (step && api_key) step = set_key(doc, at, "api_key", text_value(*api_key));
    return step;
}

// The values shared by a model entry and a legacy provider entry. `context_window` is always
// written, so whoever fills this must replace the 0; the other fields can each be set, removed or
// left.
struct ProfileFields {
    std::uint64_t context_window = 0;
    FieldEdit<bool> supports_vision;
    FieldEdit<std::string> reasoning_effort;
    FieldEdit<std::vector<std::string>> reasoning_effort_levels;
    FieldEdit<std::uint64_t> max_tokens;
    FieldEdit<std::string> reasoning_history;
};

Step write_profile_fields(Document& doc, const KeyPath& at, const ProfileFields& f) {
    Step step = set_key(doc, at, "context_window", count_value(f.context_window));
    if (step) step = apply_field_edit(doc, at, "supports_vision", f.supports_vision, [](bool b) { return Value::make_boolean(b); });
    if (step) step = text_edit(doc, at, "reasoning_effort", f.reasoning_effort);
    if (step) step = apply_field_edit(doc, at, "reasoning_effort_levels", f.reasoning_effort_levels, list_value);
    if (step) step = apply_field_edit(doc, at, "max_tokens", f.max_tokens, count_value);
    if (step) step = text_edit(doc, at, "reasoning_history", f.reasoning_history);
    return step;
}

// Serves both new and existing ids. An existing table is kept, so keys not named here, such as
// `note` or `system_prompt`, survive the update.
Step write_model_entry(Document& doc, const std::string& id, const std::string& account, const std::string& model,
                       const FieldEdit<std::string>& display_name, const ProfileFields& fields) {
    const KeyPath at{"models", id};
    Step step = ensure_entry_table(doc, "models", id);
    // `origin` and `rank` do not outlive a write through here, whether the entry was just added or
    // changed.
    if (step) step = remove_key(doc, at, "origin");
    if (step) step = remove_key(doc, at, "rank");
    if (step) step = set_key(doc, at, "account", text_value(account));
    if (step) step = set_key(doc, at, "model", text_value(model));
    if (step) step = text_edit(doc, at, "display_name", display_name);
    if (step) step = write_profile_fields(doc, at, fields);
    return step;
}

// One model entry with its id already settled. Planning the whole list first means that a refused
// selection is found before any model is written.
struct PlannedEntry {
    std::string id;
    std::string model;
    std::optional<std::string> display_name;
    ProfileFields fields;
    bool make_default = false;
};

// Reads the document without changing it and settles an id for each selection in order. One
// refusal ends the whole plan.
Result<std::vector<PlannedEntry>, ProviderEditError> plan_models(const Document& doc, const std::string& account,
                                                                  std::string_view protocol,
                                                                  const std::vector<ModelSelection>& selections,
                                                                  bool refuse_existing) {
    // Legacy provider names are reserved as well, because the model functions below accept an id
    // from either table and could not tell two equal ones apart.
    std::vector<std::string> taken = table_keys(doc, "models");
    for (auto& name : table_keys(doc, "providers")) taken.push_back(std::move(name));
    std::vector<std::string> existing;
    if (refuse_existing) {
        if (const Value* models = doc.root().find("models"); models && models->is_table()) {
            for (const auto& entry : models->entries()) {
                const Value* owner = entry.value.is_table() ? entry.value.find("account") : nullptr;
                const Value* name = entry.value.is_table() ? entry.value.find("model") : nullptr;
                // Only entries bound to this account count, so two accounts may offer the same
                // model. Entries with missing or non-text fields are passed over.
                if (owner && owner->is_string() && owner->text == account && name && name->is_string())
                    existing.push_back(name->text);
            }
        }
    }
    std::vector<PlannedEntry> out;
    for (const ModelSelection& s : selections) {
        PlannedEntry e;
        e.model = trimmed(s.model);
        if (refuse_existing) {
            if (contains(existing, e.model)) return refused(EditErrorKind::ModelExists, e.model);
            // Adding each model as it is planned also refuses a model listed twice in the same
            // request.
            existing.push_back(e.model);
        }
        // An id that was asked for must be free, since changing it silently would surprise the
        // caller; a generated one may be altered until it fits.
        if (s.id && !blank(*s.id)) {
            e.id = trimmed(*s.id);
            if (contains(taken, e.id)) return refused(EditErrorKind::IdTaken, e.id);
        } else {
            const std::string candidate = account + "/" + e.model;
            e.id = candidate;
            // With `acme/m1` and `acme/m1-2` taken, account `acme` and model `m1` get `acme/m1-3`.
            for (int n = 2; contains(taken, e.id); ++n) e.id = candidate + "-" + std::to_string(n);
        }
        // Reserves the id for the rest of this request, which the document does not show yet.
        taken.push_back(e.id);
        if (s.display_name && !blank(*s.display_name)) e.display_name = trimmed(*s.display_name);
        // Without a window in the selection, the protocol word `ollama` gives 8000 and any other
        // gives 128000.
        e.fields.context_window = s.context_window.value_or(default_context_window(protocol));
        // The id is new to both tables, so for these optional fields leaving a key and removing it
        // end the same way: the key is absent.
        e.fields.max_tokens = FieldEdit<std::uint64_t>::from(s.max_tokens, FieldEdit<std::uint64_t>::Kind::leave);
        e.fields.reasoning_effort = FieldEdit<std::string>::from(s.reasoning_effort, Kind::remove);
        e.fields.reasoning_effort_levels = FieldEdit<std::vector<std::string>>::from(
            s.reasoning_effort_levels, FieldEdit<std::vector<std::string>>::Kind::remove);
        e.fields.supports_vision = FieldEdit<bool>::from(s.supports_vision, FieldEdit<bool>::Kind::remove);
        e.make_default = s.make_default;
        out.push_back(std::move(e));
    }
    return out;
}

Step write_models(Document& doc, const std::string& account, const std::vector<PlannedEntry>& planned) {
    for (const PlannedEntry& e : planned) {
        Step step = write_model_entry(doc, e.id, account, e.model, FieldEdit<std::string>::from(e.display_name, Kind::leave),
                                      e.fields);
        // Set only once the entry itself is written. If several selections ask to be the default,
        // the last one wins.
        if (step && e.make_default) step = set_default_model(doc, e.id);
        if (!step) return step;
    }
    return {};
}

template <class T>
EditResult<T> with_result(Step step, T value) {
    // On failure the value is dropped, so ids collected before a later step failed do not reach
    // the caller.
    if (!step) return std::move(step).error();
    return value;
}

}  // namespace

// Keeps ASCII letters, digits, `-`, `.` and `_`, and turns each run of other bytes into one `-`,
// then trims dashes at both ends: ` My Team!! 1 ` becomes `-My-Team-1-` and then `My-Team-1`. A
// character of several UTF-8 bytes also yields one dash. Dashes already in the text are not
// merged, so `a--b` stays.
std::string sanitize_account_id(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        if (kept) out += c;
        else if (out.empty() || out.back() != '-') out += '-';
    }
    const std::size_t first = out.find_first_not_of('-');
    // Nothing usable was left; `create_provider_account` answers this empty id with `NameRules`.
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// Adds model entries to an account and returns their ids in the order of the selections. An
// account name found in neither table gets a new account table on the way, so this also works for
// a preset that has not been set up yet.
EditResult<std::vector<std::string>> apply_account_models(const ConfigFile& file, std::string_view account_name,
                                                          const std::vector<ModelSelection>& selections,
                                                          bool refuse_existing) {
    const std::string account(account_name);
    const Config config = Config::load_or_default(file.path);
    if (provider_uses_gateway(config, account)) return refused(EditErrorKind::ManagedAccountModels, account);
    if (selections.empty()) return refused(EditErrorKind::ModelEmpty);
    for (const auto& s : selections) {
        if (blank(s.model)) return refused(EditErrorKind::ModelEmpty);
    }
    const ProviderAccountMap catalog = account_catalog(config);
    const auto known = catalog.find(account);
    // For an unlisted account its own name is tried as the preset id.
    const ProviderPreset& preset = preset_or_default(known != catalog.end() ? known->second.provider : account);
    const std::string protocol(protocol_word(preset.protocol));
    std::optional<std::string> key;
    for (const auto& s : selections) {
        if (!s.api_key) continue;
        if (!blank(*s.api_key)) key = trimmed(*s.api_key);
        // The first selection that carries a key decides, even when that key is blank: a blank one
        // means no key change, and later keys are not looked at.
        break;
    }
    std::vector<std::string> ids;
    Step step = transaction(file, [&](Document& doc) -> Step {
        // Asked of the locked document, not of `config`, because the account may have been added
        // or removed since that was loaded.
        const bool is_account = contains(table_keys(doc, "provider_accounts"), account);
        const bool is_legacy = contains(table_keys(doc, "providers"), account);
        const auto key_edit = FieldEdit<std::string>::from(key, Kind::leave);
        Step s;
        // Three cases touch the account: a new one gets a table with the preset's default address,
        // a legacy one gets only its key, and an existing account gets only its key. An existing
        // entry without a new key is left as it is.
        if (!is_account && !is_legacy) {
            std::optional<std::string> base;
            if (preset.default_base_url) base = std::string(*preset.default_base_url);
            s = upsert_account_table(doc, account, preset.id, base, key_edit, {}, std::nullopt);
        } else if (!is_account && key) {
            s = update_legacy_provider(doc, account, std::nullopt, std::nullopt, key);
        } else if (is_account && key) {
            // The provider and address are read back only to be passed on unchanged; otherwise
            // `upsert_account_table` would overwrite the first and remove the second.
            auto current = text_at(doc, {"provider_accounts", account, "provider"});
            auto base = text_at(doc, {"provider_accounts", account, "base_url"});
            s = upsert_account_table(doc, account, current ? *current : std::string(preset.id), base, key_edit, {},
                                     std::nullopt);
        }
        if (!s) return s;
        auto planned = plan_models(doc, account, protocol, selections, refuse_existing);
        // The account may already be changed in the document, but an error here keeps that from
        // being saved too.
        if (!planned) return std::move(planned).error();
        for (const auto& e : *planned) ids.push_back(e.id);
        return write_models(doc, account, *planned);
    });
    return with_result(std::move(step), ids);
}

// Creates an account and its models in one transaction, so either both are saved or neither is.
// The id in the result can differ from the one requested, through cleaning, a prefix or a numeric
// suffix, and callers must use the returned one.
EditResult<CreatedAccount> create_provider_account(const ConfigFile& file, const NewProviderAccount& request,
                                                   const std::vector<ModelSelection>& selections) {
    const ProviderPreset& preset = preset_or_default(request.preset);
    // A blank address is accepted only when the preset has a default to fall back on.
    if (blank(request.base_url) && !preset.default_base_url) return refused(EditErrorKind::NeedsEndpoint);
    for (const auto& s : selections) {
        if (blank(s.model)) return refused(EditErrorKind::ModelEmpty);
    }
    std::string id = sanitize_account_id(request.id);
    if (id.empty()) return refused(EditErrorKind::NameRules);
    // Ids that `is_brevix_provider` recognises are moved aside with a prefix; the clash check
    // below then runs on the prefixed id.
    if (is_brevix_provider(id)) id = "custom-" + id;
    const std::optional<std::string> base_url = explicit_base_url(request.base_url, preset.id);
    std::optional<std::string> key, display;
    if (request.api_key && !blank(*request.api_key)) key = trimmed(*request.api_key);
    if (request.display_name && !blank(*request.display_name)) display = trimmed(*request.display_name);

    CreatedAccount created;
    Step step = transaction(file, [&](Document& doc) -> Step {
        std::vector<std::string> taken = table_keys(doc, "provider_accounts");
        for (auto& name : table_keys(doc, "providers")) taken.push_back(std::move(name));
        std::string chosen = id;
        if (request.exact_id) {
            for (const auto& name : taken) {
                // An exact id is refused even when it differs only in ASCII case, while the
                // automatic branch compares exactly. With `team` and `team-2` taken, that branch
                // turns `team` into `team-3`.
                if (text::ascii_iequals(name, id)) return refused(EditErrorKind::IdTaken, id);
            }
        } else {
            for (int n = 2; contains(taken, chosen); ++n) chosen = id + "-" + std::to_string(n);
        }
        // Planned after the account id is final, because generated model ids begin with it.
        auto planned = plan_models(doc, chosen, protocol_word(preset.protocol), selections, /*refuse_existing=*/false);
        if (!planned) return std::move(planned).error();
        Step s = upsert_account_table(doc, chosen, preset.id, base_url, FieldEdit<std::string>::from(key, Kind::leave),
                                      FieldEdit<std::string>::from(display, Kind::leave), request.headers);
        if (s) s = write_models(doc, chosen, *planned);
        created.id = chosen;
        for (const auto& e : *planned) created.entry_ids.push_back(e.id);
        return s;
    });
    return with_result(std::move(step), created);
}

// Updates an entry in either form. When the name exists in both tables, the account table is the
// one changed. A blank key means the stored key stays, unless the protocol change below removes
// it.
EditResult<void> update_provider_account(const ConfigFile& file, std::string_view name_view,
                                         const ProviderAccountUpdate& update) {
    const std::string name(name_view);
    const Config config = Config::load_or_default(file.path);
    if (provider_uses_gateway(config, name)) return refused(EditErrorKind::ManagedAccountChange, name);
    const auto account = config.provider_accounts.find(name);
    const auto legacy = config.providers.find(name);
    if (account == config.provider_accounts.end() && legacy == config.providers.end())
        return refused(EditErrorKind::NotFound, name);
    const ProviderPreset& wanted = preset_or_default(update.preset);
    std::string current_id;
    // An account without a provider is taken to be named after its preset; a legacy entry is
    // identified by its `type`.
    if (account != config.provider_accounts.end()) current_id = account->second.provider.empty() ? name : account->second.provider;
    else current_id = legacy->second.type;
    const ProviderPreset& current = preset_or_default(current_id);
    const bool protocol_changed = current.protocol != wanted.protocol;
    std::optional<std::string> key;
    if (update.api_key && !blank(*update.api_key)) key = trimmed(*update.api_key);
    const std::string base_text = trimmed(update.base_url);

    // The legacy form has no display name, so setting one is refused. Here a blank address keeps
    // the stored one, whereas for an account table it removes it.
    if (account == config.provider_accounts.end()) {
        if (update.display_name.kind == Kind::set) return refused(EditErrorKind::LegacyDisplayName, name);
        std::optional<std::string> type;
        // The type is rewritten only when the protocol differs, so an equivalent spelling in the
        // file is kept.
        if (protocol_changed) type = std::string(protocol_word(wanted.protocol));
        std::optional<std::string> base;
        if (!base_text.empty()) base = base_text;
        return transaction(file, [&](Document& doc) -> Step {
            Step s = update_legacy_provider(doc, name, type, base, key);
            if (s) s = write_headers(doc, "providers", name, update.headers);
            return s;
        });
    }
    // A different preset with the same protocol does not replace the stored provider id; only a
    // change of protocol does.
    const std::string preset_id = protocol_changed ? std::string(wanted.id) : current_id;
    const std::optional<std::string> base_url = explicit_base_url(update.base_url, preset_id);
    const ProviderPreset* written = find_preset(preset_id);
    // With no address of its own the account relies on the preset's default, so the preset that
    // will be written must be known and have one.
    if (!base_url && !(written && written->default_base_url)) return refused(EditErrorKind::NeedsEndpoint);
    FieldEdit<std::string> key_edit = FieldEdit<std::string>::from(key, Kind::leave);
    // Moving to a protocol whose preset needs no key drops the stored key, and this wins over a
    // key sent in the same update.
    if (protocol_changed && !wanted.requires_api_key) key_edit = FieldEdit<std::string>::remove();
    return transaction(file, [&](Document& doc) -> Step {
        return upsert_account_table(doc, name, preset_id, base_url, key_edit, update.display_name, update.headers);
    });
}

// Reads the file again, so it must run after a removal has been saved; run earlier, it would still
// find the old entries. When both defaults resolve, it returns without locking or writing.
EditResult<void> clear_dangling_defaults(const ConfigFile& file) {
    const Config config = Config::load_or_default(file.path);
    const bool model_dangles = config.default_model && !resolve_model(config, *config.default_model);
    // An empty `default_provider` means that none is set, so there is nothing to clear.
    const bool provider_dangles = !config.default_provider.empty() && !resolve_model(config, config.default_provider);
    if (!model_dangles && !provider_dangles) return {};
    return transaction(file, [&](Document& doc) -> Step {
        Step s;
        if (model_dangles) s = set_default_model(doc, std::nullopt);
        if (s && provider_dangles) s = remove_key(doc, {}, "default_provider");
        return s;
    });
}

EditResult<void> delete_provider_account(const ConfigFile& file, std::string_view name_view) {
    const std::string name(name_view);
    const Config config = Config::load_or_default(file.path);
    if (provider_uses_gateway(config, name)) return refused(EditErrorKind::ManagedAccountRemove, name);
    if (!config.provider_accounts.count(name) && !config.providers.count(name)) return refused(EditErrorKind::NotFound, name);
    std::vector<std::string> models;
    // Collects the entries bound to this account, which would otherwise name an account that no
    // longer exists.
    for (const auto& [id, profile] : config.models) {
        if (profile.account == name) models.push_back(id);
    }
    Step step = transaction(file, [&](Document& doc) -> Step {
        // The name may be in either table or in both, so it is removed from both.
        remove_table_entry(doc, "provider_accounts", name);
        remove_table_entry(doc, "providers", name);
        for (const auto& id : models) remove_table_entry(doc, "models", id);
        return {};
    });
    if (!step) return step;
    // A second transaction, after the first is saved: an error from here is returned although the
    // account is already gone.
    return clear_dangling_defaults(file);
}

// Changes a model entry, or the model part of a legacy provider entry when the id is found only
// there.
EditResult<void> update_model_profile(const ConfigFile& file, std::string_view id_view, const ModelProfileUpdate& update) {
    const std::string id(id_view);
    const Config config = Config::load_or_default(file.path);
    if (model_uses_gateway(config, id)) return refused(EditErrorKind::ManagedProfileChange, id);
    if (blank(update.model)) return refused(EditErrorKind::ModelEmpty);
    const bool is_entry = config.models.count(id) > 0;
    if (!is_entry) {
        if (!config.providers.count(id)) return refused(EditErrorKind::NotFound, id);
        if (update.display_name.kind == Kind::set) return refused(EditErrorKind::LegacyDisplayName, id);
    }
    const ModelProfileMap catalog = model_catalog(config);
    const auto listed = catalog.find(id);
    // `write_model_entry` always writes `account`, so the current owner has to be looked up and
    // handed back to it.
    const std::string account = listed != catalog.end() ? listed->second.account : std::string();
    ProfileFields fields;
    // The window is always written out, so it is settled here: the requested one, else the one in
    // the catalog, else 128000.
    fields.context_window = update.context_window ? *update.context_window
                            : listed != catalog.end() ? listed->second.context_window
                                                      : kDefaultContextWindow;
    fields.supports_vision = update.supports_vision;
    fields.reasoning_effort = update.reasoning_effort;
    fields.reasoning_effort_levels = update.reasoning_effort_levels;
    fields.max_tokens = update.max_tokens;
    fields.reasoning_history = update.reasoning_history;
    const std::string model = trimmed(update.model);
    return transaction(file, [&](Document& doc) -> Step {
        Step s;
        if (is_entry) {
            s = write_model_entry(doc, id, account, model, update.display_name, fields);
        } else {
            // Checked again under the lock: the entry may have gone since the load, or be written
            // inline, which this edit does not handle.
            if (!has_legacy_table(doc, id)) return legacy_missing(id);
            s = set_key(doc, {"providers", id}, "model", text_value(model));
            if (s) s = write_profile_fields(doc, {"providers", id}, fields);
        }
        // False leaves the current default alone; it does not clear it, even when this entry is
        // the default.
        if (s && update.make_default) s = set_default_model(doc, id);
        return s;
    });
}

EditResult<void> delete_model_profile(const ConfigFile& file, std::string_view id_view) {
    const std::string id(id_view);
    const Config config = Config::load_or_default(file.path);
    if (model_uses_gateway(config, id)) return refused(EditErrorKind::ManagedProfileRemove, id);
    if (!config.models.count(id) && !config.providers.count(id)) return refused(EditErrorKind::NotFound, id);
    Step step = transaction(file, [&](Document& doc) -> Step {
        // An id may name a model entry or a legacy provider. In the legacy case the whole
        // `[providers.<id>]` table goes, with its key and address.
        remove_table_entry(doc, "models", id);
        remove_table_entry(doc, "providers", id);
        return {};
    });
    if (!step) return step;
    // Needed because the deleted id may have been a default; as with accounts, this runs only
    // after the removal is saved.
    return clear_dangling_defaults(file);
}

}  // namespace quorvel::config::provider_edit
