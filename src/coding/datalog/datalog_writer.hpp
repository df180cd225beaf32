// The datalog's writer thread: creates a turn's three files and appends to them in arrival order,
// so the agent loop never waits on the disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sys/types.h>

namespace quorvel::coding::datalog {

struct TurnFiles {
    std::filesystem::path transcript;  // "{stem}.md"
    std::filesystem::path requests;    // "{stem}.jsonl"
    std::filesystem::path content;     // "{stem}.cas.jsonl"
};

// How long the writer's owner waits for the thread to end before leaving it to finish alone.
inline constexpr std::chrono::milliseconds kWriterEndWait{1000};

struct WriterOptions {
    // Puts bytes into a file as `::write` does; tests put a full or a hung disk here.
    std::function<ssize_t(int fd, const char* data, std::size_t size)> write;
    std::chrono::milliseconds end_wait = kWriterEndWait;
};

class DatalogWriter {
public:
    // Starts the thread "quorvel-datalog".
    explicit DatalogWriter(WriterOptions options = {});
    // Closes the channel and waits up to `end_wait` for the thread to write what is queued and
    // close its files. A thread stuck on a hung file system is left to finish on its own: it owns
    // its queue and files, so nothing it still touches goes away under it.
    ~DatalogWriter();
    DatalogWriter(const DatalogWriter&) = delete;
    DatalogWriter& operator=(const DatalogWriter&) = delete;

    // Creates "{stem}.md", "{stem}.jsonl" and "{stem}.cas.jsonl" in `dir` (folders made 0700,
    // files 0600), trying "{stem}-1", "{stem}-2", ... while one exists, and writes `head` into
    // the transcript. Answers the paths, or nothing when they could not be made. The files of the
    // turn before are closed first: one turn's files are open at a time.
    std::future<std::optional<TurnFiles>> open_turn(std::filesystem::path dir, std::string stem, std::string head);
    // Appends one record to a file this writer opened; text for any other file is dropped. A
    // record that cannot be written whole (a full disk) is cut back off the file, and the turn's
    // files take nothing more: what is on disk always ends with a whole record.
    void append(const std::filesystem::path& file, std::string text);
    // Answered once everything sent before it is written.
    std::future<void> flush();
    // As flush, with `done` called on the writer thread in place of an answer.
    void flush_then(std::function<void()> done);
    // As flush, then closes every open file.
    std::future<void> close_files();

private:
    struct Core;
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

// Creates the missing folders of `dir` with mode 0700; false when one cannot be made.
bool make_private_dirs(const std::filesystem::path& dir);

}  // namespace quorvel::coding::datalog
