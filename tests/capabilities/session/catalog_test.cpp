// The session catalogue: a table of sessions folders laid out on disk against the entries and
// issues they give, the cache that lists without reading, worker counts, the fork-family view.
#include "capabilities/session/catalog.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/debug_quote.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/ids.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace catalog_tests {

using namespace testing;
namespace fs = std::filesystem;
namespace ks = kernel::session;

const std::string kBucket = "0123456789abcdef";
// Upper-case digits show that a bucket name may use either case.
const std::string kOther = "FEDCBA9876543210";

// Creating a folder that exists already does nothing, so a test may ask for the same bucket again.
fs::path bucket(const fs::path& sessions, const std::string& name = kBucket) {
    fs::create_directories(sessions / name);
    return sessions / name;
}

// The tweak runs last and can therefore override anything set before it, the update time included.
SessionMeta meta_at(std::string id, std::int64_t updated, std::function<void(SessionMeta&)> tweak = {}) {
    SessionMeta m = native_meta(std::move(id));
    m.updated_at = updated;
    if (tweak) tweak(m);
    return m;
}

// A native session made as a runtime makes one: lease, header line, index.
void native_session(const fs::path& dir, const SessionMeta& meta) {
    // The lease has to be held before the session's files are created, and it lasts until the
    // helper returns. A failed ASSERT here leaves just this helper; the calling test goes on.
    auto lease = acquire_lease(dir, meta.id);
    ASSERT_TRUE(lease) << lease.error().to_string();
    ks::SessionHeader header;
    header.id = meta.id;
    ASSERT_TRUE(create_event_session(dir, **lease, header, meta));
}

// Writes an index with no event log beside it, which is enough for the catalogue to list the
// session.
void index_only(const fs::path& dir, const SessionMeta& meta) { ASSERT_TRUE(write_index(dir, meta)); }

// Legacy files keep their times in seconds. The two times are pasted in unquoted, so a caller can
// pass a number such as -1. The record has two messages and one turn_stats element, from which the
// catalogue takes its counts 2 and 1.
std::string legacy_json(const std::string& id, const std::string& created, const std::string& updated = "7") {
    return R"({"id":")" + id + R"(","name":"old one","working_dir":"/old","created_at":)" + created +
           R"(,"updated_at":)" + updated + R"(,"messages":[{"role":"user"},{"role":"assistant"}],"turn_stats":[{}]})";
}

// The defaults describe the common case, so a row can name a plain metadata session by its id
// alone.
struct Expected {
    std::string id;
    CatalogEntrySource source = CatalogEntrySource::Metadata;
    bool needs_newer_version = false;
};
// An empty message means that the text is not compared, which suits errors whose wording comes
// from elsewhere. An empty path stands for the sessions folder itself.
struct ExpectedIssue {
    CatalogIssueKind kind;
    std::string message;
    std::string path;  // relative to the sessions folder
    std::optional<std::string> bucket;
};

// The order of a directory listing is unspecified, but an issue names the first sidecar the scan
// meets. This asks the file system for the same listing and returns whichever of the names comes
// up first, or an empty string if none does.
std::string first_listed(const fs::path& dir, const std::vector<std::string>& names) {
    for (const auto& entry : fs::directory_iterator(dir))
        for (const auto& name : names)
            if (entry.path().filename() == name) return name;
    return {};
}

// Most rows state their issues as constants. The setup also receives the list, so that it can
// append an issue which is known only once the files exist.
struct CatalogCase {
    std::string name;
    std::function<void(const fs::path& sessions, std::vector<ExpectedIssue>& issues)> setup;
    std::vector<Expected> entries;
    std::vector<ExpectedIssue> issues;
};

