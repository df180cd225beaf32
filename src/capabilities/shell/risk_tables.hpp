// The constant tables of the shell risk classifier, in the order its checks consult them.
#pragma once

#include <array>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

namespace quorvel::capabilities::shell::bash_risk::tables {

using Names = std::span<const std::string_view>;
using Rule = std::pair<std::string_view, std::string_view>;  // pattern, reason

// Commands that start another command given in their arguments: in "timeout 5 rm -rf x" the first
// word is timeout, yet rm does the work. Entries in these tables are lower case because the
// command text is lowered before it is examined; an entry with a capital could not match.
inline constexpr std::string_view kWrappers[] = {"env", "nice", "nohup", "timeout", "strace", "ionice", "taskset",
                                    "setsid", "screen", "tmux", "script", "unshare", "nsenter", "chroot",
                                    "setarch", "linux32", "linux64", "command", "builtin", "exec"};
inline constexpr std::string_view kBehindWrapper[] = {"rm", "dd", "chmod", "chown", "chgrp", "mkfs", "format",
                                         "drop", "python", "perl", "ruby", "php", "node"};
inline constexpr std::string_view kPrivilegeTools[] = {"sudo", "doas", "pkexec", "run0", "dzdo",
                                          "pfexec", "systemd-run", "runuser", "su", "machinectl"};
// Both python and python3 are listed because a whole-word comparison, as in listed(), does not
// take one for the other.
inline constexpr std::string_view kInterpreters[] = {"bash", "sh", "zsh", "dash", "ash", "ksh",
                                        "python", "python3", "perl", "ruby", "node"};
inline constexpr std::string_view kDownloaders[] = {"curl", "wget", "aria2c", "lynx", "wget2"};
inline constexpr std::string_view kShFamily[] = {"sh", "bash", "zsh", "dash", "ash", "ksh"};
inline constexpr std::string_view kNetcats[] = {"nc", "ncat", "netcat", "nc.openbsd", "nc.traditional", "pwncat"};
// The spaces are part of each pattern. " -l" has none at its end, so it also fits bundled options
// such as " -lvp", while " -c " fits only the option standing alone.
inline constexpr std::string_view kNetcatOptions[] = {" -e", " -c ", "--exec", "--sh-exec", " -l", "--listen"};
// Address keywords are usually typed in capitals, so "EXEC:/bin/sh" is found as "exec:" after
// lowering. The comma in ",pty" ties it to an option that follows an address.
inline constexpr std::string_view kSocatMarkers[] = {"exec:", "system:", "tcp-listen", "tcp-connect",
                                        "udp-listen", "udp-connect", ",pty"};
// Lowered spellings of socket and pipe calls from several script languages, for example TCPSocket
// as "tcpsocket".
inline constexpr std::string_view kScriptSocketMarkers[] = {"import socket", "socket.socket", "tcpsocket", "fsockopen",
                                               "io.popen"};
inline constexpr std::string_view kScriptExecMarkers[] = {"/bin/sh", "/bin/bash", "subprocess", "exec", "spawn"};
inline constexpr std::string_view kDisposableDirs[] = {"node_modules", "dist", "build", ".cache", "target", "__pycache__", ".tmp"};
inline constexpr std::string_view kCriticalFiles[] = {"/etc/passwd", "/etc/shadow", "/etc/hosts", "/etc/sudoers"};
inline constexpr std::string_view kSchemaActions[] = {"fresh", "refresh", "reset"};
inline constexpr std::string_view kSchemaSubjects[] = {"--", "migrate", "migration", "db", "database"};
// The space after "iwr" keeps the short alias from matching inside a longer word; the other names
// are long enough to stand without one.
inline constexpr std::string_view kPowerShellDownloads[] = {"invoke-webrequest", "downloadstring", "downloadfile",
                                               "net.webclient", "iwr "};
inline constexpr std::string_view kProcessSubstitutionShells[] = {"sh <(", "bash <(", "zsh <(", "dash <(", "ash <(", "ksh <("};
// A line feed separates commands as ';' does.
inline constexpr std::string_view kSeparators[] = {";", "&&", "||", "|", "&", "\n"};

// The array size must equal the number of entries. With a larger size the remaining pairs would be
// empty, and an empty pattern is found in every text. "rmdir /s" also contains the plain "rmdir "
// of the general rules, so consulting this table first yields the more specific reason.
inline constexpr std::array<Rule, 7> kWindowsRules = {{
    {"runas ", "privilege elevation (runas)"},
    {"takeown ", "ownership change (takeown)"},
    {"icacls ", "ACL change (icacls)"},
    {"diskpart", "disk partition operation (diskpart)"},
    {"rmdir /s", "recursive directory removal (rmdir /s)"},
    {"rd /s", "recursive directory removal (rd /s)"},
    {"del /s", "recursive delete (del /s)"},
}};

// Patterns are pieces of lowered text: "chmod -R " is caught as "chmod -r ", and "git push
// --force" also fits "git push --force-with-lease". Long and short spellings need separate entries
// where neither contains the other, as with "git rebase -i" and "git rebase --interactive". Where
// several patterns fit, the earlier entry supplies the reason if the table is read in order.
inline constexpr std::array<Rule, 19> kGeneralRules = {{
    {"rmdir ", "directory removal"},
    {"drop table", "SQL DROP TABLE"},
    {"drop database", "SQL DROP DATABASE"},
    {"format ", "disk format"},
    {"mkfs", "filesystem creation"},
    {"chmod 777", "world-writable permission"},
    {"chmod -r ", "recursive permission change"},
    {"chown ", "file ownership change"},
    {"chgrp ", "file group change"},
    {"kill -9", "force kill"},
    {"killall ", "kill all matching processes"},
    {"git push --force", "force push"},
    {"git push -f", "force push"},
    {"--no-verify", "bypassing git hooks"},
    {"git filter-branch", "git history rewrite"},
    {"git filter-repo", "git history rewrite"},
    {"git rebase -i", "interactive rebase"},
    {"git rebase --interactive", "interactive rebase"},
    {"git branch --delete --force", "force delete branch"},
}};

// These options take a value as the next word, which must not be mistaken for the subcommand: in
// "git -C repo checkout ." the subcommand is checkout, not repo. Lowering folds -C into -c, so one
// entry covers both.
inline constexpr std::string_view kGitValueOptions[] = {"-c", "--git-dir", "--work-tree", "--namespace", "--exec-path"};
inline constexpr std::string_view kCheckoutOverwrites[] = {"--", ".", "..", "*", "-f", "--force", "--discard-changes"};
// Files conventionally named without an extension, which the extension list below cannot
// recognise.
inline constexpr std::string_view kWellKnownFiles[] = {"makefile", "gnumakefile", "dockerfile", "containerfile", "gemfile",
                                          "rakefile", "procfile", "jenkinsfile", "vagrantfile", "brewfile",
                                          "license", "readme", "changelog", "notice", "authors", "copying"};
// Extensions are stored without the dot, so "main.rs" has to be compared as "rs".
inline constexpr std::string_view kSourceExtensions[] = {
    "rs", "ts", "tsx", "js", "jsx", "mjs", "cjs", "py", "go", "java", "kt", "kts", "c", "cc",
    "cpp", "cxx", "h", "hh", "hpp", "rb", "php", "cs", "swift", "scala", "clj", "ex", "exs", "erl",
    "hs", "ml", "dart", "zig", "nim", "toml", "json", "yaml", "yml", "xml", "html", "htm", "css", "scss",
    "sass", "less", "md", "mdx", "txt", "lock", "sql", "proto", "graphql", "gradle", "sh", "bash", "zsh", "fish",
    "ps1", "bat", "cmd", "ini", "cfg", "conf", "env", "properties", "tf", "cmake", "vue", "svelte", "astro"};

// Exact, case-sensitive comparison of the whole word: "bash" does not match "/bin/bash" or "BASH",
// so the caller reduces and lowers the word first. An empty table gives false.
inline bool listed(Names names, std::string_view word) {
    for (std::string_view n : names)
        if (n == word) return true;
    return false;
}
// Accepts a braced list written at the call. The span only borrows the list's elements, which live
// until the call has finished.
inline bool listed(std::initializer_list<std::string_view> names, std::string_view word) {
    return listed(Names(names.begin(), names.size()), word);
}

}  // namespace quorvel::capabilities::shell::bash_risk::tables
