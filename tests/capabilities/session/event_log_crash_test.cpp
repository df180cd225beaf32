// Event-log appends that die or fail part way, appenders racing each other, hostile line bytes
// and files of the wrong kind in the log's place.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/store_fixture.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace testing;
namespace ev = kernel::session::ev;
namespace fs = std::filesystem;

EventRecord crash_text_event(std::uint64_t seq, std::string text) {
    return EventRecord{ev::UserMessage{1, std::move(text), {}}, seq, seq};
}

struct CrashLog {
    TempDir dir;
    std::shared_ptr<SessionLease> lease;

    CrashLog() {
        lease = acquire_lease(dir.path(), "c1").value();
        SessionHeader header;
        header.id = "c1";
        header.created_at = 1;
        EXPECT_TRUE(create_event_session(dir.path(), *lease, header, native_meta("c1")));
    }
    fs::path events() const { return dir / "c1.events"; }
    Result<void> append(const std::vector<EventRecord>& records) const {
        return append_events(dir.path(), *lease, records);
    }
    Result<EventLog> read() const { return read_events_default(dir.path(), "c1", /*header_only=*/false); }
};

std::uint64_t crash_file_size(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Empty when every line of the file ends with a line feed and is JSON; else what is wrong.
std::string crash_framing_fault(const std::string& bytes) {
    if (!bytes.empty() && bytes.back() != '\n') return "no final line feed";
    std::size_t pos = 0;
    for (std::size_t number = 1; pos < bytes.size(); ++number) {
        const std::size_t end = bytes.find('\n', pos);
        if (!json::parse(std::string_view(bytes).substr(pos, end - pos))) return "line " + std::to_string(number);
        pos = end + 1;
    }
    return {};
}

int crash_child_status(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A process killed while its one big write is under way: the log still reads, and the next
// append leaves only whole lines behind.
TEST(EventLogCrash, KilledMidAppendLeavesALogThatReadsAndAppends) {
    CrashLog log;
    std::vector<EventRecord> batch;
    for (std::uint64_t seq = 1; seq <= 48; ++seq) batch.push_back(crash_text_event(seq, std::string(1 << 20, 'k')));
    const std::uint64_t start = crash_file_size(log.events());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)log.append(batch);
        ::_exit(0);
    }
    while (crash_file_size(log.events()) == start) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) FAIL() << "the child ended without writing";
    }
    ::kill(child, SIGKILL);
    crash_child_status(child);

    auto after_kill = log.read();
    ASSERT_TRUE(after_kill) << after_kill.error().to_string();
    for (const EventRecord& r : after_kill->records) EXPECT_EQ(r, batch[r.seq - 1]);

    ASSERT_TRUE(log.append({crash_text_event(100, "after the crash")}));
    EXPECT_EQ(crash_framing_fault(read_file(log.events())), "");
    auto mended = log.read();
    ASSERT_TRUE(mended) << mended.error().to_string();
    ASSERT_EQ(mended->records.size(), after_kill->records.size() + 1);
    EXPECT_EQ(mended->records.back().seq, 100u);
}

// A write that fails part way (here the file-size limit of the process) takes back what it wrote,
// so a caller that retries the batch does not find half of it already committed.
TEST(EventLogCrash, FailedWriteLeavesNothingOfTheBatch) {
    CrashLog log;
    const std::string before = read_file(log.events());
    const std::vector<EventRecord> batch{crash_text_event(1, std::string(1000, 'a')),
                                         crash_text_event(2, std::string(1000, 'b'))};
    const rlim_t cap = before.size() + encode_event_line(batch[0]).value().size() + 10;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{cap, cap};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        ::_exit(log.append(batch) ? 1 : 0);
    }
    const int status = crash_child_status(child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the append must report the failed write";
    EXPECT_EQ(read_file(log.events()).size(), before.size());
    ASSERT_TRUE(log.append(batch));
    const auto retried = log.read();
    ASSERT_TRUE(retried) << retried.error().to_string();
    std::vector<std::uint64_t> seqs;
    for (const EventRecord& r : retried->records) seqs.push_back(r.seq);
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2})) << "a retried batch is found once";
}

