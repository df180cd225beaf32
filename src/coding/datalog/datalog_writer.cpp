// The datalog's writer thread.
#include "coding/datalog/datalog_writer.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"

namespace quorvel::coding::datalog {

namespace writer_detail {

// Moves the datalog's file work onto one thread. Callers queue messages under a mutex; the thread
// takes the whole queue at once and handles it in order with the lock released. Opening a turn
// creates its files and records their descriptors in a map, where appends look them up by path. A
// failed append empties that map, so later appends find nothing until another turn opens. Owner
// and thread share the core, so a thread detached at shutdown still has everything it uses.
constexpr int kStemAttempts = 999;
constexpr std::string_view kLogTarget = "datalog";

// Opens a new file only: an existing one is never appended to or truncated.
int create_private(const std::filesystem::path& path) {
    // O_EXCL joins the existence check and the creation in one step, so two processes cannot both
    // claim a name. O_APPEND makes a write after a truncation land at the new end.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
}

ssize_t system_write(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }

// The promise can only be moved, which makes the whole Message variant move-only.
struct OpenTurn {
    std::filesystem::path dir;
    std::string stem;
    std::string head;
    std::promise<std::optional<TurnFiles>> reply;
};
struct Append {
    // A key into the map of open files, so it must equal a path that open_turn answered.
    std::filesystem::path file;
    std::string text;
};
struct Flush {
    std::function<void()> done;
    // Closing happens before `done` runs, so whoever waits on it finds the files closed.
    bool close = false;
};
using Message = std::variant<OpenTurn, Append, Flush>;

// A file of the open turn and how much of it holds whole records.
struct OpenFile {
    int fd = -1;
    // The offset write_record cuts back to when a later record is only partly written.
    off_t whole = 0;
};

}  // namespace writer_detail

// Everything the thread works on; the thread holds it, so the owner may leave without it.
struct DatalogWriter::Core {
    WriterOptions options;
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable ended_signal;
    std::deque<writer_detail::Message> queue;
    // Guarded by `mutex`, as are `queue` and `ended`.
    bool closed = false;
    bool ended = false;
    // The thread's own.
    std::map<std::filesystem::path, writer_detail::OpenFile> open;
    // Kept for the writer's whole life and not reset per turn, so only the first failure is
    // logged.
    bool told_of_failure = false;

