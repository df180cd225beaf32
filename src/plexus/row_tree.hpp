// Row trees as data: layers of insert, patch and remove edits applied to an ordered entry list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "plexus/config_record.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::plexus {

// One edit of an entry list.
struct EntryOp {
    struct Insert {
        std::vector<RowEntry> entries;
        bool operator==(const Insert&) const = default;
    };
    struct Patch {
        std::string id;
        std::optional<RowConfig> config;  // replaces the whole table
        std::optional<bool> disabled;
        std::optional<std::string> name;  // the plugin name
        bool operator==(const Patch&) const = default;
    };
    struct Remove {
        std::string id;
        bool operator==(const Remove&) const = default;
    };

    std::variant<Insert, Patch, Remove> op;
    bool operator==(const EntryOp&) const = default;
};

// The records of a layer document, as its TOML reads.
struct RawEntry {
    std::string name;
    std::optional<std::string> id;
    bool disabled = false;
    RowConfig config;

    static constexpr std::string_view kName = "RawEntry";
    template <class F>
    static void fields(F& f) {
        f.required("name", &RawEntry::name);
        f("id", &RawEntry::id);
        f("disabled", &RawEntry::disabled);
        f("config", &RawEntry::config);
    }
};

struct RawPatch {
    std::string id;
    std::optional<RowConfig> config;
    std::optional<bool> disabled;
    std::optional<std::string> name;

    static constexpr std::string_view kName = "RawPatch";
    template <class F>
    static void fields(F& f) {
        f.required("id", &RawPatch::id);
        f("config", &RawPatch::config);
        f("disabled", &RawPatch::disabled);
        f("name", &RawPatch::name);
    }
};

struct RawRemove {
    std::string id;

    static constexpr std::string_view kName = "RawRemove";
    template <class F>
    static void fields(F& f) {
        f.required("id", &RawRemove::id);
    }
};

struct RawLayer {
    std::vector<RawEntry> insert;
    std::vector<RawPatch> patch;
    std::vector<RawRemove> remove;

    static constexpr std::string_view kName = "RawLayer";
    template <class F>
    static void fields(F& f) {
        f("insert", &RawLayer::insert);
        f("patch", &RawLayer::patch);
        f("remove", &RawLayer::remove);
    }
};

namespace row_tree {

// Reads a layer document into its edits: one Insert of every `insert` element (when there is
// any), then a Patch per `patch` element, then a Remove per `remove` element, whatever the order
// of the text. Fails with ConfigError holding the reader's message. Keys that name nothing are
// skipped: added to `skipped` when given, else logged as warnings.
Result<std::vector<EntryOp>> parse_layer(std::string_view text,
                                         std::vector<row_config::SkippedKey>* skipped = nullptr);

// Applies the edits in order; the first failing one ends it, the edits before it stay applied.
Result<void> apply_ops(std::vector<RowEntry>& entries, const std::vector<EntryOp>& ops);

// Adds the entry to the last edit when that is an Insert, else appends an Insert holding it.
void push_insert(std::vector<EntryOp>& ops, RowEntry entry);

// Appends `more` to `ops`, in order.
void extend_ops(std::vector<EntryOp>& ops, std::vector<EntryOp> more);

}  // namespace row_tree

}  // namespace quorvel::plexus