// Appenders holding the one lease from several threads: every batch lands whole and unbroken.
TEST(EventLogCrash, RacingAppendersKeepEveryBatchWhole) {
    CrashLog log;
    constexpr std::uint64_t kThreads = 4, kBatches = 200;
    std::vector<std::thread> writers;
    for (std::uint64_t t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (std::uint64_t b = 0; b < kBatches; ++b) {
                const std::uint64_t seq = (t * kBatches + b) * 3 + 1;
                const std::string text(1 + (seq * 7919) % 9000, static_cast<char>('a' + t));
                EXPECT_TRUE(log.append({crash_text_event(seq, text), crash_text_event(seq + 1, text),
                                        crash_text_event(seq + 2, text)}));
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(crash_framing_fault(read_file(log.events())), "");
    auto read = log.read();
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_EQ(read->records.size(), kThreads * kBatches * 3);
    for (std::size_t i = 0; i < read->records.size(); i += 3) {
        EXPECT_EQ(read->records[i].seq % 3, 1u);
        EXPECT_EQ(read->records[i + 1].seq, read->records[i].seq + 1);
        EXPECT_EQ(read->records[i + 2].seq, read->records[i].seq + 2);
    }
}

// Whole lines whose bytes are hostile fail as Corrupt with the line's number, never quoting it;
// the same bytes as a torn final line are left out.
TEST(EventLogCrash, HostileLineBytes) {
    const std::string header = "{\"header\":{\"version\":15,\"id\":\"c1\",\"created_at\":1}}\n";
    const std::string secret = "sk-live-0123456789";
    const struct {
        const char* what;
        std::string line;
    } cases[] = {
        {"invalid UTF-8", "{\"seq\":1,\"event\":{\"kind\":\"user_message\",\"turn\":1,\"text\":\"" + secret + "\xff\"}}"},
        {"deep nesting", "{\"seq\":1,\"event\":" + std::string(200000, '[') + "\"" + secret + "\"" +
                             std::string(200000, ']') + "}"},
        {"NUL byte", "{\"seq\":1,\"event\":{\"kind\":\"" + secret + std::string(1, '\0') + "\"}}"},
        {"bare value", "\"" + secret + "\""},
        {"text where a number belongs", "{\"seq\":1,\"event\":{\"kind\":\"turn_start\",\"turn\":\"" + secret + "\"}}"},
        {"text where a header number belongs", "{\"header\":{\"version\":\"" + secret + "\",\"id\":\"c1\"}}"},
        {"text where a sequence number belongs", "{\"seq\":\"" + secret + "\",\"event\":{}}"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_plain(dir / "c1.events", header + c.line + "\n");
        auto log = read_events_default(dir.path(), "c1", /*header_only=*/false);
        ASSERT_FALSE(log) << c.what;
        const auto* bad = store_error_as<store_err::Corrupt>(log.error());
        ASSERT_NE(bad, nullptr) << c.what << ": " << log.error().to_string();
        EXPECT_TRUE(bad->message.starts_with((dir / "c1.events").string() + ":2: ")) << c.what << ": " << bad->message;
        EXPECT_EQ(log.error().to_string().find(secret), std::string::npos) << c.what << ": " << log.error().to_string();

        write_plain(dir / "c1.events", header + c.line.substr(0, c.line.size() - 1));
        auto torn = read_events_default(dir.path(), "c1", /*header_only=*/false);
        ASSERT_TRUE(torn) << c.what << ": " << torn.error().to_string();
        EXPECT_TRUE(torn->records.empty()) << c.what;
    }
}

// Final lines much longer than one read of the tail: a torn one (also one over the line limit) is
// cut, a complete one without its line feed is ended, and the next line stands on its own.
TEST(EventLogCrash, LongFinalLinesAreMendedWhole) {
    const std::string long_line = encode_event_line(crash_text_event(1, std::string(200000, 'l'))).value();
    const std::string huge_line = encode_event_line(crash_text_event(1, std::string(kEventLineLimit - 100, 'h'))).value();
    const struct {
        const char* what;
        std::string tail;
        bool kept;
    } cases[] = {
        {"torn after many chunks", long_line.substr(0, long_line.size() - 7), false},
        {"complete without its line feed", long_line.substr(0, long_line.size() - 1), true},
        {"torn over the line limit", huge_line.substr(0, huge_line.size() - 1) + std::string(200, 'h'), false},
    };
    for (const auto& c : cases) {
        CrashLog log;
        const std::string head = read_file(log.events());
        write_plain(log.events(), head + c.tail);
        ASSERT_TRUE(log.append({crash_text_event(2, "next")})) << c.what;
        const std::string next = encode_event_line(crash_text_event(2, "next")).value();
        EXPECT_TRUE(read_file(log.events()) == head + (c.kept ? c.tail + "\n" : "") + next) << c.what;
        auto read = log.read();
        ASSERT_TRUE(read) << c.what << ": " << read.error().to_string();
        EXPECT_EQ(read->records.size(), c.kept ? 2u : 1u) << c.what;
    }
}

// A creation whose index cannot be written leaves no log behind, so the session can be created
// once the cause is gone.
TEST(EventLogCrash, FailedCreationLeavesNoLogBehind) {
    TempDir dir;
    auto lease = acquire_lease(dir.path(), "c1").value();
    SessionHeader header;
    header.id = "c1";
    SessionMeta overlong = native_meta("c1");
    overlong.name.assign(kMetaTextLimit + 1, 'n');
    auto refused = create_event_session(dir.path(), *lease, header, overlong);
    ASSERT_FALSE(refused);
    EXPECT_NE(store_error_as<store_err::TooLarge>(refused.error()), nullptr) << refused.error().to_string();
    EXPECT_FALSE(fs::exists(dir / "c1.events"));
    EXPECT_FALSE(fs::exists(dir / "c1.index"));

    auto created = create_event_session(dir.path(), *lease, header, native_meta("c1"));
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_TRUE(read_event_header(dir.path(), "c1"));
}

// A link, FIFO or folder in the log's place is refused by readers and appenders alike, at once,
// and a link's target is never written through.
TEST(EventLogCrash, WrongKindOfFileInTheLogsPlace) {
    const struct {
        const char* what;
        void (*plant)(const fs::path& events, const fs::path& elsewhere);
    } cases[] = {
        {"symlink", [](const fs::path& e, const fs::path& o) { fs::create_symlink(o, e); }},
        {"fifo", [](const fs::path& e, const fs::path&) { ASSERT_EQ(::mkfifo(e.c_str(), 0600), 0); }},
        {"folder", [](const fs::path& e, const fs::path&) { fs::create_directory(e); }},
    };
    for (const auto& c : cases) {
        CrashLog log;
        const fs::path elsewhere = log.dir / "elsewhere.events";
        fs::rename(log.events(), elsewhere);
        const std::string target = read_file(elsewhere);
        c.plant(log.events(), elsewhere);
        EXPECT_FALSE(log.read()) << c.what;
        EXPECT_FALSE(read_event_header(log.dir.path(), "c1")) << c.what;
        EXPECT_FALSE(log.append({crash_text_event(1, "x")})) << c.what;
        EXPECT_EQ(read_file(elsewhere), target) << c.what;
    }
}

}  // namespace
}  // namespace quorvel::capabilities::session