    void push(writer_detail::Message message) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(message));
        }
        ready.notify_one();
    }

    void run() {
        pthread_setname_np(pthread_self(), "quorvel-datalog");
        for (;;) {
            std::deque<writer_detail::Message> batch;
            {
                std::unique_lock lock(mutex);
                // The predicate covers spurious wakeups and messages queued before the wait began.
                ready.wait(lock, [this] { return closed || !queue.empty(); });
                if (queue.empty()) break;  // closed and drained
                // Leaves an empty queue behind, so callers can go on pushing while this batch
                // waits on the disk.
                batch.swap(queue);
            }
            for (writer_detail::Message& message : batch) handle(message);
        }
        close_all();
        {
            std::lock_guard lock(mutex);
            // Set under the mutex so the destructor cannot test it, miss the change and then sleep
            // through the signal.
            ended = true;
        }
        ended_signal.notify_all();
    }

    void handle(writer_detail::Message& message) {
        if (auto* opening = std::get_if<writer_detail::OpenTurn>(&message)) {
            opening->reply.set_value(create(*opening));
        } else if (auto* append = std::get_if<writer_detail::Append>(&message)) {
            auto it = open.find(append->file);
            // An unknown path is skipped without a message; this is how records for a closed turn
            // are dropped.
            if (it != open.end() && !write_record(it->second, append->text)) stop_turn(append->file);
        } else {
            auto& flush = std::get<writer_detail::Flush>(message);
            if (flush.close) close_all();
            // Runs on this thread, so a slow callback holds up every message behind it.
            if (flush.done) flush.done();
        }
    }

    // Whole or not at all: a record the disk took only part of is cut back off.
    bool write_record(writer_detail::OpenFile& file, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = options.write(file.fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // Zero counts as failure too, since retrying without progress could loop forever.
            if (n <= 0) {
                // If `whole` is 100 and 12 of 30 bytes went in before the failure, the file is cut
                // back to 100.
                if (done > 0) (void)::ftruncate(file.fd, file.whole);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        file.whole += static_cast<off_t>(text.size());
        return true;
    }

    // A turn whose record could not be written takes nothing more: a later record that fits
    // would refer to one that is not there. The conversation goes on.
    void stop_turn(const std::filesystem::path& failed) {
        if (!told_of_failure)
            QV_WARN(writer_detail::kLogTarget, "a datalog record could not be written; this turn's log stops here",
                    {"file", failed.string()});
        told_of_failure = true;
        // Closes all three files, not just the failed one, so the turn's logs stop together.
        close_all();
    }

    std::optional<TurnFiles> create(const writer_detail::OpenTurn& request) {
        // Everything of the earlier turn was queued before this request; holding its descriptors for
        // the whole session would run the process out of them on a long conversation.
        close_all();
        if (!make_private_dirs(request.dir)) return std::nullopt;
        for (int attempt = 0; attempt < writer_detail::kStemAttempts; ++attempt) {
            // The first attempt uses the bare stem, the later ones "-1" up to "-998".
            const std::string stem = attempt == 0 ? request.stem : request.stem + "-" + std::to_string(attempt);
            TurnFiles files{request.dir / (stem + ".md"), request.dir / (stem + ".jsonl"),
                            request.dir / (stem + ".cas.jsonl")};
            std::vector<std::pair<std::filesystem::path, int>> made;
            bool taken = false;
            for (const std::filesystem::path* path : {&files.transcript, &files.requests, &files.content}) {
                const int fd = writer_detail::create_private(*path);
                if (fd < 0) {
                    // errno is read before another call can change it. Only an existing file
                    // justifies trying the next stem.
                    taken = errno == EEXIST;
                    break;
                }
                made.emplace_back(*path, fd);
            }
            writer_detail::OpenFile transcript{made.empty() ? -1 : made[0].second, 0};
            if (made.size() == 3 && write_record(transcript, request.head)) {
                for (auto& [path, fd] : made) open[path] = writer_detail::OpenFile{fd, 0};
                // Replaces the zero-length entry set just above. This one counts the head's bytes;
                // without it, a failed first append would cut the head away too.
                open[files.transcript] = transcript;
                return files;
            }
            // Give back what this attempt made: a stem is used whole or not at all.
            for (auto& [path, fd] : made) {
                ::close(fd);
                ::unlink(path.c_str());
            }
            // Three files made means the head could not be written, which another name would not
            // cure.
            if (made.size() == 3 || !taken) return std::nullopt;
        }
        return std::nullopt;
    }

    void close_all() {
        for (auto& [path, file] : open) ::close(file.fd);
        open.clear();
    }
};

bool make_private_dirs(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    // Climbs to the nearest existing ancestor: for /a/b/c with only /a present, it collects c,
    // then b.
    for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return false;
            break;
        }
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    // Goes backwards so parents are made before children. EEXIST is accepted because another
    // process may have made the folder since the stat.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
    return true;
}

DatalogWriter::DatalogWriter(WriterOptions options) : core_(std::make_shared<Core>()) {
    // Calling an empty std::function throws, so the default is filled in before the thread starts.
    if (!options.write) options.write = writer_detail::system_write;
    core_->options = std::move(options);
    thread_ = std::thread([core = core_] { core->run(); });
}

DatalogWriter::~DatalogWriter() {
    {
        std::lock_guard lock(core_->mutex);
        core_->closed = true;
    }
    core_->ready.notify_one();
    bool ended = false;
    {
        std::unique_lock lock(core_->mutex);
        ended = core_->ended_signal.wait_for(lock, core_->options.end_wait, [this] { return core_->ended; });
    }
    if (!thread_.joinable()) return;
    // Joining waits only for a thread that has finished its work. Otherwise it is detached,
    // because destroying a joinable std::thread terminates the process.
    if (ended) thread_.join();
    else thread_.detach();
}

std::future<std::optional<TurnFiles>> DatalogWriter::open_turn(std::filesystem::path dir, std::string stem,
                                                               std::string head) {
    writer_detail::OpenTurn request{std::move(dir), std::move(stem), std::move(head), {}};
    // Taken before the push, after which the promise belongs to the queue.
    auto answer = request.reply.get_future();
    core_->push(std::move(request));
    return answer;
}

void DatalogWriter::append(const std::filesystem::path& file, std::string text) {
    core_->push(writer_detail::Append{file, std::move(text)});
}

std::future<void> DatalogWriter::flush() {
    // std::function needs a copyable callable and a promise is not one, so the lambda shares it.
    auto promise = std::make_shared<std::promise<void>>();
    auto answer = promise->get_future();
    core_->push(writer_detail::Flush{[promise] { promise->set_value(); }, false});
    return answer;
}

void DatalogWriter::flush_then(std::function<void()> done) {
    core_->push(writer_detail::Flush{std::move(done), false});
}

std::future<void> DatalogWriter::close_files() {
    auto promise = std::make_shared<std::promise<void>>();
    auto answer = promise->get_future();
    core_->push(writer_detail::Flush{[promise] { promise->set_value(); }, true});
    return answer;
}

}  // namespace quorvel::coding::datalog
