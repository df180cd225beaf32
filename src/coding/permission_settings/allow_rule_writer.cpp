// The project permission rule writer: checks, lock, edit, atomic replace.
#include "coding/permission_settings/allow_rule_writer.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/lock_file.hpp"
#include "base/unique_fd.hpp"
#include "capabilities/shell/permission_rules.hpp"
#include "coding/permission_settings/settings_file.hpp"

namespace quorvel::coding::permission_settings {

namespace allow_rule_writer_detail {

namespace fs = std::filesystem;
namespace rules = capabilities::shell::permission_rules;
using Json = nlohmann::ordered_json;

// Adds one exact rule to a settings file through checks that all come before the commit, so a
// refusal leaves the old text in place. write_allow_rule prepares the directory, takes the lock,
// reads and parses the file, judges the rules already there, and only then edits the parsed
// document and commits it. Reading happens under the lock, so two writers that use it cannot both
// start from the same old text and lose one of the rules. append_allow_rule runs the same steps
// away from the coroutine's thread.
constexpr std::string_view kNotRegular = "settings must be a regular, non-symlink JSON file under 2 MiB";

Error refused(std::string_view text) { return Error(ErrorKind::invalid_input, std::string(text)); }

// The file's text, or nothing when there is no file. Opened without following links, so a link
// planted after the check is refused too.
Result<std::optional<std::string>> read_settings_text(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // The empty result becomes an empty object in write_allow_rule, so the first save in a
        // project creates the file.
        if (errno == ENOENT) return std::optional<std::string>();
        return errno_error(errno, "reading " + path.string());
    }
    // The limit itself is accepted: 2,097,152 bytes pass and 2,097,153 are refused.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxSettingsBytes) return refused(kNotRegular);
    // O_NOFOLLOW turns a link in the last path component into ELOOP. O_NONBLOCK keeps the open
    // from hanging if a FIFO has taken the file's place since lstat.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP) return refused(kNotRegular);
        return errno_error(errno, "reading " + path.string());
    }
    // fstat asks about the descriptor, not the path, so this type check holds for the very file
    // that is read below.
    if (::fstat(fd.get(), &st) != 0) return errno_error(errno, "reading " + path.string());
    if (!S_ISREG(st.st_mode)) return refused(kNotRegular);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno, "reading " + path.string());
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each chunk, so memory stays within the limit plus one 65,536-byte buffer
        // even if the file keeps growing.
        if (text.size() > kMaxSettingsBytes) return refused(kNotRegular);  // grew since the check
    }
    return std::optional<std::string>(std::move(text));
}

// The command of an exact rule `Bash(<command>)`.
Result<std::string_view> exact_bash_command(std::string_view rule) {
    if (!rule.starts_with("Bash(") || !rule.ends_with(")")) return refused("expected an exact Bash rule");
    // Drops the five characters of `Bash(` and the closing parenthesis: `Bash(ls)` has 8
    // characters, so substr(5, 2) gives `ls`. The shortest text to get here is `Bash()` with 6, so
    // the subtraction cannot wrap. The view points into the caller's rule.
    const std::string_view command = rule.substr(5, rule.size() - 6);
    if (command.find_first_of("*?") != std::string_view::npos)
        return refused("project save cannot broaden a command into a wildcard");
    // A rule the reader cannot parse would make the whole file unreadable from then on.
    const auto parsed = rules::parse_rule(rule);
    // The comparison also refuses a rule that parses but is recorded under a different text,
    // because the text given here is what gets saved.
    if (!parsed || parsed->text != rule) return refused("expected an exact Bash rule");
    return command;
}

// The file's `permissions.allow`, created when missing; checked member by member.
Result<Json*> allow_list_of(Json& document) {
    if (!document.is_object()) return refused("settings must be an object");
    // A new key goes to the end of an ordered_json object, so the members already there keep their
    // order.
    if (!document.contains("permissions")) document["permissions"] = Json::object();
    Json& permissions = document["permissions"];
    if (!permissions.is_object()) return refused("permissions must be an object");
    if (!permissions.contains("allow")) permissions["allow"] = Json::array();
    Json& allow = permissions["allow"];
    if (!allow.is_array()) return refused("permissions.allow must be an array");
    // write_allow_rule later takes each item by get_ref as a string, which throws on any other
    // type.
    for (const Json& item : allow)
        if (!item.is_string()) return refused("permissions.allow contains a non-string rule");
    // Points into `document`, so it is valid only while the caller keeps that document and does
    // not replace its members.
    return &allow;
}

}  // namespace allow_rule_writer_detail

