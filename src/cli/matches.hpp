// The raw result of a parse: the arguments and groups met, their values, and the subcommand.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::cli {

struct MatchedArg {
    std::vector<std::string> values;
    bool from_command_line = true;  // false when the value is a default
};

class Matches {
public:
    // Entries keep the order in which the command line first named them.
    MatchedArg& insert(std::string id, bool from_command_line);
    const MatchedArg* get(std::string_view id) const;
    MatchedArg* get(std::string_view id);
    // Given on the command line (defaults do not count).
    bool is_present(std::string_view id) const;
    const std::vector<std::pair<std::string, MatchedArg>>& entries() const { return entries_; }

    // Move a value out; none when the argument has no entry.
    std::optional<std::string> take_one(std::string_view id);
    std::vector<std::string> take_all(std::string_view id);
    // A flag's value; none when it has no entry at all.
    std::optional<bool> take_flag(std::string_view id);

    void set_subcommand(std::string name, Matches sub);
    const std::optional<std::string>& subcommand_name() const { return subcommand_name_; }
    Matches* subcommand() { return subcommand_.get(); }
    const Matches* subcommand() const { return subcommand_.get(); }

private:
    std::vector<std::pair<std::string, MatchedArg>> entries_;
    std::optional<std::string> subcommand_name_;
    std::shared_ptr<Matches> subcommand_;
};

}  // namespace quorvel::cli