// The setups outlive this function inside the returned table, so a lambda that needs the local b
// must capture it by copy. Issues are written in the order the scan reports them, which in these
// rows is the byte order of their paths.
std::vector<CatalogCase> catalog_cases() {
    const std::string b = kBucket + "/";
    // Taking the text from the validator keeps the row in step with its wording. CON is an id the
    // validator refuses.
    const std::string invalid_id_text = validate_session_id("CON").error().message();
    return {
        {"missing sessions folder", [](const fs::path& s, auto&) { fs::remove_all(s); }, {}, {}},
        {"sessions folder that is a file",
         [](const fs::path& s, auto&) {
             // The runner has already created the folder, so it must be removed before a file can
             // take its path.
             fs::remove_all(s);
             write_plain(s, "x");
         },
         {},
         {{CatalogIssueKind::Io, "Not a directory (os error 20)", "", std::nullopt}}},
        {"top-level names",
         [](const fs::path& s, auto&) {
             // The name itself passes, as sixteen hex digits, so the complaint is about the file
             // type.
             write_plain(s / "0123456789ABCDEF", "");
             // This folder has no valid bucket name either, yet it gives no issue, unlike abc.
             fs::create_directories(s / "harness");
             fs::create_directories(s / "abc");
             // The byte 0xff cannot occur in UTF-8. The issue still has a path, but no bucket,
             // because the name cannot be given as text.
             write_plain(s / std::string("b\xff"), "");
         },
         {},
         {{CatalogIssueKind::UnsafeFile, "project bucket is not a directory", "0123456789ABCDEF", "0123456789ABCDEF"},
          {CatalogIssueKind::InvalidName, "project bucket must be exactly 16 ASCII hex characters", "abc", "abc"},
          {CatalogIssueKind::InvalidName, "project bucket name is not valid UTF-8", "b\xff", std::nullopt}}},
        {"link to a folder in a bucket's place",
         [](const fs::path& s, auto&) {
             // The link is refused although it leads to a folder: links are not followed in a
             // bucket's place. The target gives an issue of its own, since "real" is no bucket
             // name.
             fs::create_directories(s / "real");
             fs::create_directory_symlink(s / "real", s / kOther);
         },
         {},
         {{CatalogIssueKind::UnsafeFile, "project bucket is not a directory", kOther, kOther},
          {CatalogIssueKind::InvalidName, "project bucket must be exactly 16 ASCII hex characters", "real", "real"}}},
        {"native session with its sidecars",
         [](const fs::path& s, auto&) {
             const fs::path d = bucket(s);
             native_session(d, meta_at("s1", 5));
             // These files belong to a session that has metadata, so they add neither an entry nor
             // an issue.
             write_plain(d / "s1.ui", "{}");
             write_plain(d / "s1.todos", "{}");
             write_plain(d / "s1.lease.other", "");
         },
         {{"s1"}},
         {}},
        {"sidecars without metadata",
         [b](const fs::path& s, std::vector<ExpectedIssue>& issues) {
             // Three sidecars of one id give a single issue, and its path depends on the listing
             // order. It is therefore worked out here, after the files are written.
             const fs::path d = bucket(s);
             for (const char* name : {"s2.events", "s2.ui", "s2.todos"}) write_plain(d / name, "x\n");
             issues.push_back({CatalogIssueKind::Corrupt, "native session \"s2\" has sidecars but no metadata",
                               b + first_listed(d, {"s2.events", "s2.ui", "s2.todos"}), kBucket});
         },
         {},
         {}},
        {"corrupt index",
         [](const fs::path& s, auto&) {
             // An index that cannot be parsed still counts as present: the events and ui files of
             // s3 are not reported a second time as sidecars without metadata.
             const fs::path d = bucket(s);
             write_plain(d / "s3.index", "{not json");
             write_plain(d / "s3.events", "x\n");
             write_plain(d / "s3.ui", "x");
         },
         {},
         {{CatalogIssueKind::Corrupt, "", b + "s3.index", kBucket}}},
        {".meta and .index both listed, index unreadable",
         [](const fs::path& s, auto&) {
             // Both files hold valid JSON of the wrong shape, an array. Each gets its own issue,
             // so a bad index does not hide a bad meta file.
             const fs::path d = bucket(s);
             write_plain(d / "s4.index", "[]");
             write_plain(d / "s4.meta", "[]");
         },
         {},
         {{CatalogIssueKind::Corrupt, "", b + "s4.index", kBucket}, {CatalogIssueKind::Corrupt, "", b + "s4.meta", kBucket}}},
        {"orphan event-log .jsonl is no orphan, a transcript .jsonl is",
         [](const fs::path& s, auto&) {
             // The three names look alike, so the content has to tell them apart. A header with an
             // id and a line with seq and event pass without an issue; the line with turn_id is
             // reported as a sidecar.
             const fs::path d = bucket(s);
             write_plain(d / "log.jsonl", R"({"header":{"id":"log"}})" "\n");
             write_plain(d / "tr.jsonl", R"({"header":{},"turn_id":1})" "\n");
             write_plain(d / "ev.jsonl", R"({"seq":1,"event":{}})");
         },
         {},
         {{CatalogIssueKind::Corrupt, "native session \"tr\" has sidecars but no metadata", b + "tr.jsonl", kBucket}}},
        {"presentation .ui.json beside a session, alone a legacy session",
         [](const fs::path& s, auto&) {
             const fs::path d = bucket(s);
             // The copied fixture brings the session legacy-fixture. No session x exists beside
             // x.ui.json, so that file is read as a legacy session whose id is "x.ui".
             fs::copy(legacy_fixture_dir(), d);
             write_plain(d / "x.ui.json", legacy_json("x.ui", "3", "9"));
         },
         {{"legacy-fixture"}, {"x.ui", CatalogEntrySource::LegacyFile}},
         {}},
        {"legacy single-file sessions refused",
         [](const fs::path& s, auto&) {
             const fs::path d = bucket(s);
             // The id in the file must equal the file's name without its extension. A mismatch
             // refuses the file, as does the negative creation time in the next one.
             write_plain(d / "l1.json", legacy_json("other", "1"));
             write_plain(d / "l2.json", legacy_json("l2", "-1"));
             write_plain(d / "l3.json", legacy_json("l3", "1"));
             // The unreadable companions of l3 do no harm: they are neither listed as sessions nor
             // reported.
             write_plain(d / "l3.todos.json", "{");
             write_plain(d / "l3.images.json", "{");
         },
         {{"l3", CatalogEntrySource::LegacyFile}},
         {{CatalogIssueKind::Corrupt, "corrupt legacy session: file id \"l1\" does not match stored id \"other\"",
           b + "l1.json", kBucket},
          {CatalogIssueKind::Corrupt, "corrupt legacy session: timestamp -1 seconds does not fit epoch milliseconds",
           b + "l2.json", kBucket}}},
        {"metadata beside a legacy file",
         [](const fs::path& s, auto&) {
             const fs::path d = bucket(s);
             // Both sources have the id m1 and are joined into one entry, whose source records
             // that both were found.
             index_only(d, meta_at("m1", 4));
             write_plain(d / "m1.json", legacy_json("m1", "1"));
         },
         {{"m1", CatalogEntrySource::MetadataAndLegacyFile}},
         {}},
        {"child sessions are never listed",
         [](const fs::path& s, auto&) {
             const fs::path d = bucket(s);
             // The child has the later update time, so it would come first if it were listed. It
             // gives no issue either.
             native_session(d, meta_at("root", 2));
             native_session(d, meta_at("child", 3, [](SessionMeta& m) { m.parent = "root"; }));
         },
         {{"root"}},
         {}},
        {"unsafe names inside a bucket",
         [](const fs::path& s, auto&) {
             const fs::path d = bucket(s);
             // A folder in a sidecar's place and one in a metadata file's place are both refused,
             // with different messages.
             fs::create_directories(d / "u1.events");
             fs::create_directories(d / "u2.index");
             // The link below is refused although it leads to this regular file. The target itself
             // has no suffix the catalogue reads, so it is passed over in silence.
             write_plain(d / "target", "");
             fs::create_symlink(d / "target", d / "u3.meta");
             // The suffix is a known one, so the part before it is checked as a session id and
             // refused.
             write_plain(d / "CON.events", "");
             write_plain(d / std::string("u\xfe.index"), "");
         },
         {},
         {{CatalogIssueKind::InvalidName, invalid_id_text, b + "CON.events", kBucket},
          {CatalogIssueKind::UnsafeFile, "native session sidecar is not a regular file", b + "u1.events", kBucket},
          {CatalogIssueKind::UnsafeFile, "catalog source is not a regular file", b + "u2.index", kBucket},
          {CatalogIssueKind::UnsafeFile, "catalog source is not a regular file", b + "u3.meta", kBucket},
          {CatalogIssueKind::InvalidName, "session filename is not valid UTF-8", b + "u\xfe.index", kBucket}}},
        {"newer format versions",
         [](const fs::path& s, auto&) {
             const fs::path d = bucket(s);
             // Version 15 is listed normally. Version 16 is listed too, but marked as needing a
             // newer version, and is not treated as corrupt.
             index_only(d, meta_at("v15", 2, [](SessionMeta& m) { m.format_version = 15; }));
             ASSERT_TRUE(write_meta(d, meta_at("v16", 1, [](SessionMeta& m) { m.format_version = 16; })));
         },
         {{"v15"}, {"v16", CatalogEntrySource::Metadata, true}},
         {}},
        // Planted FIFOs must not block the scan, and every read stays bounded.
        {"FIFOs, oversized and deeply nested files",
         [](const fs::path& s, auto&) {
             const fs::path d = bucket(s);
             // Opening a FIFO for reading waits for a writer, and none exists here, so a careless
             // open would hang the test. The .index and .json ones are reported as unsafe, the
             // .jsonl one as a sidecar without metadata.
             for (const char* name : {"f1.index", "f2.jsonl", "f3.json"}) ASSERT_EQ(::mkfifo((d / name).c_str(), 0600), 0);
             write_plain(d / "big.index", "");
             // One byte over 4 MiB is too large for an index, and one byte over 64 MiB for a
             // legacy .json file. Resizing an empty file gives it the size without writing the
             // data.
             fs::resize_file(d / "big.index", 4 * 1024 * 1024 + 1);
             write_plain(d / "big2.json", "");
             fs::resize_file(d / "big2.json", 64 * 1024 * 1024 + 1);
             // A parser that recursed once per bracket could exhaust the stack on 200000 of them.
             // The expected result is an ordinary Corrupt issue.
             write_plain(d / "deep.index", std::string(200000, '['));
             write_plain(d / "deep.json", "{\"id\":" + std::string(200000, '['));
             // A .jsonl file that cannot be recognised as an event log falls on the side of the
             // sidecars, so this one and the long line below are reported as orphans.
             write_plain(d / "deep2.jsonl", std::string(200000, '[') + "\n");
             write_plain(d / "long.jsonl", "");
             fs::resize_file(d / "long.jsonl", 20 * 1024 * 1024);  // one 20 MiB line of NUL bytes
         },
         {},
         {{CatalogIssueKind::TooLarge, "", b + "big.index", kBucket},
          {CatalogIssueKind::TooLarge, "", b + "big2.json", kBucket},
          {CatalogIssueKind::Corrupt, "", b + "deep.index", kBucket},
          {CatalogIssueKind::Corrupt, "", b + "deep.json", kBucket},
          {CatalogIssueKind::Corrupt, "native session \"deep2\" has sidecars but no metadata", b + "deep2.jsonl", kBucket},
          {CatalogIssueKind::UnsafeFile, "", b + "f1.index", kBucket},
          {CatalogIssueKind::Corrupt, "native session \"f2\" has sidecars but no metadata", b + "f2.jsonl", kBucket},
          {CatalogIssueKind::UnsafeFile, "", b + "f3.json", kBucket},
          {CatalogIssueKind::Corrupt, "native session \"long\" has sidecars but no metadata", b + "long.jsonl", kBucket}}},
    };
}

