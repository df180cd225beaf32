// The catalogue scan: fingerprint and cache, the sessions folder's buckets read on worker
// threads, the merge into entries and issues, and the family de-duplication of session lists.
#include "capabilities/session/catalog.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <exception>
#include <system_error>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/debug_quote.hpp"
#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "capabilities/session/catalog_listing.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/store_error.hpp"
#include "capabilities/session/transcript.hpp"

namespace quorvel::capabilities::session {

namespace fs = std::filesystem;

namespace catalog_scan_detail {

using catalog_detail::EntryType;

// Upper bound on scanning threads, however many processors there are.
constexpr std::size_t kMaxCatalogWorkers = 16;
// Metadata with this format version or a higher one is still listed, but flagged as needing a
// newer program.
constexpr std::uint32_t kNewerFormatVersion = 16;

// A finished catalogue, valid only while the folder's fingerprint equals the stored one. The
// catalogue is const because it is shared.
struct CacheSlot {
    std::uint64_t fingerprint = 0;
    std::shared_ptr<const SessionCatalog> catalog;
};

// Never emptied; a plain mutex, so an earlier holder that threw leaves it usable.
std::mutex& cache_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::unordered_map<std::string, CacheSlot>& cache() {
    // Allocated once and not destroyed at exit, so it stays usable while other static objects are
    // torn down. Hold cache_mutex() for every access, including reads through an iterator.
    static auto* map = new std::unordered_map<std::string, CacheSlot>();
    return *map;
}

// Mixes one file into the running sum. File names cannot contain a zero byte, so the separators
// keep folder "ab" with file "c" apart from folder "a" with file "bc".
void add_fingerprint(std::uint64_t& sum, std::string_view subdir, const catalog_detail::ListedEntry& file) {
    std::string bytes;
    // The 18 extra bytes are two separators and two 8-byte fields.
    bytes.reserve(subdir.size() + file.name.size() + 18);
    bytes.append(subdir);
    bytes.push_back('\0');
    bytes.append(file.name);
    bytes.push_back('\0');
    const std::uint64_t fields[2] = {static_cast<std::uint64_t>(file.mtime_ns), file.size};
    bytes.append(reinterpret_cast<const char*>(fields), sizeof fields);
    // Addition, wrapping at 64 bits, gives the same sum in whatever order the directory lists its
    // files.
    sum += hash::siphash13(bytes);
}

// When a session has both forms, the metadata supplies all the values and the legacy file changes
// only `source`.
CatalogEntry entry_from_meta(const CatalogKey& key, const SessionMeta& meta, bool legacy_file_too) {
    CatalogEntry e;
    e.id = key.second;
    e.name = meta.name;
    e.project_bucket = key.first;
    e.working_dir = meta.working_dir;
    if (meta.fork_info) e.fork_root_id = meta.fork_info->root_id;
    e.created_at = meta.created_at;
    e.updated_at = meta.updated_at;
    e.message_count = meta.message_count;
    e.turn_count = meta.turn_count;
    e.needs_newer_version = meta.format_version >= kNewerFormatVersion;
    e.source = legacy_file_too ? CatalogEntrySource::MetadataAndLegacyFile : CatalogEntrySource::Metadata;
    e.origin = meta.origin;
    return e;
}

// fork_root_id stays unset here, so sort_dedup_catalog takes a legacy session's own id as its
// family.
CatalogEntry entry_from_legacy(const CatalogKey& key, const LegacyCatalogMeta& legacy) {
    CatalogEntry e;
    e.id = key.second;
    e.name = legacy.name;
    e.project_bucket = key.first;
    e.working_dir = legacy.working_dir;
    e.created_at = legacy.created_at_ms;
    e.updated_at = legacy.updated_at_ms;
    e.message_count = legacy.message_count;
    e.turn_count = legacy.turn_count;
    e.source = CatalogEntrySource::LegacyFile;
    e.origin = SessionOrigin::Manual;
    return e;
}

// Step 3: the sessions folder's own entries, as buckets to scan or issues.
std::vector<std::string> list_buckets(const fs::path& sessions_dir, SessionCatalog& found) {
    std::vector<std::string> buckets;
    auto listing = catalog_detail::list_directory(sessions_dir, /*no_follow=*/false, /*with_stats=*/false);
    if (!listing) {
        const IoFailure failure = IoFailure::from_error(listing.error());
        // A sessions folder that does not exist simply has no buckets; any other failure to list
        // it becomes an issue.
        if (failure.code != ENOENT)
            found.issues.push_back(CatalogIssue{sessions_dir, failure.display(), std::nullopt, CatalogIssueKind::Io});
        return buckets;
    }
    for (const std::string& error : listing->errors)
        found.issues.push_back(CatalogIssue{sessions_dir, error, std::nullopt, CatalogIssueKind::Io});
    for (const auto& entry : listing->entries) {
        const fs::path path = sessions_dir / entry.name;
        // Checked first, because the later branches store the name as text in the issue; this one
        // leaves that field empty.
        if (!utf8::is_valid(entry.name)) {
            found.issues.push_back(
                CatalogIssue{path, "project bucket name is not valid UTF-8", std::nullopt, CatalogIssueKind::InvalidName});
        } else if (is_project_hash(entry.name)) {
            // A bucket name on anything but a real directory is reported and not scanned.
            if (entry.type == EntryType::Directory) {
                buckets.push_back(entry.name);
            } else {
                found.issues.push_back(
                    CatalogIssue{path, "project bucket is not a directory", entry.name, CatalogIssueKind::UnsafeFile});
            }
        } else if (entry.name != "harness") {
            found.issues.push_back(CatalogIssue{path, "project bucket must be exactly 16 ASCII hex characters",
                                                entry.name, CatalogIssueKind::InvalidName});
        }
    }
    return buckets;
}

// Step 4: every bucket scanned once, by the caller alone or by workers taking the next index.
std::vector<BucketScan> scan_buckets(const fs::path& sessions_dir, const std::vector<std::string>& buckets,
                                     const CatalogScanOptions& options, CatalogScanReport& report) {
    auto scan_one = [&](const std::string& bucket) {
        const fs::path dir = sessions_dir / bucket;
        // With more than one worker the scanner is called from several threads at once, so a
        // custom one must allow that.
        return options.bucket_scanner ? options.bucket_scanner(bucket, dir) : scan_project_bucket(bucket, dir);
    };
    std::vector<BucketScan> scans;
    const unsigned threads = options.hardware_threads.value_or(available_hardware_threads());
    const std::size_t workers = catalog_worker_count(buckets.size(), threads);
    report.workers = workers;
    // Zero workers means the calling thread does the scanning, in bucket order.
    if (workers == 0) {
        for (const std::string& bucket : buckets) scans.push_back(scan_one(bucket));
        return scans;
    }
    // Fetching and advancing the counter in one step gives each index to exactly one worker. Each
    // worker writes only to its own slot of `per_worker` and `failures`, so neither needs a lock.
    std::atomic<std::size_t> next{0};
    std::vector<std::vector<BucketScan>> per_worker(workers);
    std::vector<std::exception_ptr> failures(workers);
    auto work = [&](std::size_t w) {
        try {
            for (std::size_t i = next.fetch_add(1); i < buckets.size(); i = next.fetch_add(1))
                per_worker[w].push_back(scan_one(buckets[i]));
        } catch (...) {
            // An exception leaving a thread function would end the process, so it is kept for the
            // caller. This worker stops, while the others go on taking buckets.
            failures[w] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    // Space is reserved before any thread starts: a failed allocation while the vector grew would
    // destroy running threads, which terminates the process.
    pool.reserve(workers);
    try {
        for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(work, w);
    } catch (const std::system_error&) {
        // No thread to be had: the workers already started, or this thread, take the rest.
        if (pool.empty()) work(0);
    }
    // Joining comes before the results are read, and also before rethrowing, since the threads use
    // this function's locals. If several workers failed, the one with the lowest index decides
    // which exception the caller sees.
    for (std::thread& t : pool) t.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    // Scans are grouped by worker, so their order can differ from the bucket order and between
    // runs; merge_catalog does not rely on it.
    for (auto& own : per_worker)
        for (BucketScan& scan : own) scans.push_back(std::move(scan));
    return scans;
}

}  // namespace catalog_scan_detail

// Errors that carry no store error, and store errors of kinds not tested here, both count as Io.
CatalogIssueKind catalog_issue_kind(const Error& error) {
    const SessionStoreError* store = store_error(error);
    if (!store) return CatalogIssueKind::Io;
    if (store->as<store_err::InvalidId>()) return CatalogIssueKind::InvalidName;
    if (store->as<store_err::UnsafeFile>()) return CatalogIssueKind::UnsafeFile;
    if (store->as<store_err::TooLarge>()) return CatalogIssueKind::TooLarge;
    if (store->as<store_err::FutureSchema>()) return CatalogIssueKind::FutureSchema;
    if (store->as<store_err::Corrupt>()) return CatalogIssueKind::Corrupt;
    return CatalogIssueKind::Io;
}

SessionCatalog list_catalog(const fs::path& base) { return scan_catalog(sessions_dir(base)); }

SessionCatalog scan_catalog(const fs::path& sessions_dir) { return scan_catalog(sessions_dir, {}, nullptr); }

SessionCatalog scan_catalog(const fs::path& sessions_dir, const CatalogScanOptions& options, CatalogScanReport* report) {
    using namespace catalog_scan_detail;
    CatalogScanReport local;
    CatalogScanReport& out = report ? *report : local;
    out = CatalogScanReport{};
    // Taken before the scan: if a file changes during it, the result is cached under the old
    // fingerprint, and the next call sees a different one and scans again.
    const std::uint64_t fingerprint = catalog_fingerprint(sessions_dir);
    const std::string key = sessions_dir.string();
    {
        // The lock covers only the lookup, not the scan, so two callers may scan the same folder
        // at once and the later one to finish fills the slot. A hit returns a copy, which the
        // caller may change freely.
        std::lock_guard lock(cache_mutex());
        auto it = cache().find(key);
        if (it != cache().end() && it->second.fingerprint == fingerprint) {
            out.from_cache = true;
            return *it->second.catalog;
        }
    }
    SessionCatalog found;
    const std::vector<std::string> buckets = list_buckets(sessions_dir, found);
    out.buckets = buckets.size();
    SessionCatalog catalog = merge_catalog(scan_buckets(sessions_dir, buckets, options, out), std::move(found));
    auto stored = std::make_shared<const SessionCatalog>(catalog);
    std::lock_guard lock(cache_mutex());
    cache()[key] = CacheSlot{fingerprint, std::move(stored)};
    return catalog;
}

// Joins the scans by bucket and session id, turns leftover sidecars into issues and adds
// everything to what `found` already holds.
SessionCatalog merge_catalog(std::vector<BucketScan> scans, SessionCatalog found) {
    using namespace catalog_scan_detail;
    std::map<CatalogKey, BucketScan::Parts> sources;
    std::set<CatalogKey> seen_metadata;
    std::map<CatalogKey, fs::path> sidecars;
    for (BucketScan& scan : scans) {
        for (auto& [key, parts] : scan.sources) {
            BucketScan::Parts& merged = sources[key];
            // Only parts that are present are moved, so a scan holding just the legacy file does
            // not wipe metadata merged earlier.
            if (parts.metadata) merged.metadata = std::move(parts.metadata);
            if (parts.legacy) merged.legacy = std::move(parts.legacy);
        }
        seen_metadata.merge(scan.seen_metadata);
        sidecars.merge(scan.sidecars);
        for (CatalogIssue& issue : scan.issues) found.issues.push_back(std::move(issue));
    }
    for (const auto& [key, path] : sidecars) {
        // A sidecar is reported only when its session's metadata was not seen, and a ".jsonl" file
        // that looks like an event log is exempt too.
        if (seen_metadata.contains(key)) continue;
        if (path.extension() == ".jsonl" && looks_like_event_log(path)) continue;
        found.issues.push_back(CatalogIssue{path, "native session " + debug_quoted(key.second) + " has sidecars but no metadata",
                                            key.first, CatalogIssueKind::Corrupt});
    }
    for (const auto& [key, parts] : sources) {
        if (parts.metadata) {
            // A session with a parent is left out of the list, and its legacy file does not bring
            // it back, because the legacy branch runs only without metadata.
            if (parts.metadata->parent) continue;
            found.entries.push_back(entry_from_meta(key, *parts.metadata, parts.legacy.has_value()));
        } else if (parts.legacy) {
            found.entries.push_back(entry_from_legacy(key, *parts.legacy));
        }
    }
    // Newest first; id and then bucket settle equal times, so the order is the same on every run.
    std::stable_sort(found.entries.begin(), found.entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        if (a.id != b.id) return a.id < b.id;
        return a.project_bucket < b.project_bucket;
    });
    std::stable_sort(found.issues.begin(), found.issues.end(),
                     [](const CatalogIssue& a, const CatalogIssue& b) { return a.path.compare(b.path) < 0; });
    return found;
}

// Leaves one entry per family in each bucket, the most recently updated. A family is the fork
// root's id, or the entry's own id when it has none.
void sort_dedup_catalog(std::vector<CatalogEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        if (a.project_bucket != b.project_bucket) return a.project_bucket < b.project_bucket;
        return a.id < b.id;
    });
    std::set<std::pair<std::string, std::string>> families;
    // Relies on the sort above, since the first member met is the one kept. If "A" was updated at
    // 100 and its fork "B" at 200, "B" comes first and claims family "A", and "A" itself is then
    // erased.
    std::erase_if(entries, [&](const CatalogEntry& e) {
        return !families.emplace(e.project_bucket, e.fork_root_id.value_or(e.id)).second;
    });
}

