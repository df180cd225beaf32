// Deleting sessions: every file of either layout and the cut-over leftovers go, a refused
// deletion removes nothing (children included), busy children stay, member sessions find their
// children by the header's id, and nothing is ever followed through a link.
#include "capabilities/session/delete_session.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "capabilities/session/event_log.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/open_session.hpp"
#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace delete_session_tests {

using namespace testing;
namespace fs = std::filesystem;
namespace ks = kernel::session;


std::shared_ptr<SessionLease> lease_of(const fs::path& dir, const std::string& id) {
    auto lease = acquire_lease(dir, id);
    EXPECT_TRUE(lease) << lease.error().to_string();
    return lease ? *lease : nullptr;
}

// A native session under its own lease (released again), with a parent when given.
void native_session(const fs::path& dir, const std::string& id, std::optional<std::string> parent = std::nullopt,
                    std::string header_id = {}) {
    SessionMeta meta = native_meta(id);
    meta.parent = std::move(parent);
    auto lease = lease_of(dir, id);
    ks::SessionHeader header;
    header.id = header_id.empty() ? id : header_id;
    ASSERT_TRUE(create_event_session(dir, *lease, header, meta));
    write_plain(dir / (id + ".ui"), "{}");
}

TEST(DeleteSession, LegacyFilesGoAndMissingNamesAreFine) {
    // The three core files alone, and the whole fixture with its presentation and todo list.
    for (const std::vector<std::string> exts : {std::vector<std::string>{".meta", ".jsonl", ".snapshot"},
                                                std::vector<std::string>{".meta", ".jsonl", ".snapshot", ".ui.json",
                                                                         ".todos.json"}}) {
        SCOPED_TRACE(exts.size());
        TempDir root;
        const fs::path dir = root / "p";
        fs::create_directories(dir);
        for (const std::string& ext : exts) fs::copy(legacy_fixture_dir() / ("legacy-fixture" + ext), dir);
        auto lease = lease_of(dir, "legacy-fixture");
        ASSERT_TRUE(delete_session_files(dir, *lease));
        EXPECT_EQ(files_in(dir), (std::set<std::string>{"legacy-fixture.lease"}));
    }
}

TEST(DeleteSession, EveryNamedFileGoesAndOnlyTheLeaseAndLockStay) {
    TempDir root;
    const fs::path dir = root / "p";
    native_session(dir, "s");
    auto paths = session_file_paths(dir, "s");
    ASSERT_TRUE(paths);
    for (const fs::path& path : *paths)
        if (!fs::exists(path)) write_plain(path, "x");
    fs::create_directories(dir / "s.artifacts" / "deep");
    write_plain(dir / "s.artifacts" / "deep" / "out.txt", "x");
    write_plain(dir / "s2.events", "other session");
    auto lease = lease_of(dir, "s");
    ASSERT_TRUE(delete_session_files(dir, *lease));
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"s.lease", "s.meta.lock", "s2.events"}));
}

TEST(DeleteSession, CutOverSessionLeavesOnlyLeaseAndLock) {
    TempDir root;
    const fs::path dir = root / "p";
    fs::copy(legacy_fixture_dir(), dir);
    auto lease = lease_of(dir, "legacy-fixture");
    ASSERT_TRUE(open_under_lease(dir, *lease));
    ASSERT_TRUE(fs::exists(dir / "legacy-fixture.snapshot.migrated"));
    ASSERT_TRUE(fs::exists(dir / "legacy-fixture.todos"));
    ASSERT_TRUE(delete_session_files(dir, *lease));
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"legacy-fixture.lease", "legacy-fixture.meta.lock"}));
}

