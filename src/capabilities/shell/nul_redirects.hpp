// Redirections to the Windows null device name rewritten to /dev/null before bash runs them.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::capabilities::shell::bash {

// Every unquoted redirection (`>`, `>>`, `2>`, `&>`, `>|`, ...) whose target is the word `nul`, in
// any letter case, gets `/dev/null` as its target; the rest of the text is unchanged. Commands
// with a here-document (`<<`) or without `>` are returned as they are.
std::string rewrite_nul_redirects(std::string_view command);

}  // namespace quorvel::capabilities::shell::bash
