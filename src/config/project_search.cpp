// Merging a project's `search.toml` over the configured search settings.
#include "config/project_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "base/toml/document.hpp"
#include "base/toml/read_error.hpp"
#include "base/toml/record.hpp"

namespace quorvel::config {

namespace project_search_detail {

// Lays a small TOML file over the configured search settings. The file is opened, checked, read up
// to a size limit and parsed; the configured settings then become a JSON object, each file entry
// replaces the value under its key, and the object is read back with type checks into a copy of
// the settings. That object is also the list of allowed keys, so `search_object` and
// `search_read_back` must name the same fields. Any failure returns an error and no partly merged
// settings.
Error search_file_error(std::string text) { return Error(ErrorKind::invalid_input, std::move(text)); }

nlohmann::ordered_json search_object(const SearchToolConfig& c) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["respect_gitignore"] = c.respect_gitignore;
    object["include_hidden"] = c.include_hidden;
    object["follow_symlinks"] = c.follow_symlinks;
    object["timeout_secs"] = c.timeout_secs;
    object["max_entries"] = c.max_entries;
    return object;
}

// Unsigned integers only: a negative or fractional number is not a count.
bool search_read_back(const nlohmann::ordered_json& object, SearchToolConfig& out) {
    auto flag = [&](const char* key, bool& into) {
        const auto& v = object.at(key);
        if (!v.is_boolean()) return false;
        into = v.get<bool>();
        return true;
    };
    auto count = [&](const char* key, std::uint64_t& into) {
        const auto& v = object.at(key);
        if (v.is_number_unsigned()) {
            into = v.get<std::uint64_t>();
            return true;
        }
        // A whole number may also be held as a signed value, so a signed 30 is accepted here while
        // -1 and 1.5 are refused.
        if (!v.is_number_integer() || v.get<std::int64_t>() < 0) return false;
        into = static_cast<std::uint64_t>(v.get<std::int64_t>());
        return true;
    };
    // Stops at the first wrong type, by which time earlier fields of `out` may already be
    // overwritten; the caller must drop `out` on false.
    return flag("respect_gitignore", out.respect_gitignore) && flag("include_hidden", out.include_hidden) &&
           flag("follow_symlinks", out.follow_symlinks) && count("timeout_secs", out.timeout_secs) &&
           count("max_entries", out.max_entries);
}

// The position and the parser's message, without the quoted line: the file may be a link to one
// that holds secrets.
std::string parse_failure_text(const toml::ReadError& error) {
    std::string out;
    if (error.line() > 0)
        out = "TOML parse error at line " + std::to_string(error.line()) + ", column " +
              std::to_string(error.column()) + ": ";
    return out + toml::text_in_message(error.message, 200);
}

}  // namespace project_search_detail

Result<SearchToolConfig> project_search_settings(const SearchToolConfig& configured,
                                                 const std::filesystem::path& working_dir,
                                                 std::string_view project_dir_name) {
    namespace d = project_search_detail;
    const std::filesystem::path path = working_dir / std::filesystem::path(std::string(project_dir_name)) /
                                       std::string(kProjectSearchFile);
    const std::string shown = path.string();

    // Not blocking on open, and only a regular file is read: a FIFO or a terminal in the file's place
    // (a link in a checked-out project can point at one) would otherwise hang the assembly.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Copied at once, because building the message could change `errno`.
        const int err = errno;
        if (err == ENOENT) return configured;
        return d::search_file_error("cannot read project search config " + shown + ": " +
                                    std::generic_category().message(err));
    }
    // From here the stream owns the descriptor and `fclose` closes both. If `fdopen` fails there
    // is no stream to do that, so the descriptor is closed by hand.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fdopen(fd, "rb"), &std::fclose);
    if (!file) {
        ::close(fd);
        return d::search_file_error("cannot read project search config " + shown);
    }
    // Asks about the open descriptor, not the path, so the answer holds for the very file that
    // will be read even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return d::search_file_error("cannot read project search config " + shown);
    // Opening a directory for reading succeeds, so it has to be caught here; it gets the usual
    // system message.
    if (S_ISDIR(st.st_mode)) {
        return d::search_file_error("cannot read project search config " + shown + ": " +
                                    std::generic_category().message(EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
        return d::search_file_error("cannot read project search config " + shown + ": not a regular file");
    }
    // One byte more than the limit is asked for, so an oversized file shows itself without being
    // read whole: 65536 bytes pass, while 65537 fill the buffer and are refused.
    std::string bytes(kProjectSearchLimit + 1, '\0');
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
    if (std::ferror(file.get())) return d::search_file_error("cannot read project search config " + shown);
    file.reset();
    if (got > kProjectSearchLimit) return d::search_file_error("project search config is too large: " + shown);
    // Cuts off the zero bytes that the file did not fill, which the parser would otherwise see.
    bytes.resize(got);

    toml::ParseOptions options;
    options.wide_integers = true;
    auto document = toml::parse(bytes, options);
    if (!document) {
        return d::search_file_error("invalid project search config " + shown + ": " +
                                    d::parse_failure_text(document.error()));
    }
    if (!document->is_table()) return d::search_file_error("project search config must be a table");

    nlohmann::ordered_json object = d::search_object(configured);
    for (const auto& entry : document->entries()) {
        // The object still holds just the configured keys here, so a misspelt setting is reported
        // instead of ignored.
        if (!object.contains(entry.key)) {
            return d::search_file_error("unknown project search setting: " + toml::text_in_message(entry.key));
        }
        auto value = toml::read_json(entry.value);
        if (!value) return d::search_file_error(value.error().display());
        object[entry.key] = std::move(*value);
    }
    // Starts from the configured settings, so anything the object does not carry keeps its value.
    SearchToolConfig merged = configured;
    if (!d::search_read_back(object, merged)) {
        return d::search_file_error("invalid project search setting type in " + shown);
    }
    return merged;
}

}  // namespace quorvel::config
