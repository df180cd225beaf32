// The session catalogue: every session under one sessions folder, across all project buckets,
// with the files it could not read or classify; cached per folder while the listing is unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capabilities/session/meta.hpp"
#include "capabilities/session/meta_store.hpp"

namespace quorvel {
class Error;
}

namespace quorvel::capabilities::session {

enum class CatalogEntrySource : std::uint8_t { LegacyFile = 0, Metadata = 1, MetadataAndLegacyFile = 2 };

enum class CatalogIssueKind : std::uint8_t { Io = 0, InvalidName = 1, UnsafeFile = 2, TooLarge = 3, FutureSchema = 4, Corrupt = 5 };

struct CatalogEntry {
    std::string id;
    std::string name;
    std::string project_bucket;
    std::filesystem::path working_dir;
    std::optional<std::string> fork_root_id;
    std::int64_t created_at = 0;  // milliseconds since the Unix epoch
    std::int64_t updated_at = 0;
    std::uint64_t message_count = 0;
    std::uint64_t turn_count = 0;
    bool needs_newer_version = false;
    CatalogEntrySource source = CatalogEntrySource::Metadata;
    SessionOrigin origin = SessionOrigin::Manual;
    bool operator==(const CatalogEntry&) const = default;
};

struct CatalogIssue {
    std::filesystem::path path;
    std::string message;
    std::optional<std::string> project_bucket;
    CatalogIssueKind kind = CatalogIssueKind::Io;
    bool operator==(const CatalogIssue&) const = default;
};

struct SessionCatalog {
    std::vector<CatalogEntry> entries;  // newest first, then by id, then by bucket
    std::vector<CatalogIssue> issues;   // by path
    bool operator==(const SessionCatalog&) const = default;
};

// (bucket name, session id)
using CatalogKey = std::pair<std::string, std::string>;

// What one project bucket gave, until the buckets are merged.
struct BucketScan {
    struct Parts {
        std::optional<SessionMeta> metadata;
        std::optional<LegacyCatalogMeta> legacy;
    };
    std::vector<CatalogIssue> issues;
    std::map<CatalogKey, Parts> sources;
    std::set<CatalogKey> seen_metadata;  // a metadata file was listed, readable or not
    std::map<CatalogKey, std::filesystem::path> sidecars;  // the first sidecar listed per id
};

// The issue kind of a store failure (Io for any failure that is not a store error).
CatalogIssueKind catalog_issue_kind(const Error& error);

// The catalogue of `<base>/sessions`.
SessionCatalog list_catalog(const std::filesystem::path& base);
// The whole scan with the process-wide cache; never fails (errors become issues).
SessionCatalog scan_catalog(const std::filesystem::path& sessions_dir);
// One bucket's sidecars and catalogue sources, read.
BucketScan scan_project_bucket(std::string_view bucket, const std::filesystem::path& dir);
// Merges bucket scans after the issues already in `found`: orphan sidecars reported, entries
// built and both lists ordered.
SessionCatalog merge_catalog(std::vector<BucketScan> scans, SessionCatalog found);
// Newest first, then by bucket and id; keeps only the newest member of each fork family.
void sort_dedup_catalog(std::vector<CatalogEntry>& entries);

// The sum of one hash per file two listing levels down (bucket name, file name, modification
// time, size); 0 when the folder cannot be listed. Opens no file.
std::uint64_t catalog_fingerprint(const std::filesystem::path& sessions_dir);

// Worker threads for `buckets` buckets on `hardware_threads` threads: none for one bucket (the
// scanning thread reads it), else at most one per bucket and at most 16.
std::size_t catalog_worker_count(std::size_t buckets, unsigned hardware_threads);
// The hardware threads this process may run on; 1 when the system does not say.
unsigned available_hardware_threads();

// Seams for tests and benchmarks.
struct CatalogScanOptions {
    std::optional<unsigned> hardware_threads;  // else available_hardware_threads()
    // Replaces scan_project_bucket, e.g. to make one worker fail.
    std::function<BucketScan(const std::string& bucket, const std::filesystem::path& dir)> bucket_scanner;
};
struct CatalogScanReport {
    bool from_cache = false;
    std::size_t buckets = 0;
    std::size_t workers = 0;
};
// A worker's exception is rethrown here once every worker has ended; the cache is then unchanged.
SessionCatalog scan_catalog(const std::filesystem::path& sessions_dir, const CatalogScanOptions& options,
                            CatalogScanReport* report);

}  // namespace quorvel::capabilities::session
