// Credential detection in shell commands: literal secrets after headers, user options and
// credential-named fields, credential-named environment variables, and programs from a list.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace quorvel::capabilities::shell::credential_bash_gate {

using ProgramList = std::array<std::string_view, 15>;

inline constexpr ProgramList kNetworkClients = {
    "curl", "curl.exe", "wget", "wget.exe", "http", "https", "invoke-webrequest", "invoke-restmethod",
    "ssh", "ssh.exe", "sshpass", "scp", "scp.exe", "sftp", "sftp.exe"};
inline constexpr ProgramList kScriptInterpreters = {
    "python", "python3", "python.exe", "node", "node.exe", "pwsh", "pwsh.exe", "powershell",
    "powershell.exe", "sh", "bash", "zsh", "dash", "perl", "ruby"};

// Case-insensitive; its one capture group is the credential value. Compiled once, shared.
const re2::RE2& credential_literal();

bool is_credential_name(std::string_view name);
bool mentions_credential_name(std::string_view text);
bool exposes_credential_variable(std::string_view command);
std::string program_base_name(std::string_view word);
// A command line that does not parse is judged by its longest leading run of whole lines that
// does (what bash runs before the syntax error); false when there is none.
bool runs_any_program(std::string_view command, const ProgramList& programs);

// The command would read, print or pass a credential: a credential literal in its text, a
// credential variable it expands or reads, or a program run that prints stored credentials or the
// whole environment (`printenv`, a bare `env`, `gh auth token`, `git credential fill`, ...).
bool exposes_credentials(std::string_view command);

}  // namespace quorvel::capabilities::shell::credential_bash_gate