// Each row is laid out in its own temporary folder, scanned once, and compared entry by entry and
// issue by issue, order included.
TEST(Catalog, LayoutsOnDiskGiveTheirEntriesAndIssues) {
    for (const CatalogCase& c : catalog_cases()) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path sessions = home / "sessions";
        fs::create_directories(sessions);
        // The row is const, so the setup appends to a copy of its issues.
        std::vector<ExpectedIssue> expected_issues = c.issues;
        c.setup(sessions, expected_issues);
        const SessionCatalog catalog = scan_catalog(sessions);

        std::vector<std::string> ids;
        for (const CatalogEntry& e : catalog.entries) ids.push_back(e.id);
        std::vector<std::string> expected_ids;
        for (const Expected& e : c.entries) expected_ids.push_back(e.id);
        EXPECT_EQ(ids, expected_ids);
        // A mismatch of the ids does not stop the test, so the loop is bounded by the shorter
        // list.
        for (std::size_t i = 0; i < std::min(c.entries.size(), catalog.entries.size()); ++i) {
            EXPECT_EQ(catalog.entries[i].source, c.entries[i].source) << c.entries[i].id;
            EXPECT_EQ(catalog.entries[i].needs_newer_version, c.entries[i].needs_newer_version) << c.entries[i].id;
        }

        // The loop below indexes both lists, so unequal sizes must stop here. This ends the whole
        // test, and the remaining rows are not run.
        ASSERT_EQ(catalog.issues.size(), expected_issues.size());
        for (std::size_t i = 0; i < expected_issues.size(); ++i) {
            const ExpectedIssue& want = expected_issues[i];
            const CatalogIssue& got = catalog.issues[i];
            EXPECT_EQ(got.kind, want.kind) << got.message;
            if (!want.message.empty()) {
                EXPECT_EQ(got.message, want.message);
            }
            // Joining an empty path would add a trailing slash, and the result would not equal the
            // sessions folder. The empty case is therefore handled apart.
            EXPECT_EQ(got.path, want.path.empty() ? sessions : sessions / want.path);
            EXPECT_EQ(got.project_bucket, want.bucket);
        }
    }
}

