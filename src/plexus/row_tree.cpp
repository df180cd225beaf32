// Layer documents read into edits, and edits applied to a row tree's entry list.
#include "plexus/row_tree.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "plexus/error.hpp"

namespace quorvel::plexus::row_tree {

namespace {

// Strips all trailing newlines, so a message ending in two of them loses both and can sit inside a
// larger error text; text made of newlines alone ends up empty.
std::string without_final_newline(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

Result<std::vector<EntryOp>> parse_layer(std::string_view text, std::vector<row_config::SkippedKey>* skipped) {
    std::vector<row_config::SkippedKey> keys;
    std::function<toml::ReadResult<RawLayer>(const toml::Value&)> root =
        [&keys](const toml::Value& value) -> toml::ReadResult<RawLayer> {
        auto read = row_config::read_record<RawLayer>(value);
        if (!read) return std::move(read).error();
        // The returned record has no room for the skipped keys, so they leave the callback through
        // the captured vector.
        keys = std::move(read->skipped);
        return std::move(read->record);
    };
    auto layer = toml::read_text<RawLayer>(text, root);
    if (!layer) return PlexusError::config_error(without_final_newline(layer.error().display())).to_error();

    std::vector<EntryOp> ops;
    if (!layer->insert.empty()) {
        EntryOp::Insert insert;
        for (RawEntry& raw : layer->insert) {
            // An entry without an id takes its plugin name as id: name `clock` alone gives id
            // `clock`. The name is copied here because the next line still moves it into the
            // entry.
            std::string id = raw.id ? std::move(*raw.id) : raw.name;
            insert.entries.push_back(RowEntry{std::move(id), std::move(raw.name), std::move(raw.config), raw.disabled});
        }
        ops.push_back(EntryOp{std::move(insert)});
    }
    for (RawPatch& raw : layer->patch)
        ops.push_back(EntryOp{EntryOp::Patch{std::move(raw.id), std::move(raw.config), raw.disabled, std::move(raw.name)}});
    for (RawRemove& raw : layer->remove) ops.push_back(EntryOp{EntryOp::Remove{std::move(raw.id)}});

    // Reached only after a successful read, so a failed parse leaves the caller's list untouched
    // and logs no skipped keys.
    if (skipped) {
        skipped->insert(skipped->end(), keys.begin(), keys.end());
    } else {
        for (const auto& key : keys)
            QV_WARN("quorvel_plexus", row_config::skipped_key_warning("", key), {"key", key.path});
    }
    return ops;
}

Result<void> apply_ops(std::vector<RowEntry>& entries, const std::vector<EntryOp>& ops) {
    // Searches afresh on each call, since the inserts and removals below can invalidate an earlier
    // iterator.
    auto find = [&entries](const std::string& id) {
        return std::find_if(entries.begin(), entries.end(), [&id](const RowEntry& e) { return e.id == id; });
    };
    for (const EntryOp& op : ops) {
        if (const auto* insert = std::get_if<EntryOp::Insert>(&op.op)) {
            for (const RowEntry& entry : insert->entries) {
                auto at = find(entry.id);
                // A known id is overwritten where it stands and keeps its place in the order; a
                // new id goes to the end. When one insert names an id twice, the later entry wins.
                if (at != entries.end()) {
                    *at = entry;
                } else {
                    entries.push_back(entry);
                }
            }
        } else if (const auto* patch = std::get_if<EntryOp::Patch>(&op.op)) {
            auto at = find(patch->id);
            // A patch needs its row to exist at this point, whereas removing an absent id below
            // changes nothing and succeeds.
            if (at == entries.end())
                return PlexusError::config_error("patch targets row `" + patch->id +
                                                 "`, which no earlier layer inserted")
                    .to_error();
            if (patch->config) at->config = *patch->config;
            if (patch->disabled) at->disabled = *patch->disabled;
            // The plugin changes but the row's id does not, so later edits still find it under the
            // old id.
            if (patch->name) at->plugin = *patch->name;
        } else if (const auto* remove = std::get_if<EntryOp::Remove>(&op.op)) {
            std::erase_if(entries, [&remove](const RowEntry& e) { return e.id == remove->id; });
        }
    }
    return ok();
}

void push_insert(std::vector<EntryOp>& ops, RowEntry entry) {
    if (!ops.empty()) {
        // Only the last edit is considered: joining an earlier Insert would move the entry ahead
        // of the patches and removals in between.
        if (auto* insert = std::get_if<EntryOp::Insert>(&ops.back().op)) {
            insert->entries.push_back(std::move(entry));
            return;
        }
    }
    ops.push_back(EntryOp{EntryOp::Insert{{std::move(entry)}}});
}

void extend_ops(std::vector<EntryOp>& ops, std::vector<EntryOp> more) {
    ops.insert(ops.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace quorvel::plexus::row_tree
