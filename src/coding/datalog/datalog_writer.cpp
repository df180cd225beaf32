// The datalog's writer thread.
#include "coding/datalog/datalog_writer.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::coding::datalog {

namespace writer_detail {

constexpr int kStemAttempts = 999;

// Opens a new file only: an existing one is never appended to or truncated.
int create_private(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace writer_detail

bool make_private_dirs(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return false;
            break;
        }
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
    return true;
}

DatalogWriter::DatalogWriter() : thread_([this] { run(); }) {}

DatalogWriter::~DatalogWriter() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void DatalogWriter::push(Message message) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(message));
    }
    ready_.notify_one();
}

std::future<std::optional<TurnFiles>> DatalogWriter::open_turn(std::filesystem::path dir, std::string stem,
                                                               std::string head) {
    OpenTurn open{std::move(dir), std::move(stem), std::move(head), {}};
    auto answer = open.reply.get_future();
    push(std::move(open));
    return answer;
}

void DatalogWriter::append(const std::filesystem::path& file, std::string text) {
    push(Append{file, std::move(text)});
}

std::future<void> DatalogWriter::flush() {
    Flush flush;
    auto answer = flush.reply.get_future();
    push(std::move(flush));
    return answer;
}

std::future<void> DatalogWriter::close_files() {
    Flush flush;
    flush.close = true;
    auto answer = flush.reply.get_future();
    push(std::move(flush));
    return answer;
}

void DatalogWriter::run() {
    pthread_setname_np(pthread_self(), "quorvel-datalog");
    for (;;) {
        std::deque<Message> batch;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
            if (queue_.empty()) break;  // closed and drained
            batch.swap(queue_);
        }
        for (Message& message : batch) {
            if (auto* open = std::get_if<OpenTurn>(&message)) {
                open->reply.set_value(create(*open));
            } else if (auto* append = std::get_if<Append>(&message)) {
                if (auto it = open_.find(append->file); it != open_.end()) write_all(it->second, append->text);
            } else {
                auto& flush = std::get<Flush>(message);
                if (flush.close) close_all();
                flush.reply.set_value();
            }
        }
    }
    close_all();
}

std::optional<TurnFiles> DatalogWriter::create(const OpenTurn& open) {
    // Everything of the earlier turn was queued before this request; holding its descriptors for
    // the whole session would run the process out of them on a long conversation.
    close_all();
    if (!make_private_dirs(open.dir)) return std::nullopt;
    for (int attempt = 0; attempt < writer_detail::kStemAttempts; ++attempt) {
        const std::string stem = attempt == 0 ? open.stem : open.stem + "-" + std::to_string(attempt);
        TurnFiles files{open.dir / (stem + ".md"), open.dir / (stem + ".jsonl"), open.dir / (stem + ".cas.jsonl")};
        std::vector<std::pair<std::filesystem::path, int>> made;
        bool taken = false;
        for (const std::filesystem::path* path : {&files.transcript, &files.requests, &files.content}) {
            const int fd = writer_detail::create_private(*path);
            if (fd < 0) {
                taken = errno == EEXIST;
                break;
            }
            made.emplace_back(*path, fd);
        }
        if (made.size() == 3) {
            for (auto& [path, fd] : made) open_[path] = fd;
            write_all(made[0].second, open.head);
            return files;
        }
        // Give back what this attempt made: a stem is used whole or not at all.
        for (auto& [path, fd] : made) {
            ::close(fd);
            ::unlink(path.c_str());
        }
        if (!taken) return std::nullopt;
    }
    return std::nullopt;
}

void DatalogWriter::write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk loses this record, never the conversation
        done += static_cast<std::size_t>(n);
    }
}

void DatalogWriter::close_all() {
    for (auto& [path, fd] : open_) ::close(fd);
    open_.clear();
}

}  // namespace quorvel::coding::datalog
