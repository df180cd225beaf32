// The raw parse result's lookups and take-out operations.
#include "cli/matches.hpp"

#include <algorithm>

namespace quorvel::cli {

// Stores parsed arguments in a list searched linearly by id, each id having at most one entry.
// Inserting a known id returns the existing entry with its origin flag unchanged. Adding a new one
// may reallocate the list, which invalidates references and pointers handed out earlier.
MatchedArg& Matches::insert(std::string id, bool from_command_line) {
    if (MatchedArg* existing = get(id)) return *existing;
    entries_.emplace_back(std::move(id), MatchedArg{{}, from_command_line});
    return entries_.back().second;
}

const MatchedArg* Matches::get(std::string_view id) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == id; });
    return it == entries_.end() ? nullptr : &it->second;
}

MatchedArg* Matches::get(std::string_view id) {
    return const_cast<MatchedArg*>(static_cast<const Matches*>(this)->get(id));
}

bool Matches::is_present(std::string_view id) const {
    const MatchedArg* m = get(id);
    return m && m->from_command_line;
}

std::optional<std::string> Matches::take_one(std::string_view id) {
    MatchedArg* m = get(id);
    if (!m || m->values.empty()) return std::nullopt;
    std::string value = std::move(m->values.front());
    // The entry itself remains, so `is_present` answers as before; with values "a" and "b", the
    // next call yields "b".
    m->values.erase(m->values.begin());
    return value;
}

std::vector<std::string> Matches::take_all(std::string_view id) {
    MatchedArg* m = get(id);
    if (!m) return {};
    return std::exchange(m->values, {});
}

std::optional<bool> Matches::take_flag(std::string_view id) {
    std::optional<std::string> v = take_one(id);
    if (!v) return std::nullopt;
    // Any value other than exactly "true" reads as false.
    return *v == "true";
}

void Matches::set_subcommand(std::string name, Matches sub) {
    subcommand_name_ = std::move(name);
    // Copies of a `Matches` share this subcommand object, so taking values through one copy
    // empties them for the others.
    subcommand_ = std::make_shared<Matches>(std::move(sub));
}

}  // namespace quorvel::cli
