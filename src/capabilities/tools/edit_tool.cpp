// The edit_file tool.
#include "capabilities/tools/edit_tool.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "capabilities/tools/display_path.hpp"
#include "capabilities/tools/edit_match.hpp"
#include "capabilities/tools/file_locks.hpp"
#include "capabilities/tools/text_encoding.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "capabilities/tools/tool_paths.hpp"

namespace quorvel::capabilities::tools {

namespace {

// Replaces one text fragment in a file and answers with a diff or a refusal. The execute method
// reads the arguments into EditArgs, takes the file's lock, reads the bytes and decodes them, then
// tries ever looser matches: the fragment as given, the fragment with the file's line endings, and
// the fuzzy modes in order. The first match that changes the text goes through commit_and_report
// to commit, which compares the file with the bytes read at the start before it writes. Those raw
// bytes and the legacy flag therefore travel unchanged from the read to the commit.
struct EditArgs {
    std::string file_path;
    std::string old_string;
    std::string new_string;
    bool replace_all = false;
};

Result<EditArgs> edit_args(std::string_view text) {
    const auto value = QV_TRY(tool_args::parse(text));
    const auto r = QV_TRY(tool_args::RecordReader::open(value, "EditArgs",
                                                        {"file_path", "old_string", "new_string", "replace_all"}, 3));
    EditArgs args;
    args.file_path = QV_TRY(r.string("file_path"));
    args.old_string = QV_TRY(r.string("old_string"));
    args.new_string = QV_TRY(r.string("new_string"));
    // An absent replace_all counts as false, so a repeated fragment is refused unless the caller
    // asked for all of them.
    args.replace_all = QV_TRY(r.opt_bool("replace_all")).value_or(false);
    return args;
}

// Counts matches that do not overlap, since the search resumes behind each one: "aa" occurs twice
// in "aaaa". The needle must not be empty, or the search would find the same position again and
// never advance; execute refuses an empty old_string before it gets here.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Copies the gap before a match, then the new text, and resumes in the source behind the match.
// Inserted text is not searched again, so replacing "a" by "aa" in "a-b-a" ends with "aa-b-aa". It
// steps through the text as count_occurrences does, which keeps the reported number equal to the
// replacements made.
std::string replace_occurrences(std::string_view text, std::string_view old_text, std::string_view new_text,
                                bool all) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(old_text); at != std::string_view::npos; at = text.find(old_text, from)) {
        out.append(text, from, at - from);
        out += new_text;
        from = at + old_text.size();
        if (!all) break;
    }
    // Adds what follows the last match; without a match, `from` is still 0 and the whole text is
    // copied.
    out.append(text, from);
    return out;
}

// Works in two passes, first to LF and then, if wanted, to CRLF. Going through LF keeps an
// existing CRLF from turning into CR CR LF: "a\r\nb\n" becomes "a\r\nb\r\n".
std::string with_endings(std::string_view text, bool crlf) {
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a CR directly before an LF belongs to a line ending; a lone CR is kept as content.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lf += text[i];
    }
    if (!crlf) return lf;
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

}  // namespace

namespace edit_file {

// The order is what protects the file: compare, then encode, then write, so each refusal before
// the write leaves the file as it was. `read_bytes` must be the raw bytes of the first read, not
// the decoded text, or a legacy-encoded file would look changed.
async::Task<std::optional<std::string>> commit(const world::World& world, std::filesystem::path path,
                                               std::string read_bytes, std::string new_text, bool legacy) {
    const std::string shown = display_path(path);
    auto again = co_await world.read(path);
    if (!again)
        co_return "edit_file: cannot re-read " + shown + " before commit: " + again.error().message +
            ". The file was NOT modified.";
    // The edit lock binds only those who take it; this comparison notices an editor or a command
    // that changed the file in the meantime.
    if (*again != read_bytes)
        co_return "edit_file: " + shown +
            " changed after it was read. The file was NOT modified. Re-read it and retry the edit against the "
            "current content.";
    auto encoded = text_encoding::encode_legacy_text(new_text, legacy);
    if (!encoded)
        co_return "edit_file: cannot re-encode the edit to " + shown +
            "'s original encoding; the file was NOT modified. Convert it to UTF-8 first.";
    auto written = co_await world.write(path, std::move(*encoded));
    // Unlike the refusals above, this message does not say that the file is unmodified, because
    // the write had already been started.
    if (!written) co_return "edit_file: failed to write " + shown + ": " + written.error().message;
    co_return std::nullopt;
}

// Commits the edit and answers with the report and its diff, or with the refusal.
async::Task<kernel::ToolResult> commit_and_report(const world::World& world, std::filesystem::path path,
                                                  std::string read_bytes, std::string before, std::string edited,
                                                  bool legacy, std::string label) {
    // `edited` is copied here, not moved, because the diff below still needs it. The diff compares
    // decoded text, so a legacy-encoded file is shown as UTF-8 too.
    auto refused = co_await edit_file::commit(world, path, std::move(read_bytes), edited, legacy);
    if (refused) co_return tool_output(std::move(*refused), /*is_error=*/true);
    co_return tool_output("Edited " + display_path(path) + " (" + label + ")\n" + edit_file::render_diff(before, edited),
                          /*is_error=*/false);
}

}  // namespace edit_file

