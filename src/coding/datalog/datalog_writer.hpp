// The datalog's writer thread: creates a turn's three files and appends to them in arrival order,
// so the agent loop never waits on the disk.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace quorvel::coding::datalog {

struct TurnFiles {
    std::filesystem::path transcript;  // "{stem}.md"
    std::filesystem::path requests;    // "{stem}.jsonl"
    std::filesystem::path content;     // "{stem}.cas.jsonl"
};

class DatalogWriter {
public:
    // Starts the thread "quorvel-datalog".
    DatalogWriter();
    // Closes the channel; the thread writes what is queued, closes its files and ends.
    ~DatalogWriter();
    DatalogWriter(const DatalogWriter&) = delete;
    DatalogWriter& operator=(const DatalogWriter&) = delete;

    // Creates "{stem}.md", "{stem}.jsonl" and "{stem}.cas.jsonl" in `dir` (folders made 0700,
    // files 0600), trying "{stem}-1", "{stem}-2", ... while one exists, and writes `head` into
    // the transcript. Answers the paths, or nothing when they could not be made. The files of the
    // turn before are closed first: one turn's files are open at a time.
    std::future<std::optional<TurnFiles>> open_turn(std::filesystem::path dir, std::string stem, std::string head);
    // Appends to a file this writer opened; text for any other file is dropped.
    void append(const std::filesystem::path& file, std::string text);
    // Answered once everything sent before it is written.
    std::future<void> flush();
    // As flush, then closes every open file.
    std::future<void> close_files();

private:
    struct OpenTurn {
        std::filesystem::path dir;
        std::string stem;
        std::string head;
        std::promise<std::optional<TurnFiles>> reply;
    };
    struct Append {
        std::filesystem::path file;
        std::string text;
    };
    struct Flush {
        std::promise<void> reply;
        bool close = false;
    };
    using Message = std::variant<OpenTurn, Append, Flush>;

    void push(Message message);
    void run();
    std::optional<TurnFiles> create(const OpenTurn& open);
    void write_all(int fd, const std::string& text);
    void close_all();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Message> queue_;
    bool closed_ = false;
    std::map<std::filesystem::path, int> open_;  // the writer thread's own
    std::thread thread_;
};

// Creates the missing folders of `dir` with mode 0700; false when one cannot be made.
bool make_private_dirs(const std::filesystem::path& dir);

}  // namespace quorvel::coding::datalog
