// The datalog writer on a disk that fills up or hangs: no record is left cut on disk, the owner
// is never held by a hung write, and the turn-end flush gives up on a silent writer in time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "base/async/runtime.hpp"
#include "base/clock.hpp"
#include "coding/datalog/datalog_flush_target.hpp"
#include "coding/datalog/datalog_writer.hpp"
#include "support/git_repo.hpp"

namespace quorvel::coding::datalog::datalog_writer_faults_test {
namespace {

using namespace std::chrono_literals;

// A disk that takes a fixed number of bytes more and then reports itself full, or that holds
// every write until it is released.
class ScriptedDisk {
public:
    // Behaves like POSIX write, short counts included: with room for 9 bytes and a 42 byte record
    // it writes 9 and returns 9, and the next call returns -1 with ENOSPC. The caller therefore
    // has to cope with a record that is partly on disk.
    ssize_t write(int fd, const char* data, std::size_t size) {
        std::unique_lock lock(mutex_);
        if (hang_) {
            ++held_;
            changed_.notify_all();
            // Waiting gives up the mutex, so release() and set_room() can still run while a write
            // is held. released_ is not reset, so later writes pass straight through although
            // hang_ stays true.
            changed_.wait(lock, [this] { return released_; });
        }
        if (room_ == 0) {
            errno = ENOSPC;
            return -1;
        }
        const std::size_t taken = std::min(size, room_);
        room_ -= taken;
        // The room is already reserved, so the real write runs without the lock.
        lock.unlock();
        return ::write(fd, data, taken);
    }
    // Replaces the remaining room; it does not add to it.
    void set_room(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        room_ = bytes;
    }
    void hang() {
        std::lock_guard lock(mutex_);
        hang_ = true;
    }
    // Returns at once if a write was held earlier, because held_ only grows.
    void wait_until_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_ > 0; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex, so a writer between its check and its wait cannot miss the
            // wake-up.
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // In effect unlimited until a test calls set_room.
    std::size_t room_ = std::numeric_limits<std::size_t>::max();
    bool hang_ = false;
    bool released_ = false;
    int held_ = 0;
};

WriterOptions over(const std::shared_ptr<ScriptedDisk>& disk, std::chrono::milliseconds end_wait = kWriterEndWait) {
    WriterOptions options;
    // The callback shares ownership of the disk, so the disk outlives the test's own pointer if a
    // writer thread is still using it.
    options.write = [disk](int fd, const char* data, std::size_t size) { return disk->write(fd, data, size); };
    options.end_wait = end_wait;
    return options;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A record cut by a full disk must be taken back, and the turn's log then stays closed even when
// space returns. Later records refer to earlier content by index, so writing on after a gap would
// leave references to something lost.
TEST(DatalogWriterFaults, AFullDiskLeavesOnlyWholeRecordsAndEndsTheTurnsLog) {
    const std::string first = R"({"v":2,"step":1})" "\n";
    const std::string second = R"({"v":2,"step":2,"message_refs":[0,1,2,3]})" "\n";
    struct Case {
        const char* name;
        std::size_t room_for_second;  // bytes of the second record the disk still takes
    };
    // The first record is 17 bytes and the second 42, so the disk takes 17, 26 or 58 bytes in the
    // three cases: nothing of the second record, 9 bytes of it, or all but its newline.
    for (const Case& c : {Case{"full before the record", 0}, Case{"full half-way through it", 9},
                          Case{"full one byte short", second.size() - 1}}) {
        SCOPED_TRACE(c.name);
        quorvel::testing::ScratchDir scratch;
        auto disk = std::make_shared<ScriptedDisk>();
        DatalogWriter writer(over(disk));
        auto files = writer.open_turn(scratch.path(), "turn", "# Turn\n").get();
        ASSERT_TRUE(files);
        // Settles the head before the room is limited, so its bytes do not count against the
        // records.
        writer.flush().get();
        disk->set_room(first.size() + c.room_for_second);
        writer.append(files->requests, first);
        writer.append(files->requests, second);
        writer.flush().get();
        EXPECT_EQ(file_text(files->requests), first) << "no cut line for jq to choke on";

        disk->set_room(std::numeric_limits<std::size_t>::max());  // space freed again
        writer.append(files->requests, R"({"v":2,"step":3})" "\n");
        // The loss happened in the requests file, but the transcript of the same turn stops too.
        writer.append(files->transcript, "### Turn 3\n");
        writer.flush().get();
        EXPECT_EQ(file_text(files->requests), first) << "a later record would refer to the lost one";
        EXPECT_EQ(file_text(files->transcript), "# Turn\n");

        // Opening a new turn starts afresh; the failure belonged to the previous turn only.
        auto next = writer.open_turn(scratch.path(), "next", "# Next\n").get();
        ASSERT_TRUE(next) << "the next turn is recorded again";
        writer.append(next->requests, first);
        writer.flush().get();
        EXPECT_EQ(file_text(next->requests), first);
    }
}

TEST(DatalogWriterFaults, AHeadTheDiskCannotTakeRecordsNoTurn) {
    quorvel::testing::ScratchDir scratch;
    auto disk = std::make_shared<ScriptedDisk>();
    // The head is 18 bytes, so it fails after 3, when files have already been created; they must
    // be removed again.
    disk->set_room(3);
    DatalogWriter writer(over(disk));
    EXPECT_FALSE(writer.open_turn(scratch.path(), "turn", "# Turn 2026-12-18\n").get());
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << "no half-made stem is left";
}

TEST(DatalogWriterFaults, AHungWriteDoesNotHoldTheOwnerAndTheThreadFinishesAlone) {
    quorvel::testing::ScratchDir scratch;
    auto disk = std::make_shared<ScriptedDisk>();
    // The end wait bounds how long the destructor waits for the writer thread, here 50 ms.
    auto writer = std::make_unique<DatalogWriter>(over(disk, 50ms));
    auto files = writer->open_turn(scratch.path(), "turn", "").get();
    ASSERT_TRUE(files);
    // Hangs only from here on, so opening the turn has already succeeded.
    disk->hang();
    writer->append(files->requests, "{\"step\":1}\n");
    std::future<void> flushed = writer->flush();
    // Makes sure the destructor meets a write that is already stuck, not one still in the queue.
    disk->wait_until_held();

    std::promise<void> gone;
    std::future<void> owner_done = gone.get_future();
    // The destructor runs on a thread of its own, so one that blocks shows up as a failed check
    // after 10 seconds and does not freeze the test here.
    std::thread([owned = std::move(writer), gone = std::move(gone)]() mutable {
        owned.reset();
        gone.set_value();
    }).detach();
    const bool returned = owner_done.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "dropping the writer waited on the hung file system";
    // The flush was queued behind the held write, so it must not be answered before that write
    // ends.
    EXPECT_NE(flushed.wait_for(0ms), std::future_status::ready);

    disk->release();
    ASSERT_EQ(flushed.wait_for(10s), std::future_status::ready) << "the left thread did its queued work";
    EXPECT_EQ(file_text(files->requests), "{\"step\":1}\n");
    // A destructor that was late is still waited for, now that the disk is released.
    if (!returned) owner_done.wait();
}

// Counts the flushes asked of the writer's target, so the test knows when the wait has begun.
class CountedTarget final : public host_rows::DatalogFlushTarget {
public:
    explicit CountedTarget(std::shared_ptr<host_rows::DatalogFlushTarget> inner) : inner_(std::move(inner)) {}
    bool request_flush(async::OneshotSender<host_rows::DatalogFlushed> ack) override {
        const bool sent = inner_->request_flush(std::move(ack));
        // Counted after the inner call, so a test that sees 1 knows that the request has already
        // been handed on.
        ++requests;
        return sent;
    }
    // Atomic because the runtime's task raises it while the test thread polls it.
    std::atomic<int> requests{0};

private:
    std::shared_ptr<host_rows::DatalogFlushTarget> inner_;
};

TEST(DatalogFlushTarget, AWriterThatNeverAcknowledgesIsLeftAfterFiveHundredMilliseconds) {
    quorvel::testing::ScratchDir scratch;
    async::Runtime rt;
    ManualClock clock;
    auto disk = std::make_shared<ScriptedDisk>();
    auto writer = std::make_shared<DatalogWriter>(over(disk, 50ms));
    auto files = writer->open_turn(scratch.path(), "turn", "").get();
    ASSERT_TRUE(files);
    disk->hang();
    writer->append(files->transcript, "**Stats:** 1 turns\n");
    auto target = std::make_shared<CountedTarget>(writer_flush_target(writer));
    std::atomic<bool> ended{false};
    // Captures nothing: the coroutine gets what it needs as parameters. The target is held by
    // value, but the clock and the flag are references and must outlive the task.
    auto run = [](std::shared_ptr<host_rows::DatalogFlushTarget> t, const Clock& c,
                  std::atomic<bool>& done) -> async::Task<void> {
        co_await host_rows::flush_datalog(std::move(t), c);
        done = true;
    };
    rt.spawn(run(target, clock, ended));
    while (target->requests == 0) std::this_thread::sleep_for(1ms);
    // Time moves only after the flush was requested, up to 1 ms short of the limit.
    clock.advance(host_rows::kDatalogFlushWait - 1ms);
    // Real time passes here, giving a wait that ended too early the chance to show itself.
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(ended) << "still waiting 1 ms before the limit";
    clock.advance(1ms);
    // A real-time cap, so a wait that does not end fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!ended && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(ended);
    // Released before the writer is dropped, so its thread can finish the held write.
    disk->release();
    writer.reset();
}

TEST(DatalogFlushTarget, AFlushEndsOnTheWritersAnswerWithEverythingBeforeItOnDisk) {
    quorvel::testing::ScratchDir scratch;
    async::Runtime rt;
    ManualClock clock;  // never moved: only the writer can end the wait
    auto writer = std::make_shared<DatalogWriter>();
    auto files = writer->open_turn(scratch.path(), "turn", "").get();
    ASSERT_TRUE(files);
    writer->append(files->transcript, "**End:** reason=Stopped\n");
    rt.block_on(host_rows::flush_datalog(writer_flush_target(writer), clock));
    EXPECT_EQ(file_text(files->transcript), "**End:** reason=Stopped\n");

    auto orphan = writer_flush_target(writer);
    // The target does not keep the writer alive, so dropping this pointer really ends it.
    writer.reset();
    auto [ack, answer] = async::make_oneshot<host_rows::DatalogFlushed>();
    EXPECT_FALSE(orphan->request_flush(std::move(ack))) << "a gone writer refuses at once";
    // A refused request must end the wait at once; with the clock standing still, waiting for the
    // limit would block forever.
    rt.block_on(host_rows::flush_datalog(orphan, clock));
}

}  // namespace
}  // namespace quorvel::coding::datalog::datalog_writer_faults_test