// States a stricter contract than execute applies: a fragment that differs only in line endings or
// whitespace may still be matched there.
std::string EditFileTool::description() const {
    return "Replace an exact text fragment in a file. `old_string` must match EXACTLY (including whitespace and "
           "indentation) and, unless `replace_all` is true, must be UNIQUE in the file \xE2\x80\x94 include enough "
           "surrounding context to make it unique. On no-match or an ambiguous match the file is left UNCHANGED. "
           "Relative paths resolve against the working directory. Use the latest read_file output, omit its "
           "line-number prefixes, and choose a short unique fragment. Do not build old_string from memory or reuse "
           "text from before another edit. After a no-match, rebuild old_string from the returned CURRENT text or "
           "re-read the file; never repeat the same failed arguments.";
}

// The property names and the required list have to agree with edit_args, which does the actual
// checking. The literal is parsed on each call, and malformed JSON in it would throw at run time.
nlohmann::ordered_json EditFileTool::input_schema() const {
    return nlohmann::ordered_json::parse(R"json({
  "type": "object",
  "properties": {
    "file_path": {"type": "string", "description": "Path to edit (absolute, or relative to the working directory)"},
    "old_string": {"type": "string", "description": "Exact text to find. Must be unique unless replace_all is true."},
    "new_string": {"type": "string", "description": "Replacement text."},
    "replace_all": {"type": "boolean", "description": "Replace ALL occurrences (default false = require a unique match)."}
  },
  "required": ["file_path", "old_string", "new_string"]
})json");
}

