// Workspace changes from the git working tree: status and numstat joined by path, and one file's
// diff against HEAD (or against nothing, for a file git does not track).
#include "coding/runtime/workspace_changes.hpp"

#include <charconv>
#include <unordered_map>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/git_runner.hpp"

namespace quorvel::coding::runtime {

namespace workspace_git_detail {

// NUL-separated fields, the empty tail after the last NUL dropped.
std::vector<std::string_view> nul_fields(std::string_view output) {
    std::vector<std::string_view> fields;
    while (!output.empty()) {
        const auto end = output.find('\0');
        fields.push_back(output.substr(0, end));
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return fields;
}

std::uint64_t count_or_zero(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Git's output on success; "git: <error>" when it could not run, its trimmed standard error when it
// failed. Pathspecs are literal: a path is a path, never a pattern.
Result<std::string> git_text(const std::filesystem::path& cwd, std::vector<std::string> args,
                             std::vector<std::string> operands = {}) {
    args.insert(args.begin(), "--literal-pathspecs");
    auto ran = platform::run_git({cwd, std::move(args), std::move(operands)});
    if (!ran) return Error("git: " + ran.error().root_message());
    if (!ran->succeeded()) return Error(std::string(text::trim(ran->err)));
    return std::move(ran->out);
}

WorkspaceChangesAnswer noted(const Error& error) {
    WorkspaceChangesAnswer answer;
    answer.note = error.message();
    return answer;
}

}  // namespace workspace_git_detail

namespace d = workspace_git_detail;

std::uint8_t git_status_code(char letter) {
    switch (letter) {
        case 'A': return kStatusAdded;
        case 'M': return kStatusModified;
        case 'D': return kStatusDeleted;
        case 'R': return kStatusRenamed;
        case 'C': return kStatusCopied;
        case '?': return kStatusUntracked;
        case 'U': return kStatusUnmerged;
        case ' ': return kStatusUnchanged;
        default: return kStatusOther;
    }
}

std::vector<StatusRecord> parse_porcelain_status(std::string_view output) {
    const std::vector<std::string_view> fields = d::nul_fields(output);
    std::vector<StatusRecord> records;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string_view field = fields[i];
        if (field.size() < 4) continue;
        StatusRecord record;
        record.path = utf8::decode_lossy(field.substr(3));
        if (field[0] == '?' && field[1] == '?') {
            record.worktree = kStatusUntracked;
        } else {
            record.index = git_status_code(field[0]);
            record.worktree = git_status_code(field[1]);
            // A rename or copy in either column (the worktree's, for a file added with intent to
            // add) is followed by its source path.
            const auto moved = [](std::uint8_t code) { return code == kStatusRenamed || code == kStatusCopied; };
            if (moved(record.index) || moved(record.worktree)) ++i;
            if (record.index == kStatusUnchanged && record.worktree == kStatusUnchanged) continue;
        }
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<FileChangeSummary> parse_numstat(std::string_view output) {
    const std::vector<std::string_view> fields = d::nul_fields(output);
    std::vector<FileChangeSummary> entries;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string_view field = fields[i];
        const auto tab1 = field.find('\t');
        if (tab1 == std::string_view::npos) continue;
        const auto tab2 = field.find('\t', tab1 + 1);
        const std::string_view added = field.substr(0, tab1);
        const std::string_view deleted =
            field.substr(tab1 + 1, tab2 == std::string_view::npos ? std::string_view::npos : tab2 - tab1 - 1);
        const std::string_view path = tab2 == std::string_view::npos ? std::string_view() : field.substr(tab2 + 1);
        FileChangeSummary entry;
        entry.binary = added == "-" || deleted == "-";
        entry.additions = d::count_or_zero(added);
        entry.deletions = d::count_or_zero(deleted);
        if (!path.empty()) {
            entry.path = utf8::decode_lossy(path);
        } else {
            // A rename: the pre-image and the post-image path follow as fields of their own.
            if (i + 2 < fields.size()) entry.path = utf8::decode_lossy(fields[i + 2]);
            i += 2;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

WorkspaceChangesAnswer join_status_with_numstat(const std::vector<StatusRecord>& status,
                                                const std::vector<FileChangeSummary>& numstat) {
    // The first entry of each path; a linear search per record would make large changes quadratic.
    std::unordered_map<std::string_view, const FileChangeSummary*> first;
    first.reserve(numstat.size());
    for (const FileChangeSummary& entry : numstat) first.emplace(entry.path, &entry);

    WorkspaceChangesAnswer answer;
    answer.files.reserve(status.size());
    answer.statuses.reserve(status.size());
    for (const StatusRecord& record : status) {
        FileChangeSummary file;
        file.path = record.path;
        if (const auto found = first.find(record.path); found != first.end()) {
            file.additions = found->second->additions;
            file.deletions = found->second->deletions;
            file.binary = found->second->binary;
        }
        answer.files.push_back(std::move(file));
        answer.statuses.push_back(FileStatus{record.worktree != kStatusUnchanged ? record.worktree : record.index,
                                             static_cast<std::uint8_t>(record.index != kStatusUnchanged ? 1 : 0)});
    }
    return answer;
}

WorkspaceChangesAnswer git_workspace_changes(const std::filesystem::path& working_dir) {
    auto status = d::git_text(working_dir, {"status", "--porcelain", "-z"});
    if (!status) return d::noted(status.error());
    auto numstat = d::git_text(working_dir, {"diff", "--numstat", "-z", "--no-ext-diff", "--no-textconv"}, {"HEAD"});
    if (!numstat) return d::noted(numstat.error());
    return join_status_with_numstat(parse_porcelain_status(*status), parse_numstat(*numstat));
}

WorkspaceChangesAnswer git_file_diff(const std::filesystem::path& working_dir, const std::string& path) {
    WorkspaceChangesAnswer answer;
    auto diff = d::git_text(working_dir, {"diff", "--no-color", "--no-ext-diff", "--no-textconv"}, {"HEAD", "--", path});
    if (!diff) return d::noted(diff.error());
    if (!diff->empty()) {
        answer.diff = utf8::decode_lossy(*diff);
        return answer;
    }
    auto listed = d::git_text(working_dir, {"ls-files"}, {"--", path});
    if (!listed) return d::noted(listed.error());
    if (!listed->empty()) {
        answer.diff = std::string();  // tracked and unchanged
        return answer;
    }
    // Only a regular file is shown whole: recent git reads a named pipe to its end, which a pipe
    // nobody writes never reaches.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(working_dir / path, ec)) {
        answer.diff = std::string();
        return answer;
    }
    // Not tracked: its whole content as new. `--no-index` takes no `--end-of-options`; the path comes
    // after "--" and has passed the path checks.
    // A lone "-" would be read as standard input.
    const std::string operand = path == "-" ? "./-" : path;
    auto untracked = platform::run_git(
        {working_dir, {"diff", "--no-index", "--no-color", "--no-ext-diff", "--no-textconv", "--", "/dev/null", operand}, {}});
    const bool usable = untracked && (untracked->exit.code == 0 || untracked->exit.code == 1);
    answer.diff = usable ? utf8::decode_lossy(untracked->out) : std::string();
    return answer;
}

}  // namespace quorvel::coding::runtime