// Sums names, modification times and sizes without opening a file, which keeps the cache check
// much cheaper than a scan. Nested directories and links do not count.
std::uint64_t catalog_fingerprint(const fs::path& sessions_dir) {
    using catalog_detail::EntryType;
    auto top = catalog_detail::list_directory(sessions_dir, /*no_follow=*/false, /*with_stats=*/false);
    // A folder that cannot be listed gives 0, the same as one without files; a subfolder that
    // cannot be listed adds nothing.
    if (!top) return 0;
    std::uint64_t sum = 0;
    for (const auto& sub : top->entries) {
        if (sub.type != EntryType::Directory) continue;
        auto files = catalog_detail::list_directory(sessions_dir / sub.name, /*no_follow=*/true, /*with_stats=*/true);
        if (!files) continue;
        for (const auto& file : files->entries)
            if (file.type != EntryType::Directory && file.type != EntryType::Link)
                catalog_scan_detail::add_fingerprint(sum, sub.name, file);
    }
    return sum;
}

// Zero tells scan_buckets to work on the calling thread, as one bucket gains nothing from a
// second. With 8 threads, 3 buckets get 3 workers and 40 get 8; with 64 threads, 40 buckets get
// 16.
std::size_t catalog_worker_count(std::size_t buckets, unsigned hardware_threads) {
    if (buckets < 2) return 0;
    const std::size_t threads = std::max(1u, hardware_threads);
    return std::min({buckets, threads, catalog_scan_detail::kMaxCatalogWorkers});
}

unsigned available_hardware_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the processors this process may run on: pinned to 2 of 64, it gets
    // 2. If the call fails, the library's figure is used, where 0 means unknown and becomes 1.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const unsigned reported = std::thread::hardware_concurrency();
    return reported == 0 ? 1 : reported;
}

}  // namespace quorvel::capabilities::session