TEST(Catalog, EntryFieldsComeFromTheMetadataOrTheLegacyRecord) {
    TempDir home;
    const fs::path d = bucket(home / "sessions");
    // The two sessions go through different sources: this one through metadata, the next through a
    // legacy file. Whole entries are compared below, so a field filled wrongly in either shows up.
    native_session(d, meta_at("fork", 1700000000123, [](SessionMeta& m) {
                       m.name = "my work";
                       m.created_at = 1600000000000;
                       m.message_count = 12;
                       m.turn_count = 3;
                       m.origin = SessionOrigin::Scheduled;
                       m.fork_info = ForkInfo{"root", "mid", 5, 2, 1};
                   }));
    write_plain(d / "old.json", legacy_json("old", "1600000000", "1600000001"));
    const SessionCatalog catalog = scan_catalog(home / "sessions");
    ASSERT_EQ(catalog.entries.size(), 2u);
    // The fifth field is the root of the fork family, "root", and not the direct parent "mid".
    CatalogEntry fork{"fork", "my work", kBucket, "/w", "root", 1600000000000, 1700000000123, 12, 3, false,
                      CatalogEntrySource::Metadata, SessionOrigin::Scheduled};
    // Seconds become milliseconds, so 1600000000 turns into 1600000000000. A legacy record has no
    // fork family, and its origin is Manual.
    CatalogEntry old{"old", "old one", kBucket, "/old", std::nullopt, 1600000000000, 1600000001000, 2, 1, false,
                     CatalogEntrySource::LegacyFile, SessionOrigin::Manual};
    EXPECT_EQ(catalog.entries[0], fork);
    EXPECT_EQ(catalog.entries[1], old);
}

