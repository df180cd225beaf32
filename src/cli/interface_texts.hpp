// The interface language and names every start sets before it prints, and the help in that language.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/spec.hpp"

namespace quorvel::cli {

// Sets the interface language (the early --lang, else config.toml's, else the environment's) and
// the brand and OAuth provider names (config.toml's, replaced by QUORVEL_BRAND_NAME and
// QUORVEL_OAUTH_PROVIDER_NAME when not blank). A configuration that cannot be read counts as none.
void apply_interface_texts(const std::optional<std::string>& early_language);

// True when some argument is exactly "--help" or "-h".
bool asks_for_help(const std::vector<std::string>& args);

// Replaces the root command's about, its main options' help and its subcommands' about by the
// catalogue texts of the current language.
void localize_help(CommandSpec& root);

}  // namespace quorvel::cli