TEST(DeleteSession, UnsafeNameRefusesBeforeAnythingIsRemovedChildrenIncluded) {
    // A native name, the legacy todo list and a cut-over leftover are all checked first.
    for (const std::string name : {"parent.ui", "parent.todos.json", "parent.jsonl.migrated"}) {
        for (const std::string kind : {"folder", "link"}) {
            SCOPED_TRACE(name + " as a " + kind);
            TempDir root;
            const fs::path dir = root / "p";
            native_session(dir, "parent");
            native_session(dir, "child", "parent");
            const fs::path victim = root / "victim";
            write_plain(victim, "keep me");
            fs::remove(dir / name);
            if (kind == "folder") fs::create_directories(dir / name);
            else fs::create_symlink(victim, dir / name);
            const std::set<std::string> before = files_in(dir);

            auto lease = lease_of(dir, "parent");
            auto deleted = delete_session_files(dir, *lease);
            ASSERT_FALSE(deleted);
            const auto* unsafe = store_error_as<store_err::UnsafeFile>(deleted.error());
            ASSERT_TRUE(unsafe) << deleted.error().to_string();
            EXPECT_EQ(unsafe->path, dir / name);
            EXPECT_EQ(unsafe->reason, "delete target is not a regular file");
            EXPECT_EQ(files_in(dir), before);
            EXPECT_EQ(read_file(victim), "keep me");
        }
    }
}

// Metadata naming its own session, or two sessions naming each other, as parent: the deletion
// ends and removes them (the lease already held keeps a session from being entered twice).
TEST(DeleteSession, ParentCyclesEndAndAreRemoved) {
    TempDir root;
    const fs::path dir = root / "p";
    native_session(dir, "self", "self");
    native_session(dir, "a", "b");
    native_session(dir, "b", "a");
    for (const std::string id : {"self", "a"}) {
        auto lease = lease_of(dir, id);
        ASSERT_TRUE(delete_session_files(dir, *lease)) << id;
    }
    for (const std::string& name : files_in(dir))
        EXPECT_TRUE(name.ends_with(".lease") || name.ends_with(".meta.lock")) << name;
}

TEST(DeleteSession, BusyChildStaysIdleChildAndParentGo) {
    TempDir root;
    const fs::path dir = root / "p";
    native_session(dir, "parent");
    native_session(dir, "idle", "parent");
    native_session(dir, "busy", "parent");
    native_session(dir, "grandchild", "idle");
    // Another process holds the busy child's lease, as a running runtime would.
    FlockPeer runtime(dir / "busy.lease");
    ASSERT_TRUE(runtime.held());

    auto lease = lease_of(dir, "parent");
    ASSERT_TRUE(delete_session_files(dir, *lease));
    std::set<std::string> data;
    for (const std::string& name : files_in(dir))
        if (!name.ends_with(".lease") && !name.ends_with(".meta.lock")) data.insert(name);
    EXPECT_EQ(data, (std::set<std::string>{"busy.events", "busy.index", "busy.ui"}));
    auto busy = read_meta(dir, "busy");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->parent, "parent");
}

TEST(DeleteSession, MemberStemFindsItsChildrenByTheHeaderId) {
    TempDir root;
    const fs::path dir = root / "p";
    native_session(dir, "team~alice", std::nullopt, "team/alice");
    native_session(dir, "helper", "team/alice");
    native_session(dir, "unrelated", "team~alice");
    auto lease = lease_of(dir, "team~alice");
    ASSERT_TRUE(delete_session_files(dir, *lease));
    EXPECT_FALSE(fs::exists(dir / "helper.index"));
    EXPECT_FALSE(fs::exists(dir / "team~alice.index"));
    EXPECT_TRUE(fs::exists(dir / "unrelated.index"));
}

TEST(DeleteSession, ArtifactsAreRemovedWithoutFollowingLinks) {
    TempDir root;
    const fs::path dir = root / "p";
    native_session(dir, "s");
    const fs::path outside = root / "outside";
    fs::create_directories(outside / "sub");
    write_plain(outside / "sub" / "keep.txt", "keep");
    fs::create_directories(dir / "s.artifacts");
    fs::create_directory_symlink(outside, dir / "s.artifacts" / "link");
    write_plain(dir / "s.artifacts" / "own.txt", "x");
    auto lease = lease_of(dir, "s");
    ASSERT_TRUE(delete_session_files(dir, *lease));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "s.artifacts")));
    EXPECT_EQ(read_file(outside / "sub" / "keep.txt"), "keep");

    // A link in the place of the artifacts folder goes itself; a missing folder is fine.
    native_session(dir, "t");
    fs::create_directory_symlink(outside, dir / "t.artifacts");
    auto t = lease_of(dir, "t");
    ASSERT_TRUE(delete_session_files(dir, *t));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "t.artifacts")));
    EXPECT_TRUE(fs::exists(outside / "sub" / "keep.txt"));
}