TEST(Catalog, OrderAndFamilyDeduplication) {
    TempDir home;
    const fs::path sessions = home / "sessions";
    const fs::path a = bucket(sessions, "aaaaaaaaaaaaaaaa");
    // This bucket sorts before the other one, though it is created second, so the expected order
    // cannot come from the order of creation.
    const fs::path z = bucket(sessions, "0000000000000000");
    index_only(a, meta_at("s-b", 10));
    index_only(a, meta_at("s-a", 10));
    index_only(z, meta_at("s-b", 10));
    index_only(a, meta_at("root", 1));
    // All three forks name the same root, while f2 was forked from f1. The family is thus found
    // through the root id, however long the chain is.
    index_only(a, meta_at("f1", 3, [](SessionMeta& m) { m.fork_info = ForkInfo{"root", "root", 2, 0, 0}; }));
    index_only(a, meta_at("f2", 2, [](SessionMeta& m) { m.fork_info = ForkInfo{"root", "f1", 2, 0, 0}; }));
    index_only(z, meta_at("f3", 4, [](SessionMeta& m) { m.fork_info = ForkInfo{"root", "root", 2, 0, 0}; }));
    SessionCatalog catalog = scan_catalog(sessions);
    // Shortens an entry to the first character of its bucket and its id, so "a:f1" is the session
    // f1 in the bucket of a's.
    auto keys = [](const std::vector<CatalogEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.project_bucket.substr(0, 1) + ":" + e.id);
        return out;
    };
    // The scan puts the latest update first and breaks ties by id, then by bucket: s-a precedes
    // both s-b, and of those the one in bucket 0 comes first.
    EXPECT_EQ(keys(catalog.entries), (std::vector<std::string>{"a:s-a", "0:s-b", "a:s-b", "0:f3", "a:f1", "a:f2", "a:root"}));
    // This call orders ties by bucket before id, so 0:s-b moves ahead of a:s-a. The two s-b
    // entries both stay, because sessions in different buckets are not duplicates.
    sort_dedup_catalog(catalog.entries);
    // Per bucket, one member of the root's family stays: the one updated last.
    EXPECT_EQ(keys(catalog.entries), (std::vector<std::string>{"0:s-b", "a:s-a", "a:s-b", "0:f3", "a:f1"}));
}