// g++ 12 reports Asio's own frame allocator as mismatched when a coroutine may end before its
// first suspension; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<kernel::ToolResult> EditFileTool::execute(std::string arguments,
                                                                  const kernel::ToolContext& context) {
    // Copied because the coroutine holds `context` only by reference; nothing after these two
    // lines relies on it across a suspension.
    const std::filesystem::path working_dir = context.working_dir;
    const async::CancelToken cancel = context.cancel;
    auto parsed = edit_args(arguments);
    if (!parsed)
        co_return tool_output("edit_file: invalid arguments: " + parsed.error().to_string() +
                              ". Expected {\"file_path\",\"old_string\",\"new_string\"}.", /*is_error=*/true);
    EditArgs args = std::move(*parsed);
    // Tested before the check for an empty old_string, so two empty strings are reported as
    // identical.
    if (args.old_string == args.new_string)
        co_return tool_output("edit_file: old_string and new_string are identical \xE2\x80\x94 nothing to change.", /*is_error=*/true);
    if (args.old_string.empty())
        co_return tool_output("edit_file: old_string is empty \xE2\x80\x94 provide the exact text fragment to replace.", /*is_error=*/true);
    const std::filesystem::path resolved = resolve_tool_path(args.file_path, working_dir);
    const std::string shown = display_path(resolved);
    // Taken before the read and held by `guard` until the coroutine ends. A second edit of the
    // same file waits here and then starts from the result of the first, instead of from bytes
    // that are about to be replaced.
    auto guard = co_await lock_file(resolved, cancel);
    if (!guard) co_return tool_output("edit_file: " + guard.error().to_string(), /*is_error=*/true);

    auto bytes = co_await world()->read(resolved);
    if (!bytes) co_return tool_output("edit_file: cannot read " + shown + ": " + bytes.error().message, /*is_error=*/true);
    std::string text;
    bool legacy = false;
    if (utf8::is_valid(*bytes)) {
        // Copied, because commit needs the untouched bytes later.
        text = *bytes;
    } else {
        auto decoded = text_encoding::decode_legacy_text(resolved, *bytes);
        // The decoded text is accepted only if encoding it again gives exactly the bytes read.
        // Otherwise writing the file back would alter characters far away from the edit.
        auto again = decoded ? text_encoding::encode_legacy_text(*decoded, /*legacy=*/true) : std::nullopt;
        if (!again || *again != *bytes)
            co_return tool_output("edit_file: cannot read " + shown +
                                  " as UTF-8 or a supported legacy text encoding (GBK/GB18030). Convert it to UTF-8 "
                                  "first. The file was NOT modified.", /*is_error=*/true);
        text = std::move(*decoded);
        legacy = true;
    }

    std::string old_text = args.old_string;
    std::string new_text = args.new_string;
    std::size_t count = count_occurrences(text, old_text);
    if (count == 0) {
        // One CRLF anywhere makes the whole file count as CRLF. The fragment "a\nb" is not found
        // in "a\r\nb" as given, but is after conversion. Both fragments are converted, so the
        // inserted lines fit the file, and the converted forms are also what the fuzzy modes
        // receive.
        const bool crlf = text.find("\r\n") != std::string::npos;
        old_text = with_endings(args.old_string, crlf);
        new_text = with_endings(args.new_string, crlf);
        count = count_occurrences(text, old_text);
    }
    if (count > 0) {
        if (count > 1 && !args.replace_all)
            co_return tool_output("edit_file: old_string appears " + std::to_string(count) + " times in " + shown +
                                  " \xE2\x80\x94 it must be unique. Add surrounding context to disambiguate, or set "
                                  "replace_all=true. The file was NOT modified.", /*is_error=*/true);
        // Conversion can make different fragments equal: in an LF file, old "a\r\n" and new "a\n"
        // both become "a\n".
        if (old_text == new_text)
            co_return tool_output("edit_file: old_string and new_string are identical after line-ending "
                                  "normalization \xE2\x80\x94 nothing to change.", /*is_error=*/true);
        const std::size_t replaced = args.replace_all ? count : 1;
        std::string edited = replace_occurrences(text, old_text, new_text, args.replace_all);
        auto done = edit_file::commit_and_report(*world(), resolved, std::move(*bytes), text, std::move(edited), legacy,
                                      std::to_string(replaced) + " replacement" + plural(replaced));
        co_return co_await std::move(done);
    }
    using edit_file::FuzzyMode;
    // A null `unchanged` means that a match without effect does not end the call, and the search
    // goes on.
    struct Mode {
        FuzzyMode mode;
        const char* label;
        const char* unchanged;
    };
    // The order is the priority: the first mode whose match changes the text is committed and
    // later ones are not tried.
    const Mode modes[] = {
        {FuzzyMode::WhitespaceNormalized, "fuzzy whitespace match",
         "edit_file: the fuzzy (whitespace-normalized) match produced no change \xE2\x80\x94 old_string and new_string "
         "differ only in whitespace."},
        {FuzzyMode::WhitespaceInsensitive, "whitespace-insensitive match",
         "edit_file: the whitespace-insensitive match produced no change \xE2\x80\x94 old_string and new_string differ "
         "only in whitespace."},
        {FuzzyMode::AnchoredBlock, "anchored block match", nullptr},
    };
    for (const Mode& m : modes) {
        auto fuzzy = edit_file::fuzzy_replace(m.mode, text, old_text, new_text, args.replace_all);
        if (!fuzzy) continue;
        // A whitespace mode that changes nothing ends the call with its own message. The anchored
        // block has none, so it falls through to the not-found answer below.
        if (fuzzy->text == text) {
            if (m.unchanged) co_return tool_output(m.unchanged, /*is_error=*/true);
            continue;
        }
        const std::string label = std::string(m.label) + ", " + std::to_string(fuzzy->replacements) + " replacement" +
                                  plural(fuzzy->replacements);
        // Moving `*bytes` and the text inside the loop is sound only because the next line leaves
        // the function.
        auto done = edit_file::commit_and_report(*world(), resolved, std::move(*bytes), text, std::move(fuzzy->text), legacy, label);
        co_return co_await std::move(done);
    }
    co_return tool_output("edit_file: old_string not found in " + shown + ". The file was NOT modified. " +
                          edit_file::not_found_hint(text, old_text), /*is_error=*/true);
}

#pragma GCC diagnostic pop

}  // namespace quorvel::capabilities::tools
