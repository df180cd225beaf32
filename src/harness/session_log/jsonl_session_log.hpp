// The harness's own session store: one JSON Lines log per session in a folder per project.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "harness/persistence.hpp"
#include "harness/session_log/log_paths.hpp"

namespace quorvel::harness::session_log {

class JsonlSessionLog final : public plexus::SessionPersistence {
public:
    explicit JsonlSessionLog(LogSettings settings) : settings_(std::move(settings)) {}

    const LogSettings& settings() const { return settings_; }

    // A JSON Lines log keeps no store metadata: always null.
    async::Task<Result<std::shared_ptr<const capabilities::session::SessionMeta>>> load_meta(
        std::string session_id) override;
    // Every entry in file order; empty when the session has no file in either layout.
    async::Task<Result<std::vector<LogRecord>>> load_records(std::string session_id) override;
    async::Task<Result<std::optional<kernel::session::SessionHeader>>> read_header(std::string session_id) override;
    // The project folder's sessions, greatest id first; the flat layout is not listed.
    async::Task<Result<std::vector<std::string>>> list_sessions() override;
    async::Task<Result<void>> create(kernel::session::SessionHeader header) override;
    async::Task<Result<void>> append(std::string session_id, std::vector<LogRecord> records) override;
    async::Task<Result<std::vector<kernel::session::SessionHeader>>> list_children(std::string parent) override;
    std::optional<std::string> log_location(const std::string& session_id) const override;

    // The blocking bodies of the operations above, for callers already off the async threads.
    Result<std::vector<LogRecord>> load_now(const std::string& session_id) const;
    Result<std::optional<kernel::session::SessionHeader>> read_header_now(const std::string& session_id) const;
    std::vector<std::string> list_now() const;
    Result<void> append_now(const std::string& session_id, const std::vector<LogRecord>& records) const;

private:
    LogSettings settings_;
};

}  // namespace quorvel::harness::session_log