// Each step changes one thing on disk, and the report tells whether the scan used the cache. The
// steps build on one another, so their order matters.
TEST(Catalog, CachedScanReadsNothingUntilTheListingChanges) {
    TempDir home;
    const fs::path sessions = home / "sessions";
    const fs::path d = bucket(sessions);
    native_session(d, meta_at("kept", 5, [](SessionMeta& m) { m.name = "before"; }));
    CatalogScanReport report;
    const SessionCatalog first = scan_catalog(sessions, {}, &report);
    EXPECT_FALSE(report.from_cache);
    ASSERT_EQ(first.entries.size(), 1u);
    const SessionCatalog second = scan_catalog(sessions, {}, &report);
    EXPECT_TRUE(report.from_cache);
    EXPECT_EQ(second, first);

    // Same size, same modification time: nothing is read, so the garbage goes unseen.
    const fs::path index = d / "kept.index";
    const std::string stamp = "2020-01-02 03:04:05.123456789";
    // A fixed time with nanoseconds can be set again exactly after the file is rewritten.
    ASSERT_TRUE(sh("touch -d '" + stamp + "' " + quote(index)));
    const SessionCatalog stamped = scan_catalog(sessions, {}, &report);
    EXPECT_FALSE(report.from_cache);  // the stamp itself is a change
    // Filler of the same length keeps the size; the touch that follows restores the time which
    // this write has changed.
    write_plain(index, std::string(fs::file_size(index), '#'));
    ASSERT_TRUE(sh("touch -d '" + stamp + "' " + quote(index)));
    EXPECT_EQ(scan_catalog(sessions, {}, &report), stamped);
    EXPECT_TRUE(report.from_cache);

    // A stray file at the top changes nothing either.
    write_plain(sessions / "stray.txt", "x");
    EXPECT_EQ(scan_catalog(sessions, {}, &report), stamped);
    EXPECT_TRUE(report.from_cache);

    // The new modification time makes the scan read the index at last. It now finds the filler,
    // and the stray file gets its issue too, which the cached result had left out.
    ASSERT_TRUE(sh("touch " + quote(index)));
    const SessionCatalog rescanned = scan_catalog(sessions, {}, &report);
    EXPECT_FALSE(report.from_cache);
    EXPECT_TRUE(rescanned.entries.empty());
    ASSERT_EQ(rescanned.issues.size(), 2u);
    EXPECT_EQ(rescanned.issues[0].path, index);
    EXPECT_EQ(rescanned.issues[0].kind, CatalogIssueKind::Corrupt);
    EXPECT_EQ(rescanned.issues[1].path, sessions / "stray.txt");
}

// Pads with zeros to the sixteen hex digits a bucket name needs; the seventeenth character holds
// the terminating NUL. Adding 1 makes index 0 give 0000000000000001.
std::string bucket_name(int i) {
    char name[17];
    std::snprintf(name, sizeof name, "%016x", i + 1);
    return name;
}

