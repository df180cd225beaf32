// `/worktree` over git and the runtime's directory switch.
#include "coding/host_rows/worktree_command.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "coding/host_rows/coding_command.hpp"
#include "coding/host_rows/command_words.hpp"
#include "coding/host_rows/worktree_git.hpp"
#include "i18n/lookup.hpp"

namespace quorvel::coding::host_rows {

namespace worktree_command_detail {

namespace fs = std::filesystem;
using worktree::WorktreeEntry;

// Parses `/worktree` and carries it out with git and the host's directory switch. Creating enters
// a worktree that already has the branch or makes one under the area directory; done goes back to
// the main checkout; cleanup removes a worktree, leaving it first if the session stands in it.
// Git's own worktree list is the record of what exists, so it is read afresh for each decision and
// no copy is kept. In create the switch comes last, while in cleanup it must come before the
// removal.
Error failure(std::string text) { return Error(ErrorKind::other, std::move(text)); }

std::string catalogue_text(i18n::TextMsgId id, std::initializer_list<i18n::MsgArg> args = {}) {
    return i18n::tr_text(i18n::TextMsg(id, args)).into_string();
}

// Both paths exist and are the same directory once links and dots are resolved.
bool same_dir(const fs::path& a, const fs::path& b) {
    // The error_code forms keep a missing path from throwing; a path that cannot be resolved
    // compares as different.
    std::error_code ec_a, ec_b;
    const fs::path ca = fs::canonical(a, ec_a);
    const fs::path cb = fs::canonical(b, ec_b);
    return !ec_a && !ec_b && ca == cb;
}

// `path` is `dir` or lies inside it, once links and dots are resolved: a worktree made by hand
// deeper in a leftover directory holds work as much as one made right at it.
bool at_or_under(const fs::path& path, const fs::path& dir) {
    std::error_code ec_p, ec_d;
    const fs::path cp = fs::canonical(path, ec_p);
    const fs::path cd = fs::canonical(dir, ec_d);
    if (ec_p || ec_d) return false;
    // Compares whole path components. For `dir` ending in "a" and `path` ending in "ab" the last
    // components differ and the answer is false, where a plain string prefix would have matched.
    auto [d, p] = std::mismatch(cd.begin(), cd.end(), cp.begin(), cp.end());
    return d == cd.end();
}

// A name is one directory under the area: no separators, nothing git or the shell reads as an
// option, no hidden or relative entry.
bool valid_name(std::string_view name) {
    return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           !name.starts_with('-') && !name.starts_with('.');
}

std::string leftover_text(const fs::path& target, std::string_view why) {
    return target.string() + " 是上次剩下的目录,但清不掉:" + std::string(why);
}

// Readies the target directory for `worktree add`. The area and the target are looked at without
// following links: a committed link would put the checkout, or the removal, outside the
// repository. A directory is removed only when git keeps no worktree there, so a detached
// worktree's uncommitted work is never lost; a file is left for git to refuse.
Result<void> clear_leftover(const fs::path& root, const fs::path& target) {
    struct stat st{};
    const fs::path area = root / worktree::kAreaName;
    // An area that does not exist yet passes, since lstat fails and there is no link to follow.
    if (::lstat(area.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return failure(leftover_text(target, area.string() + " 是符号链接"));
    // Nothing at the target, the usual case for a new name, needs no clearing.
    if (::lstat(target.c_str(), &st) != 0) return ok();
    if (S_ISLNK(st.st_mode)) return failure(leftover_text(target, "它是符号链接"));
    if (!S_ISDIR(st.st_mode)) return ok();
    // If git cannot list its worktrees, nothing shows that the directory is unused, so it is
    // refused rather than removed.
    Result<std::vector<WorktreeEntry>> listed = worktree::worktree_list(root);
    if (!listed) return failure(leftover_text(target, listed.error().message()));
    for (const WorktreeEntry& entry : *listed)
        if (at_or_under(entry.path, target))
            return failure(leftover_text(target, "`git worktree list` 里还有这个 worktree"));
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec) return failure(leftover_text(target, ec.message()));
    return ok();
}

// Works from the directory the row was given; a switch goes through the host and leaves
// working_dir_ in this object as it was.
class WorktreeCommand final : public CodingCommand {
public:
    WorktreeCommand(fs::path working_dir, std::shared_ptr<runtime::CodingCommandHost> host)
        : CodingCommand(kWorktreeTexts), working_dir_(std::move(working_dir)), host_(std::move(host)) {}

    async::Task<harness::CommandResult> run(harness::AgentRef, std::string input) override {
        // The words are views into `input`, which lives in this coroutine's frame. `word` copies
        // them into strings because the tasks below take their arguments by value.
        const std::vector<std::string_view> words = command_words(input);
        const fs::path base = working_dir_;
        if (words.empty()) co_return failure(catalogue_text(i18n::TextMsgId::UsageWorktreeCreateName));
        const std::string_view first = words[0];
        auto word = [&](std::size_t i) { return i < words.size() ? std::string(words[i]) : std::string(); };
        // Subcommand words win over names, so a worktree called "list" can be made just with
        // `/worktree create list`.
        if (first == "list") co_return list(base);
        if (first == "done") {
            auto leaving = done(base);
            co_return co_await std::move(leaving);
        }
        if (first == "cleanup") {
            if (words.size() < 2) co_return failure("要一个名字:`/worktree cleanup 试一下`");
            // Force is recognised as the third word, right after the name, and nowhere else.
            const bool force = words.size() > 2 && (words[2] == "--force" || words[2] == "-f");
            auto cleaning = cleanup(base, word(1), force);
            co_return co_await std::move(cleaning);
        }
        if (first == "create") {
            if (words.size() < 2) co_return failure("要一个名字:`/worktree create 试一下`");
            auto creating = create(base, word(1), word(2));
            co_return co_await std::move(creating);
        }
        // The short form: `/worktree fix-a main` does the same as `/worktree create fix-a main`.
        auto creating = create(base, word(0), word(1));
        co_return co_await std::move(creating);
    }

private:
    harness::CommandResult list(const fs::path& base) const {
        Result<std::vector<WorktreeEntry>> entries = worktree::worktree_list(base);
        if (!entries) return std::move(entries).error();
        if (entries->empty()) return std::string("这个仓库没有 worktree");
        std::string out = "worktree:\n";
        for (const WorktreeEntry& entry : *entries) {
            const bool current = same_dir(entry.path, base);
            std::string branch = entry.branch.value_or("(detached)");
            // Pads to 16 columns by scalar count, since a byte count would under-pad names outside
            // ASCII. "main" gets 12 spaces; a longer name is not cut.
            for (std::size_t n = utf8::scalar_count(branch); n < 16; ++n) branch += ' ';
            out += std::string("  ") + (current ? "●" : "○") + " " + branch + " " + entry.path +
                   (current ? " ← 当前" : "") + "\n";
        }
        return out;
    }

    // Moves the session and leaves git untouched: the worktree and its branch stay until cleanup.
    async::Task<harness::CommandResult> done(fs::path base) const {
        Result<std::string> main = worktree::main_checkout(base);
        if (!main) co_return std::move(main).error();
        auto switching = host_->switch_working_dir(fs::path(*main));
        Result<void> switched = co_await std::move(switching);
        if (!switched) co_return std::move(switched).error();
        co_return catalogue_text(i18n::TextMsgId::ReturnedToTheMain, {*main});
    }

    async::Task<harness::CommandResult> create(fs::path base, std::string name, std::string start) const {
        if (!valid_name(name))
            co_return failure("`" + name + "` 不能当 worktree 的名字:要一个不带路径分隔符的名字");
        // From a subdirectory the area still goes at the top of the checkout. If git cannot name
        // the top, `base` is used and later git calls report the problem.
        fs::path root = base;
        if (Result<std::string> top = worktree::git_run(base, {"rev-parse", "--show-toplevel"}); top) {
            const std::string_view trimmed = quorvel::text::trim(*top);
            if (!trimmed.empty()) root = fs::path(std::string(trimmed));
        }
        const fs::path target = root / worktree::kAreaName / name;
        // Looked up by branch, not by path, so a worktree for this branch is entered wherever it
        // lies. This also keeps clear_leftover away from it.
        Result<std::optional<std::string>> existing = worktree::find_worktree_by_branch(root, name);
        if (!existing) co_return std::move(existing).error();
        std::string path;
        if (*existing) {
            path = **existing;
        } else {
            if (Result<void> cleared = clear_leftover(root, target); !cleared) co_return std::move(cleared).error();
            // An existing branch is checked out as it is and `start` is ignored. Otherwise `-b`
            // creates it: name fix-a with start main runs `worktree add -b fix-a <target> main`,
            // and an empty start leaves git to begin at HEAD.
            const bool branch_exists = [&] {
                Result<std::string> verified = worktree::git_run(root, {"rev-parse", "--verify", "refs/heads/" + name});
                return verified && !quorvel::text::is_blank(*verified);
            }();
            Result<std::string> added =
                branch_exists ? worktree::git_run(root, {"worktree", "add"}, {target.string(), name})
                              : worktree::git_run(root, {"worktree", "add", "-b", name},
                                                  start.empty() ? std::vector<std::string>{target.string()}
                                                                : std::vector<std::string>{target.string(), start});
            if (!added) co_return failure("git 拒绝了:" + added.error().message());
            worktree::exclude_worktree_area(root);
            // Asks git again instead of trusting `target`, so the session enters the path git has
            // recorded and a missing entry is reported.
            Result<std::optional<std::string>> made = worktree::find_worktree_by_branch(root, name);
            if (!made) co_return std::move(made).error();
            if (!*made)
                co_return failure("git 说建好了,但 `git worktree list` 里没有 `" + name + "`:" + target.string());
            path = **made;
        }
        // A failed switch is returned as the error, but the worktree stays; running the command
        // again finds it by branch and goes straight to the switch.
        auto switching = host_->switch_working_dir(fs::path(path));
        Result<void> switched = co_await std::move(switching);
        if (!switched) co_return std::move(switched).error();
        co_return "在 worktree `" + name + "` 里干活:" + path;
    }

    async::Task<harness::CommandResult> cleanup(fs::path base, std::string name, bool force) const {
        // Turns "no such branch" into an error, so both lookups below have a single failure path.
        auto find = [&]() -> Result<std::string> {
            Result<std::optional<std::string>> found = worktree::find_worktree_by_branch(base, name);
            if (!found) return std::move(found).error();
            if (!*found) return failure("git 没有 `" + name + "` 这个 worktree;`/worktree list` 看有哪些");
            return **found;
        };
        Result<std::string> found = find();
        if (!found) co_return std::move(found).error();
        std::optional<std::string> returned_to;
        // The session must not be left standing in a directory about to disappear, so it moves to
        // the main checkout first, and a failed move stops the cleanup.
        if (same_dir(base, *found)) {
            Result<std::string> main = worktree::main_checkout(base);
            if (!main) co_return std::move(main).error();
            auto switching = host_->switch_working_dir(fs::path(*main));
            Result<void> switched = co_await std::move(switching);
            if (!switched) co_return std::move(switched).error();
            returned_to = *main;
        }
        // Looked up again because the switch may have suspended, and the worktree could have moved
        // or gone in the meantime.
        Result<std::string> path = find();
        if (!path) co_return std::move(path).error();
        Result<std::string> main = worktree::main_checkout(base);
        // Running from the main checkout keeps git's own working directory outside the one being
        // removed. `base` is the fallback when the main checkout cannot be found.
        const fs::path from = main ? fs::path(*main) : base;
        std::vector<std::string> args{"worktree", "remove"};
        if (force) args.emplace_back("--force");
        // This removes the checkout and keeps the branch, so a later create with the same name
        // checks that branch out again.
        Result<std::string> removed = worktree::git_run(from, std::move(args), {*path});
        if (removed) {
            if (returned_to) co_return "清掉 worktree `" + name + "`,回到 " + *returned_to + " 干活";
            co_return "清掉 worktree `" + name + "`";
        }
        const std::string& why = removed.error().message();
        // Recognised by English words in git's message. Any other wording falls to the general
        // failure below, which passes git's text on.
        const bool uncommitted = why.find("untracked") != std::string::npos ||
                                 why.find("modified") != std::string::npos || why.find("changes") != std::string::npos;
        // With force already given the special message is skipped and git's own reason is shown.
        if (!force && uncommitted)
            co_return failure(catalogue_text(i18n::TextMsgId::HasUncommittedChangesCleanup, {name}));
        co_return failure("清不掉 `" + name + "`:" + why);
    }

    fs::path working_dir_;
    std::shared_ptr<runtime::CodingCommandHost> host_;
};

}  // namespace worktree_command_detail

harness::CommandHandle worktree_command(std::filesystem::path working_dir,
                                        std::shared_ptr<runtime::CodingCommandHost> host) {
    return std::make_shared<worktree_command_detail::WorktreeCommand>(std::move(working_dir), std::move(host));
}

}  // namespace quorvel::coding::host_rows