// A deep chain of folders planted in the artifacts folder (a command run in the session can make
// one) is walked without the stack growing with its depth: the deletion runs on a thread with a
// 256 KiB stack, in a child process, and removes it all. The walk holds a descriptor per level,
// so the depth stays below the descriptor limit.
struct DeleteOnSmallStack {
    fs::path dir;
    bool removed = false;
};

void* delete_on_small_stack(void* arg) {
    auto* job = static_cast<DeleteOnSmallStack*>(arg);
    auto lease = acquire_lease(job->dir, "s");
    job->removed = lease && delete_session_files(job->dir, **lease) &&
                   !fs::exists(fs::symlink_status(job->dir / "s.artifacts"));
    return nullptr;
}

TEST(DeleteSession, DeeplyNestedArtifactsAreRemovedOnASmallStack) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t depth = std::min<rlim_t>(3000, files.rlim_cur > 200 ? files.rlim_cur - 200 : 0);
    if (depth < 800) GTEST_SKIP() << "descriptor limit too low";
    // Removing folders one by one is slow on a journalled disk: memory-backed when there is one.
    TempDir fallback;
    fs::path base = fallback.path();
    std::string pattern = "/dev/shm/quorvel-deep-XXXXXX";
    if (fs::is_directory("/dev/shm") && ::mkdtemp(pattern.data())) base = pattern;
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{base};
    const fs::path dir = base / "p";
    native_session(dir, "s");
    fs::create_directories(dir / "s.artifacts");
    int fd = ::open((dir / "s.artifacts").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (rlim_t level = 0; level < depth && fd >= 0; ++level) {
        ::mkdirat(fd, "d", 0700);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    ::close(::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ::close(fd);

    const pid_t child = ::fork();
    if (child == 0) {
        DeleteOnSmallStack job{dir};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t thread;
        if (::pthread_create(&thread, &attr, delete_on_small_stack, &job) != 0) ::_exit(78);
        ::pthread_join(thread, nullptr);
        ::_exit(job.removed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DeleteSession, LeaseOfAnotherFolderRemovesNothing) {
    TempDir root;
    native_session(root / "a", "s");
    native_session(root / "b", "s");
    auto other = lease_of(root / "b", "s");
    auto deleted = delete_session_files(root / "a", *other);
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(store_error_as<store_err::LeaseMismatch>(deleted.error()));
    EXPECT_TRUE(fs::exists(root / "a" / "s.index"));
}

// Read system calls of this process so far (every thread), from /proc/self/io.
std::uint64_t read_calls_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "syscr:") return value;
    return 0;
}

TEST(DeleteSession, ManyChildrenAreFoundWithOneMetadataScan) {
    if (!fs::exists("/proc/self/io")) GTEST_SKIP() << "no /proc/self/io";
    TempDir root;
    const fs::path dir = root / "p";
    constexpr int kChildren = 60;
    constexpr int kOthers = 200;
    native_session(dir, "parent");
    for (int i = 0; i < kChildren; ++i) native_session(dir, "c" + std::to_string(i), "parent");
    native_session(dir, "g0", "c0");
    native_session(dir, "g1", "g0");
    for (int i = 0; i < kOthers; ++i) native_session(dir, "u" + std::to_string(i));

    auto lease = lease_of(dir, "parent");
    const std::uint64_t before = read_calls_so_far();
    ASSERT_TRUE(delete_session_files(dir, *lease));
    const std::uint64_t reads = read_calls_so_far() - before;

    std::set<std::string> indexes;
    for (const std::string& name : files_in(dir))
        if (name.ends_with(".index")) indexes.insert(name);
    EXPECT_EQ(indexes.size(), std::size_t(kOthers));
    EXPECT_FALSE(indexes.contains("g1.index"));
    EXPECT_FALSE(indexes.contains("c59.index"));
    // One scan of the ~260 metadata files and a header per deleted session; a scan per child
    // session read every metadata file again for each of them (tens of thousands of reads).
    EXPECT_LT(reads, std::uint64_t(8 * (kChildren + kOthers))) << reads;
}

}  // namespace delete_session_tests
}  // namespace quorvel::capabilities::session