// Seen from the system calls: a cached scan opens folders to list them and no file at all, and
// a cold scan of the same folder does open its files.
TEST(Catalog, CachedScanOpensNoFile) {
    // The test runs its own binary under strace with this variable set, and that child takes this
    // branch. Its first scan is cold because the process is new, the second is cached. The two
    // access calls name paths that serve as marks in the trace, so it does not matter that they
    // fail.
    if (const char* dir = std::getenv("QUORVEL_CATALOG_STRACE_DIR")) {
        (void)scan_catalog(dir);
        (void)::access("/quorvel-cached-scan-begins", F_OK);
        (void)scan_catalog(dir);
        (void)::access("/quorvel-cached-scan-ends", F_OK);
        return;
    }
    // Being installed is not enough, since tracing may be forbidden; a trial run on a trivial
    // command tests both.
    if (!sh("strace -qq -o /dev/null true 2>/dev/null")) GTEST_SKIP() << "needs strace allowed to trace";
    TempDir home;
    const fs::path sessions = home / "sessions";
    for (int i = 0; i < 3; ++i) {
        const fs::path d = bucket(sessions, bucket_name(i));
        native_session(d, meta_at("s" + std::to_string(i), i));
        write_plain(d / ("s" + std::to_string(i) + ".ui"), "{}");
        write_plain(d / ("orphan" + std::to_string(i) + ".jsonl"), R"({"header":{}})" "\n");
    }
    const fs::path trace = home / "trace";
    // The link is resolved here because in the started command /proc/self would refer to another
    // process.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The scan may use several threads, and -f makes strace follow them. The filter keeps the
    // child to this one test.
    ASSERT_TRUE(sh("QUORVEL_CATALOG_STRACE_DIR=" + quote(sessions) + " strace -f -qq -e trace=openat,open,access -o " +
                   quote(trace) + " " + quote(self) + " --gtest_filter=Catalog.CachedScanOpensNoFile >/dev/null"));
    std::vector<std::string> cold_files;
    std::vector<std::string> cached_opens;
    std::vector<std::string> cached_files;
    int phase = 0;  // 0 before the first scan ends, 1 inside the cached scan, 2 after
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("/quorvel-cached-scan-begins") != std::string::npos) phase = 1;
        if (line.find("/quorvel-cached-scan-ends") != std::string::npos) phase = 2;
        // Skips what the loader and the test framework open, and also the marks, whose paths lie
        // outside the sessions folder. The phase is therefore updated before this line.
        if (line.find(sessions.string()) == std::string::npos || line.find("open") == std::string::npos) continue;
        const bool folder = line.find("O_DIRECTORY") != std::string::npos;
        if (phase == 0 && !folder) cold_files.push_back(line);
        if (phase == 1) cached_opens.push_back(line);
        if (phase == 1 && !folder) cached_files.push_back(line);
    }
    // This is the control: it proves that the trace does show file opens, without which an empty
    // list for the cached scan would mean nothing.
    EXPECT_FALSE(cold_files.empty());
    EXPECT_EQ(cached_opens.size(), 4u);  // the sessions folder and its three buckets
    // The streamed operand is evaluated only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(cached_files.empty()) << cached_files.front();
}

// Up to one bucket needs no worker. From two on, the count is the smallest of the buckets, the
// threads and 16, with zero threads taken as one: 40 buckets give 16 with 64 threads, 3 with 3 and
// 1 with 0.
TEST(Catalog, WorkerCountFollowsBucketsAndThreads) {
    struct Case {
        std::size_t buckets;
        unsigned threads;
        std::size_t workers;
    };
    for (const Case& c : {Case{0, 64, 0}, Case{1, 64, 0}, Case{2, 1, 1}, Case{3, 64, 3}, Case{40, 64, 16},
                          Case{40, 3, 3}, Case{40, 0, 1}}) {
        EXPECT_EQ(catalog_worker_count(c.buckets, c.threads), c.workers) << c.buckets << " x " << c.threads;
    }
}

// The index i is also the update time, so s39 is the newest session and must be listed first.
void forty_buckets(const fs::path& sessions) {
    for (int i = 0; i < 40; ++i) index_only(bucket(sessions, bucket_name(i)), meta_at("s" + std::to_string(i), i));
}

TEST(Catalog, BucketsAreScannedByWorkersAndAllListed) {
    TempDir home;
    const fs::path sessions = home / "sessions";
    forty_buckets(sessions);
    CatalogScanReport report;
    // Stating 64 threads makes the worker count independent of the machine: 40 buckets reach the
    // cap of 16.
    const SessionCatalog catalog = scan_catalog(sessions, CatalogScanOptions{64u, {}}, &report);
    EXPECT_EQ(report.buckets, 40u);
    EXPECT_EQ(report.workers, 16u);
    ASSERT_EQ(catalog.entries.size(), 40u);
    EXPECT_EQ(catalog.entries.front().id, "s39");
    EXPECT_TRUE(catalog.issues.empty());

    TempDir single;
    index_only(bucket(single / "sessions"), meta_at("only", 1));
    scan_catalog(single / "sessions", CatalogScanOptions{64u, {}}, &report);
    EXPECT_EQ(report.workers, 0u);
}

