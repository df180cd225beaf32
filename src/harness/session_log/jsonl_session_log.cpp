// The JSON Lines session store's operations over the files of one project folder.
#include "harness/session_log/jsonl_session_log.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/read_file.hpp"
#include "base/utf8.hpp"
#include "harness/session_files.hpp"
#include "harness/session_log/log_files.hpp"

namespace quorvel::harness::session_log {

namespace fs = std::filesystem;
namespace ks = kernel::session;

namespace jsonl_session_log_detail {

// The header of a listed file from its first line alone.
std::optional<ks::SessionHeader> listed_header(const fs::path& file) {
    auto line = session_files::first_line(file);
    if (!line) return std::nullopt;
    auto header = session_log::read_header(file.string(), *line);
    if (!header || !*header) return std::nullopt;
    return std::move(**header);
}

struct ReadLog {
    fs::path path;
    std::string text;
};

// The whole log of a session, from whichever of its two places holds it. A flat-layout log moves to
// its project folder at its first append, possibly between looking for it and reading it; one
// second look finds it in its new place.
Result<std::optional<ReadLog>> read_log(const LogSettings& settings, const std::string& session_id) {
    for (int attempt = 0;; ++attempt) {
        auto file = readable_file(settings, session_id);
        if (!file) {
            if (attempt == 0) continue;
            return std::optional<ReadLog>();
        }
        auto text = read_regular_file(*file);
        if (!text) {
            const auto* os = text.error().detail<OsErrorCode>();
            if (attempt == 0 && os && os->code == ENOENT) continue;
            return std::move(text).error();
        }
        return std::optional<ReadLog>(ReadLog{std::move(*file), std::move(*text)});
    }
}

}  // namespace jsonl_session_log_detail

using namespace jsonl_session_log_detail;

Result<std::vector<LogRecord>> JsonlSessionLog::load_now(const std::string& session_id) const {
    auto log = read_log(settings_, session_id);
    if (!log) return std::move(log).error();
    if (!*log) return std::vector<LogRecord>();
    return parse_entries((*log)->path.string(), (*log)->text);
}

Result<std::optional<ks::SessionHeader>> JsonlSessionLog::read_header_now(const std::string& session_id) const {
    auto log = read_log(settings_, session_id);
    if (!log) return std::move(log).error();
    if (!*log) return std::optional<ks::SessionHeader>();
    return session_log::read_header((*log)->path.string(), (*log)->text);
}

std::vector<std::string> JsonlSessionLog::list_now() const {
    std::vector<std::string> ids;
    std::error_code ec;
    fs::directory_iterator it(log_dir(settings_), ec);
    if (ec) return ids;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (path.extension() != ".jsonl") continue;
        std::string stem = path.stem().string();
        if (!utf8::is_valid(stem)) continue;
        // A file named after a changed id answers the id its header gives, when that id is
        // stored under this very name; otherwise the stem, which names this same file.
        if (stem_may_be_hashed(stem)) {
            auto header = listed_header(path);
            if (header && file_name(header->id) == path.filename().string()) stem = std::move(header->id);
        }
        ids.push_back(std::move(stem));
    }
    std::sort(ids.begin(), ids.end(), std::greater<>());
    return ids;
}

Result<void> JsonlSessionLog::append_now(const std::string& session_id, const std::vector<LogRecord>& records) const {
    return write_events(settings_, session_id, records);
}

async::Task<Result<std::shared_ptr<const capabilities::session::SessionMeta>>> JsonlSessionLog::load_meta(std::string) {
    co_return std::shared_ptr<const capabilities::session::SessionMeta>();
}

async::Task<Result<std::vector<LogRecord>>> JsonlSessionLog::load_records(std::string session_id) {
    co_return load_now(session_id);
}

async::Task<Result<std::optional<ks::SessionHeader>>> JsonlSessionLog::read_header(std::string session_id) {
    co_return read_header_now(session_id);
}

async::Task<Result<std::vector<std::string>>> JsonlSessionLog::list_sessions() { co_return list_now(); }

async::Task<Result<void>> JsonlSessionLog::create(ks::SessionHeader header) {
    co_return ensure_header(settings_, header);
}

async::Task<Result<void>> JsonlSessionLog::append(std::string session_id, std::vector<LogRecord> records) {
    co_return append_now(session_id, records);
}

async::Task<Result<std::vector<ks::SessionHeader>>> JsonlSessionLog::list_children(std::string parent) {
    std::vector<ks::SessionHeader> children;
    for (const std::string& id : list_now()) {
        auto file = readable_file(settings_, id);
        if (!file) continue;
        auto header = listed_header(*file);
        if (header && header->parent == parent) children.push_back(std::move(*header));
    }
    co_return children;
}

std::optional<std::string> JsonlSessionLog::log_location(const std::string& session_id) const {
    return session_file(settings_, session_id).string();
}

}  // namespace quorvel::harness::session_log