Result<void> write_allow_rule(const std::filesystem::path& settings_path, std::string_view rule,
                              const capabilities::shell::sensitive_path::SensitivePaths& sensitive,
                              const std::filesystem::path& working_dir) {
    using namespace allow_rule_writer_detail;
    const fs::path dir = settings_path.parent_path();
    // A bare `settings.json` has no parent path, and a path ending in a slash has no file name;
    // both are refused.
    if (dir.empty() || settings_path.filename().empty()) return refused("missing project settings directory");
    QV_TRY(create_directories(dir, /*private_dirs=*/false));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return errno_error(errno, "reading " + dir.string());
    if (S_ISLNK(st.st_mode)) return refused("project settings directory is a symlink");
    if (!S_ISDIR(st.st_mode)) return errno_error(ENOTDIR, "reading " + dir.string());

    const fs::path lock_path = dir / kWriterLockName;
    // A failing lstat is passed over, since the lock file need not exist yet; try_acquire then
    // deals with the path.
    if (::lstat(lock_path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)))
        return refused("invalid permission writer lock");
    // An error returns at once, while an empty optional means another writer holds the lock. The
    // variable must stay in scope until the function returns, so that it covers everything from
    // the read to the commit.
    std::optional<LockFile> lock = QV_TRY(LockFile::try_acquire(lock_path));
    if (!lock) return errno_error(EWOULDBLOCK, "locking " + lock_path.string());

    const std::optional<std::string> text = QV_TRY(read_settings_text(settings_path));
    Json document = Json::object();
    if (text) document = QV_TRY(json::parse(*text));

    // The rules as the reading side sees them: a type error or a malformed rule refuses the write.
    RuleTexts texts;
    // A document that is not an object skips this block with no rules collected and is refused
    // later by allow_list_of.
    if (document.is_object())
        if (auto member = document.find("permissions"); member != document.end()) {
            if (!member->is_object()) return refused("permissions must be an object");
            texts = QV_TRY(permission_rule_texts(*member));
        }
    const rules::PermissionRules file_rules(texts.allow, texts.deny);
    if (!file_rules.invalid().empty()) return refused("settings contain malformed permission rules");

    const std::string_view command = QV_TRY(exact_bash_command(rule));
    // Builds the arguments of a shell call, for example `{"command":"ls"}` for `Bash(ls)`, so the
    // deny rules judge the command in the form a real call has.
    const std::string call = json::dump_compact(Json{{"command", std::string(command)}});
    if (file_rules.evaluate(sensitive, "bash", call, working_dir) == rules::PermissionDecision::Deny)
        return refused("a deny rule now blocks this command");

    Json* allow = QV_TRY(allow_list_of(document));
    // Compares whole texts. Returning here, before the AtomicFile is created, is what leaves the
    // file untouched for a duplicate.
    for (const Json& item : *allow)
        if (item.get_ref<const std::string&>() == rule) return ok();
    allow->push_back(std::string(rule));

    AtomicWriteOptions options;
    options.replace_link = true;
    AtomicFile file = QV_TRY(AtomicFile::create(settings_path, options));
    QV_TRY(file.write(json::dump_pretty(document) + "\n"));
    // Syncing comes before the commit, so the new text is written out before it takes the settings
    // file's name.
    QV_TRY(file.sync());
    auto committed = file.commit();
    if (!committed) return Error(ErrorKind::other, "failed to persist temporary file: " + committed.error().root_message());
    return ok();
}

async::Task<Result<void>> append_allow_rule(std::filesystem::path settings_path, std::string rule,
                                            capabilities::shell::sensitive_path::SensitivePaths sensitive,
                                            std::filesystem::path working_dir) {
    // Capturing by reference works because the parameters are taken by value and live in the
    // coroutine frame, which remains while the co_await is pending.
    auto work = [&]() { return write_allow_rule(settings_path, rule, sensitive, working_dir); };
    co_return co_await async::spawn_blocking(work);
}

}  // namespace quorvel::coding::permission_settings