// Under `taskset -c 0-2` the process may run on three CPUs, so 40 buckets get three workers.
TEST(Catalog, WorkersFollowTheProcessAffinity) {
    // This branch runs in the child started under taskset. It scans with default options and
    // leaves the worker count in a file, where the parent reads it.
    if (const char* out = std::getenv("QUORVEL_CATALOG_AFFINITY_OUT")) {
        CatalogScanReport report;
        scan_catalog(std::getenv("QUORVEL_CATALOG_AFFINITY_DIR"), {}, &report);
        write_plain(out, std::to_string(report.workers));
        return;
    }
    // With fewer than three usable CPUs the expected count of 3 could not be reached.
    if (!sh("command -v taskset >/dev/null") || available_hardware_threads() < 3) GTEST_SKIP() << "needs taskset and 3 CPUs";
    TempDir home;
    forty_buckets(home / "sessions");
    const fs::path out = home / "workers";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ASSERT_TRUE(sh("QUORVEL_CATALOG_AFFINITY_OUT=" + quote(out) + " QUORVEL_CATALOG_AFFINITY_DIR=" +
                   quote(home / "sessions") + " taskset -c 0-2 " + quote(self) +
                   " --gtest_filter=Catalog.WorkersFollowTheProcessAffinity >/dev/null"));
    EXPECT_EQ(read_file(out), "3");
}

TEST(Catalog, AFailingWorkerReachesTheCallerAndLeavesTheCacheAlone) {
    TempDir home;
    const fs::path sessions = home / "sessions";
    forty_buckets(sessions);
    // This scan fills the cache with the result that must survive the failure below.
    const SessionCatalog good = scan_catalog(sessions);
    write_plain(sessions / bucket_name(0) / "new.index", "{");  // a change, so the next scan rescans

    // The function given here replaces the scan of a single bucket. It fails for one of the forty
    // and hands the others to the normal scan, so the exception has to travel from a worker to the
    // caller.
    CatalogScanOptions failing{8u, [](const std::string& name, const fs::path& dir) {
                                   if (name == bucket_name(7)) throw std::runtime_error("worker broke");
                                   return scan_project_bucket(name, dir);
                               }};
    EXPECT_THROW(scan_catalog(sessions, failing, nullptr), std::runtime_error);
    // With the extra file gone, the listing matches the one the first scan stored, so that cache
    // entry applies again.
    fs::remove(sessions / bucket_name(0) / "new.index");
    CatalogScanReport report;
    EXPECT_EQ(scan_catalog(sessions, {}, &report), good);
    EXPECT_TRUE(report.from_cache);  // the failed scan stored nothing
}

// Follows the two stages of a scan by hand. Scanning the bucket merely collects sources, ids with
// metadata and sidecars; the merge then compares them and turns p2.ui, which has no metadata, into
// an issue.
TEST(Catalog, OneBucketScannedDirectlyAndMergedAfterEarlierIssues) {
    TempDir home;
    const fs::path d = bucket(home / "sessions");
    index_only(d, meta_at("p1", 1));
    write_plain(d / "p2.ui", "x");
    BucketScan scan = scan_project_bucket(kBucket, d);
    EXPECT_EQ(scan.sources.size(), 1u);
    EXPECT_TRUE(scan.seen_metadata.contains(CatalogKey{kBucket, "p1"}));
    EXPECT_EQ(scan.sidecars.at(CatalogKey{kBucket, "p2"}), d / "p2.ui");

    SessionCatalog found;
    found.issues.push_back(CatalogIssue{home / "zzz", "earlier", std::nullopt, CatalogIssueKind::Io});
    std::vector<BucketScan> scans;
    // Moved in by push_back, because a braced initialiser list would copy the scan.
    scans.push_back(std::move(scan));
    const SessionCatalog merged = merge_catalog(std::move(scans), std::move(found));
    ASSERT_EQ(merged.entries.size(), 1u);
    ASSERT_EQ(merged.issues.size(), 2u);
    // The merge sorts by path and does not append: the sidecar under "sessions" comes before
    // "zzz", although the latter was there first.
    EXPECT_EQ(merged.issues[0].path, d / "p2.ui");
    EXPECT_EQ(merged.issues[1].message, "earlier");
}

// The argument is the base folder, and the function looks in its "sessions" subfolder.
TEST(Catalog, ListCatalogReadsTheSessionsFolderOfTheBase) {
    TempDir home;
    index_only(bucket(home / "sessions"), meta_at("b1", 1));
    const SessionCatalog catalog = list_catalog(home.path());
    ASSERT_EQ(catalog.entries.size(), 1u);
    EXPECT_EQ(catalog.entries[0].id, "b1");
}

}  // namespace catalog_tests
}  // namespace quorvel::capabilities::session
