// Named-entry removal over the format-preserving document.
#include "config/remove_entry.hpp"

#include <string>

namespace quorvel::config {

void remove_table_entry(toml::Document& document, std::string_view table, std::string_view entry) {
    const toml::Value* item = document.root().find(table);
    if (!item || item->kind != toml::Kind::table ||
        item->table_form() == toml::TableForm::inline_table) {
        return;
    }
    if (!item->find(entry)) return;
    // A failed edit leaves the document as it was; callers are told nothing either way.
    (void)document.remove({std::string(table), std::string(entry)});
}

void remove_model_entry(toml::Document& document, std::string_view entry) {
    remove_table_entry(document, "models", entry);
}

void remove_provider_entry(toml::Document& document, std::string_view entry) {
    remove_table_entry(document, "providers", entry);
}

}  // namespace quorvel::config
