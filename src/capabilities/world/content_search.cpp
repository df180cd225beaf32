// Searching whole file buffers: the expression finds a candidate, line bounds are found only
// around it, and the line alone confirms it. Context windows merge; items are charged against
// the byte budget.
#include "capabilities/world/content_search.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "base/utf8.hpp"
#include "capabilities/text/transcode.hpp"
#include "capabilities/world/detail/ordered_pipeline.hpp"

namespace quorvel::capabilities::world {

namespace fs = std::filesystem;

namespace {

int nesting_depth(std::string_view pattern) {
    int depth = 0;
    int deepest = 0;
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            ++i;
        } else if (in_class) {
            if (c == ']') in_class = false;
        } else if (c == '[') {
            in_class = true;
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
        } else if (c == '(') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ')') {
            depth = std::max(0, depth - 1);
        }
    }
    return deepest;
}

constexpr std::string_view kMultiLine = "(?m)";

// One read of a file, after which the bytes are checked for a NUL.
constexpr std::size_t kSearchReadBlock = std::size_t{128} << 10;
// Files up to this size get a buffer for all of their bytes before the first read; a bigger one
// (or one that grew since) doubles it as it goes.
constexpr std::size_t kSearchWholeReserve = std::size_t{256} << 20;
// Files bigger than this are searched a stretch of whole lines at a time, in a buffer of the
// second size (grown only for a longer line): their bytes stay in cache and no buffer the size of
// the file is cleared for them.
constexpr std::size_t kSearchBlockFile = std::size_t{2} << 20;
constexpr std::size_t kSearchBlockRoom = std::size_t{1} << 20;
// A reader's buffer bigger than this is given back after each file.
constexpr std::size_t kSearchKeptBuffer = std::size_t{4} << 20;

std::size_t first_nul(const char* buffer, std::size_t from, std::size_t used) {
    const void* nul = std::memchr(buffer + from, '\0', used - from);
    return nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : std::string_view::npos;
}

bool starts_with_utf16_mark(const char* bytes, std::size_t size) {
    if (size < 2) return false;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    return (b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF);
}

// Where a NUL among bytes [from, used) of a whole file read from its start ends its search, or
// npos: it does unless the file is UTF-16 by its byte-order mark (whose text is full of NUL bytes).
std::size_t search_read_nul(const char* buffer, std::size_t from, std::size_t used) {
    const std::size_t at = first_nul(buffer, from, used);
    if (at == std::string_view::npos || at < 2) return at;
    return starts_with_utf16_mark(buffer, used) ? std::string_view::npos : at;
}

// A read buffer kept from file to file; growing it keeps what was read but never zero-fills. A big
// one is mapped in huge pages where the system offers them: a page fault for every 4 KiB of a
// big file cost more than reading it.
class SearchReadBuffer {
public:
    SearchReadBuffer() = default;
    SearchReadBuffer(const SearchReadBuffer&) = delete;
    SearchReadBuffer& operator=(const SearchReadBuffer&) = delete;
    SearchReadBuffer(SearchReadBuffer&& other) noexcept { swap(other); }
    SearchReadBuffer& operator=(SearchReadBuffer&& other) noexcept {
        swap(other);
        return *this;
    }
    ~SearchReadBuffer() { release(); }

    char* data() { return data_; }
    // At least doubles, so that a run of files each a little bigger than the last does not
    // allocate (and clear) a new buffer for every one of them.
    void reserve(std::size_t wanted, std::size_t used) {
        if (wanted <= capacity_) return;
        SearchReadBuffer grown;
        grown.allocate(std::max(wanted, capacity_ * 2));
        if (used) std::memcpy(grown.data_, data_, used);
        swap(grown);
    }
    // Gives back a buffer that one big file made big.
    void shrink_past(std::size_t limit) {
        if (capacity_ > limit) release();
    }

private:
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;

    void allocate(std::size_t wanted) {
        if (wanted >= 2 * kHugePage) {
            const std::size_t size = (wanted + kHugePage - 1) / kHugePage * kHugePage;
            void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
            ::madvise(mapped, size, MADV_HUGEPAGE);
#endif
            data_ = static_cast<char*>(mapped);
            capacity_ = size;
            mapped_ = true;
            return;
        }
        data_ = new char[wanted];
        capacity_ = wanted;
        mapped_ = false;
    }
    void release() {
        if (data_ && mapped_) ::munmap(data_, capacity_);
        else delete[] data_;
        data_ = nullptr;
        capacity_ = 0;
        mapped_ = false;
    }
    void swap(SearchReadBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(capacity_, other.capacity_);
        std::swap(mapped_, other.mapped_);
    }

    char* data_ = nullptr;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};

// A regular file opened for a search, closed when it goes.
class SearchFile {
public:
    explicit SearchFile(const fs::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
            size_ = static_cast<std::size_t>(st.st_size);
            regular_ = true;
        }
    }
    SearchFile(const SearchFile&) = delete;
    SearchFile& operator=(const SearchFile&) = delete;
    ~SearchFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool ok() const { return regular_; }
    // The size when opened.
    std::size_t size() const { return size_; }
    // Bytes read into `into`, 0 at the end, -1 on an error.
    ssize_t read(char* into, std::size_t n) {
        for (;;) {
            const ssize_t got = ::read(fd_, into, n);
            if (got >= 0 || errno != EINTR) return got;
        }
    }
    bool starts_with_utf16_mark() const {
        char mark[2];
        return ::pread(fd_, mark, 2, 0) == 2 && world::starts_with_utf16_mark(mark, 2);
    }

private:
    int fd_;
    std::size_t size_ = 0;
    bool regular_ = false;
};

// Reads a whole file into `buffer`; its bytes are the first `used`, and `nul` is where the first
// NUL that ends its search sits (npos for none). The buffer is set aside for the whole file at once
// (pages are only touched as they are read), but read a block at a time, and reading stops after a
// NUL, where the search of a file ends anyway: a huge sparse file costs memory only up to its first
// NUL. A short read once the size the file had when opened is in ends it: no read just to see
// the end. A cancelled search stops reading: the file counts as not read.
bool read_search_file(SearchFile& file, SearchReadBuffer& buffer, std::size_t& used, std::size_t& nul,
                      const async::CancelToken& cancel) {
    used = 0;
    nul = std::string_view::npos;
    // One byte more than the size, so that a file that grew shows it.
    const std::size_t wanted = file.size() + 1;
    std::size_t room = std::min(wanted, kSearchWholeReserve);
    buffer.reserve(room, 0);
    for (;;) {
        if (used == room) {
            room = std::max(used * 2, std::min(wanted, kSearchWholeReserve));
            buffer.reserve(room, used);
        }
        if (cancel.is_cancelled()) return false;
        const std::size_t asked = std::min(room - used, kSearchReadBlock);
        const ssize_t n = file.read(buffer.data() + used, asked);
        if (n < 0) return false;
        if (n == 0) break;
        const std::size_t from = used;
        used += static_cast<std::size_t>(n);
        nul = search_read_nul(buffer.data(), from, used);
        if (nul != std::string_view::npos) break;
        // A size of 0 may be a kernel file that only shows its bytes when read: read to the end.
        if (static_cast<std::size_t>(n) < asked && file.size() > 0 && used >= file.size()) break;
    }
    return true;
}

std::size_t count_newlines(const char* from, const char* to) {
    std::size_t n = 0;
    while (from < to) {
        const void* hit = std::memchr(from, '\n', static_cast<std::size_t>(to - from));
        if (!hit) break;
        ++n;
        from = static_cast<const char*>(hit) + 1;
    }
    return n;
}

class Collector {
public:
    Collector(SearchResult& result, std::size_t cap) : result_(result), cap_(cap) {}

    bool stopped() const { return stopped_; }
    bool capped() const { return result_.matches >= cap_; }

    void add(SearchItemKind kind, std::uint64_t line, const fs::path& path, std::string_view text) {
        if (stopped_) return;
        push(SearchItem{kind, line, path, cut(kind, text)});
    }

    // The budget ran out where this collector's items were gathered, so it runs out here too.
    void exhaust_budget() {
        result_.stats.byte_limit_hit = true;
        stopped_ = true;
    }

    // An item collected elsewhere (its text already cut), charged here as if found here.
    void push(SearchItem item) {
        if (stopped_) return;
        const std::size_t cost = item.kind == SearchItemKind::Separator
                                     ? kSearchItemOverhead
                                     : item.text.size() + item.path.native().size() + kSearchItemOverhead;
        if (spent_ + cost > kSearchByteBudget) {
            result_.stats.byte_limit_hit = true;
            stopped_ = true;
            return;
        }
        spent_ += cost;
        if (item.kind == SearchItemKind::Match) ++result_.matches;
        result_.items.push_back(std::move(item));
        if (spent_ == kSearchByteBudget) {
            result_.stats.byte_limit_hit = true;
            stopped_ = true;
        }
    }

private:
    static std::string cut(SearchItemKind kind, std::string_view text) {
        std::string collected;
        if (kind != SearchItemKind::Separator) {
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            if (text.size() > kSearchLineCut) {
                collected = std::string(utf8::truncate_bytes(text, kSearchLineCut));
                collected += "\xE2\x80\xA6";
            } else {
                collected = std::string(text);
            }
        }
        return collected;
    }

    SearchResult& result_;
    std::size_t cap_;
    std::size_t spent_ = 0;
    bool stopped_ = false;
};

// One file's matches and their context, lines found lazily around each candidate.
class FileScan {
public:
    FileScan(const LineMatcher& matcher, std::string_view buf, const fs::path& path, std::size_t context,
             Collector& out)
        : re_(matcher.regex()),
          literal_(matcher.literal()),
          caseless_(matcher.caseless()),
          buf_(buf),
          path_(path),
          context_(context),
          out_(out) {}

    void run() { scan(0, /*last=*/true); }

    // Searches the lines from `from` on. A view that is not the file's last ends after a line
    // break, and an empty match at its very end belongs to the next view.
    void scan(std::size_t from, bool last) {
        const std::size_t end = buf_.size();
        std::size_t pos = from;
        re2::StringPiece whole(buf_.data(), buf_.size());
        std::size_t start = 0;
        std::size_t match_end = 0;
        while (pos < end) {
            if (!next_candidate(whole, pos, start, match_end)) break;
            if (!last && start >= end) break;
            const std::size_t line_start = line_start_of(start, pos);
            const std::size_t line_end = line_end_of(start);
            if (match_end <= line_end) {
                on_match(line_start, line_end);
                if (over()) break;
                if (line_end >= end) break;
                pos = line_end + 1;
                continue;
            }
            // The candidate runs past its line. Every line it spans is tested on its own, so the
            // next whole-buffer search starts beyond it instead of rescanning it from each line.
            if (!match_lines(whole, line_start, match_end, pos)) break;
        }
        flush_after(end);
    }

    // The answer is full: a later view only gives the after-context still owed (flush_view).
    bool over() const { return out_.stopped() || out_.capped(); }
    bool done() const { return out_.stopped() || (out_.capped() && after_left_ == 0); }
    void flush_view() { flush_after(buf_.size()); }

    // The bytes before `keep_from` are dropped and the rest moves to the front of `buf`, a view
    // that goes on beyond them.
    void drop_front(std::size_t keep_from) {
        if (counted_at_ < keep_from) line_number(keep_from);
        counted_at_ -= keep_from;
        last_end_ = last_end_ >= keep_from ? last_end_ - keep_from : 0;
    }
    void view(std::string_view buf) { buf_ = buf; }

private:
    // Tests each line from the one starting at `from` through the one holding `until` alone;
    // `pos` becomes the start of the line after them. False when the search of the file is over.
    bool match_lines(const re2::StringPiece& whole, std::size_t from, std::size_t until, std::size_t& pos) {
        const std::size_t end = buf_.size();
        for (std::size_t at = from;;) {
            const std::size_t line_end = line_end_of(at);
            if (re_.Match(whole, at, line_end, re2::RE2::UNANCHORED, nullptr, 0)) {
                on_match(at, line_end);
                if (out_.stopped() || out_.capped()) return false;
            }
            if (line_end >= end) return false;
            at = line_end + 1;
            if (at >= until) {
                pos = at;
                return true;
            }
        }
    }

    // The next place the pattern matches at or after `pos`, over the whole rest of the buffer.
    bool next_candidate(const re2::StringPiece& whole, std::size_t pos, std::size_t& start, std::size_t& match_end) {
        if (!literal_.empty()) {
            const void* hit = memmem(buf_.data() + pos, buf_.size() - pos, literal_.data(), literal_.size());
            if (!hit) return false;
            start = static_cast<std::size_t>(static_cast<const char*>(hit) - buf_.data());
            match_end = start + literal_.size();
            return true;
        }
        if (caseless_) return next_caseless(whole, pos, start, match_end);
        re2::StringPiece m;
        if (!re_.Match(whole, pos, buf_.size(), re2::RE2::UNANCHORED, &m, 1)) return false;
        start = static_cast<std::size_t>(m.data() - buf_.data());
        match_end = start + m.size();
        return true;
    }
    // A hit the scan could not confirm puts only its line to the expression; a line that fails
    // sends the scan on past it.
    bool next_caseless(const re2::StringPiece& whole, std::size_t pos, std::size_t& start, std::size_t& match_end) {
        for (std::size_t from = pos;;) {
            const auto hit = caseless_->find(buf_, from);
            if (!hit) return false;
            if (hit->confirmed) {
                start = hit->start;
                match_end = hit->end;
                return true;
            }
            const std::size_t line_start = line_start_of(hit->start, from);
            const std::size_t line_end = line_end_of(hit->start);
            re2::StringPiece m;
            if (re_.Match(whole, line_start, line_end, re2::RE2::UNANCHORED, &m, 1)) {
                start = static_cast<std::size_t>(m.data() - buf_.data());
                match_end = start + m.size();
                return true;
            }
            if (line_end >= buf_.size()) return false;
            from = line_end + 1;
        }
    }
    std::size_t line_start_of(std::size_t at, std::size_t floor) const {
        if (at == floor) return at;
        const void* hit = memrchr(buf_.data() + floor, '\n', at - floor);
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - buf_.data()) + 1 : floor;
    }
    std::size_t line_end_of(std::size_t at) const {
        const void* hit = std::memchr(buf_.data() + at, '\n', buf_.size() - at);
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - buf_.data()) : buf_.size();
    }
    std::uint64_t line_number(std::size_t line_start) {
        counted_line_ += count_newlines(buf_.data() + counted_at_, buf_.data() + line_start);
        counted_at_ = line_start;
        return counted_line_;
    }
    void emit(SearchItemKind kind, std::uint64_t number, std::size_t start, std::size_t end) {
        if (context_ > 0 && emitted_any_ && number > last_line_ + 1) out_.add(SearchItemKind::Separator, 0, path_, {});
        out_.add(kind, number, path_, buf_.substr(start, end - start));
        emitted_any_ = true;
        last_line_ = number;
        last_end_ = end;
    }
    // After-context of the last match, up to (not including) the line starting at `limit`.
    void flush_after(std::size_t limit) {
        while (after_left_ > 0 && !out_.stopped()) {
            const std::size_t start = last_end_ + 1;
            if (last_end_ >= buf_.size() || start >= limit) break;
            emit(SearchItemKind::Context, last_line_ + 1, start, line_end_of(start));
            --after_left_;
        }
    }
    void on_match(std::size_t line_start, std::size_t line_end) {
        flush_after(line_start);
        const std::uint64_t number = line_number(line_start);
        // Before-context: up to `context_` lines, not reaching back into what was emitted.
        std::vector<std::pair<std::size_t, std::size_t>> before;
        std::size_t cursor = line_start;
        std::uint64_t first = number;
        while (before.size() < context_ && cursor > 0 && (!emitted_any_ || first > last_line_ + 1)) {
            const std::size_t prev_end = cursor - 1;
            const std::size_t prev_start = line_start_of(prev_end, 0);
            before.emplace_back(prev_start, prev_end);
            cursor = prev_start;
            --first;
        }
        for (auto it = before.rbegin(); it != before.rend(); ++it, ++first)
            emit(SearchItemKind::Context, first, it->first, it->second);
        emit(SearchItemKind::Match, number, line_start, line_end);
        after_left_ = context_;
    }

    const re2::RE2& re_;
    const std::string& literal_;
    const std::optional<CaselessLiteral>& caseless_;
    std::string_view buf_;
    const fs::path& path_;
    std::size_t context_;
    Collector& out_;
    std::size_t counted_at_ = 0;
    std::uint64_t counted_line_ = 1;
    bool emitted_any_ = false;
    std::uint64_t last_line_ = 0;
    std::size_t last_end_ = 0;
    std::size_t after_left_ = 0;
};

// Searches a big file one stretch of whole lines at a time, each view starting with the `context`
// lines before the stretch (for its before-context). The file has no byte-order mark; a NUL ends
// it. False when it cannot be read, or the search was cancelled before its end.
bool scan_file_blocks(SearchFile& file, SearchReadBuffer& buffer, FileScan& scan, std::size_t context,
                      const async::CancelToken& cancel) {
    std::size_t room = kSearchBlockRoom;
    buffer.reserve(room, 0);
    char* data = buffer.data();
    std::size_t used = 0;   // bytes in the buffer
    std::size_t from = 0;   // where the lines not scanned yet start
    std::size_t total = 0;  // bytes read from the file
    bool last = false;
    for (;;) {
        if (cancel.is_cancelled()) return false;
        while (!last && used < room) {
            const std::size_t asked = std::min(room - used, kSearchReadBlock);
            const ssize_t n = file.read(data + used, asked);
            if (n < 0) return false;
            if (n == 0) {
                last = true;
                break;
            }
            const std::size_t before = used;
            used += static_cast<std::size_t>(n);
            total += static_cast<std::size_t>(n);
            if (const std::size_t nul = first_nul(data, before, used); nul != std::string_view::npos) {
                used = nul;
                last = true;
            } else if (static_cast<std::size_t>(n) < asked && total >= file.size()) {
                last = true;
            }
        }
        std::size_t cut = used;
        if (!last) {
            const void* newline = memrchr(data + from, '\n', used - from);
            if (!newline) {
                // A line longer than the buffer: it grows until the line is in.
                room *= 2;
                buffer.reserve(room, used);
                data = buffer.data();
                continue;
            }
            cut = static_cast<std::size_t>(static_cast<const char*>(newline) - data) + 1;
        }
        scan.view(std::string_view(data, cut));
        if (scan.over()) scan.flush_view();
        else scan.scan(from, last);
        if (last || scan.done()) return true;
        std::size_t keep = cut;
        for (std::size_t lines = 0; lines < context && keep > 0; ++lines) {
            const void* newline = keep >= 2 ? memrchr(data, '\n', keep - 1) : nullptr;
            keep = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) + 1 : 0;
        }
        scan.drop_front(keep);
        std::memmove(data, data + keep, used - keep);
        used -= keep;
        from = cut - keep;
    }
}

// The searchable text: UTF-16 decoded (into `decoded`) by its byte-order mark, cut at the first
// NUL (at `nul` in raw bytes that were not decoded).
std::string_view searchable(std::string_view raw, std::size_t nul, std::string& decoded) {
    if (raw.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(raw[0]);
        const auto b1 = static_cast<unsigned char>(raw[1]);
        const char* encoding = b0 == 0xFF && b1 == 0xFE ? "UTF-16LE" : b0 == 0xFE && b1 == 0xFF ? "UTF-16BE" : nullptr;
        if (encoding) {
            decoded = text::decode_from(raw.substr(2), encoding).text;
            std::string_view view = decoded;
            if (const void* at = std::memchr(view.data(), '\0', view.size()))
                view = view.substr(0, static_cast<std::size_t>(static_cast<const char*>(at) - view.data()));
            return view;
        }
    }
    return nul == std::string_view::npos ? raw : raw.substr(0, nul);
}

// A pattern that only matches its own bytes: no metacharacter, no line break.
bool is_plain_literal(std::string_view pattern) {
    return !pattern.empty() && pattern.find_first_of("\\^$.|?*+()[]{}\n") == std::string_view::npos;
}

}  // namespace

LineMatcher::LineMatcher(std::unique_ptr<re2::RE2> re, std::string literal, std::optional<CaselessLiteral> caseless,
                         bool line_local)
    : re_(std::move(re)), literal_(std::move(literal)), caseless_(std::move(caseless)), line_local_(line_local) {}
LineMatcher::~LineMatcher() = default;

WorldResult<std::shared_ptr<const LineMatcher>> LineMatcher::compile(const std::string& pattern,
                                                                     bool case_insensitive) {
    auto invalid = [&](std::string why) {
        return WorldError{WorldErrorKind::Io, "invalid pattern '" + pattern + "': " + why};
    };
    if (nesting_depth(pattern) > kPatternNestLimit)
        return invalid("nesting depth exceeds the limit of " + std::to_string(kPatternNestLimit));
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!case_insensitive);
    options.set_never_capture(true);
    // The compiled program's and the lazy automaton's budgets together.
    options.set_max_mem((int64_t{100} + 1000) << 20);
    auto re = std::make_unique<re2::RE2>(std::string(kMultiLine) + pattern, options);
    if (!re->ok()) {
        std::string why = re->error();
        if (const std::size_t at = why.find(": " + std::string(kMultiLine)); at != std::string::npos)
            why.erase(at + 2, kMultiLine.size());
        return invalid(std::move(why));
    }
    const bool plain = is_plain_literal(pattern);
    std::string literal = !case_insensitive && plain ? pattern : std::string();
    std::optional<CaselessLiteral> caseless = case_insensitive && plain ? CaselessLiteral::make(pattern) : std::nullopt;
    // Text anchors (\A, \z) and flag groups that could turn off line mode see the ends of a view as
    // the ends of the file; without them a line matches the same in any view that holds it.
    const bool line_local = plain || (pattern.find("\\A") == std::string::npos &&
                                      pattern.find("\\z") == std::string::npos &&
                                      pattern.find("(?") == std::string::npos);
    return std::shared_ptr<const LineMatcher>(
        new LineMatcher(std::move(re), std::move(literal), std::move(caseless), line_local));
}

namespace {

// Files walked ahead of the one whose items are charged next: the walk runs on while the files
// before it are searched. Each file searched holds its items (at most the byte budget) until it is
// charged, so this also bounds a search's memory; 128 or 512 kept the walk waiting on idle cores
// (kernel sources: 1.3 to 2.7 times ripgrep's time against 1.1 at 2048).
constexpr std::size_t kSearchWindow = 2048;

struct WalkedFile {
    std::string text;  // as the walk found it; the search thread makes `path` of it
    fs::path path;
    ScanStats at;  // the walk's counters once this file was counted
    bool linked = false;
};

struct FileOutcome {
    bool filtered = false;  // the caller's filter skipped it: neither opened nor counted
    bool readable = false;
    SearchResult found;
};

unsigned search_helpers() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? std::min(cores, 8u) - 1 : 0;
}

}  // namespace

// The walk runs on the calling thread and hands files to the search threads as it finds them;
// each file is searched into a list of its own, and the lists are charged in walk order, so the
// answer, caps and counters are the ones a single thread would give.
SearchResult run_content_search(BoundedWalk walk, const LineMatcher& matcher, const SearchRequest& request,
                                const std::function<fs::path(const fs::path&)>& resolve) {
    SearchResult result;
    Collector collector(result, request.match_cap);
    std::uint64_t unreadable = 0;
    std::optional<ScanStats> stopped_at;
    std::atomic<std::size_t> charged_matches{0};
    const unsigned helpers = search_helpers();
    struct Buffers {
        SearchReadBuffer read;
        std::string decoded;
    };
    std::vector<Buffers> buffers(helpers + 1);
    // One compiled expression per thread: threads sharing one contend for its automaton's lock.
    std::vector<std::shared_ptr<const LineMatcher>> own_matchers;
    for (unsigned w = 0; w < helpers; ++w) {
        auto copy = LineMatcher::compile(request.pattern, request.case_insensitive);
        own_matchers.push_back(copy ? std::move(*copy) : nullptr);
    }
    auto matcher_of = [&](std::size_t worker) -> const LineMatcher& {
        return worker == 0 || !own_matchers[worker - 1] ? matcher : *own_matchers[worker - 1];
    };
    auto scan_into = [&](const fs::path& path, Buffers& own, Collector& out, const LineMatcher& with) {
        SearchFile file(path);
        bool read = file.ok();
        if (read && file.size() > kSearchBlockFile && with.line_local() && !file.starts_with_utf16_mark()) {
            FileScan scan(with, {}, path, request.context, out);
            read = scan_file_blocks(file, own.read, scan, request.context, request.cancel);
        } else if (read) {
            std::size_t used = 0;
            std::size_t nul = 0;
            read = read_search_file(file, own.read, used, nul, request.cancel);
            if (read) {
                FileScan scan(with, searchable(std::string_view(own.read.data(), used), nul, own.decoded), path,
                              request.context, out);
                scan.run();
            }
        }
        own.read.shrink_past(kSearchKeptBuffer);
        return read;
    };
    // The resolved form of a file that no link led to is the resolved base and the rest of its
    // path, so only linked files are resolved one by one.
    const fs::path base_resolved = resolve ? resolve(walk.base) : walk.base;
    const std::string& base_text = walk.base.native();
    auto skip_resolved = [&](const WalkedFile& file) {
        if (!resolve) return false;
        if (file.linked) return request.skip_file(resolve(file.path));
        if (base_resolved.native() == base_text) return false;
        const std::string& text = file.path.native();
        if (text.size() <= base_text.size() || text.compare(0, base_text.size(), base_text) != 0)
            return request.skip_file(resolve(file.path));
        std::string joined = base_resolved.native();
        std::string_view rest = std::string_view(text).substr(base_text.size());
        if (rest.front() != '/' && (joined.empty() || joined.back() != '/')) joined += '/';
        if (rest.front() == '/' && !joined.empty() && joined.back() == '/') rest.remove_prefix(1);
        joined += rest;
        return request.skip_file(fs::path(std::move(joined)));
    };
    auto search_file = [&](WalkedFile& file, FileOutcome& outcome, std::size_t worker) {
        file.path = fs::path(std::move(file.text));
        // A cancelled search is thrown away: the files still waiting are not read.
        if (request.cancel.is_cancelled()) {
            outcome.filtered = true;
            return;
        }
        if (request.skip_file && (request.skip_file(file.path) || skip_resolved(file))) {
            outcome.filtered = true;
            return;
        }
        // Matches beyond what the answer still has room for are never charged, so none are gathered.
        const std::size_t charged = charged_matches.load(std::memory_order_relaxed);
        const std::size_t room = request.match_cap - std::min(request.match_cap, charged);
        Collector own(outcome.found, room);
        outcome.readable = scan_into(file.path, buffers[worker], own, matcher_of(worker));
    };
    // Runs on whichever thread finished the oldest file, one at a time; false once the answer is full.
    auto charge = [&](WalkedFile& file, FileOutcome& outcome) {
        if (outcome.filtered) return true;
        if (!outcome.readable) {
            ++unreadable;
            return true;
        }
        ++result.files_searched;
        const std::size_t left = request.match_cap - std::min<std::size_t>(request.match_cap, result.matches);
        if (outcome.found.matches <= left) {
            for (SearchItem& item : outcome.found.items) collector.push(std::move(item));
            if (outcome.found.stats.byte_limit_hit) collector.exhaust_budget();
        } else {
            // Gathered while fewer matches were charged than now: searched again with the room
            // left, and charged like any other file only once it was read to its end again.
            Buffers own;
            SearchResult again;
            Collector room_left(again, left);
            if (scan_into(file.path, own, room_left, matcher)) {
                for (SearchItem& item : again.items) collector.push(std::move(item));
                if (again.stats.byte_limit_hit) collector.exhaust_budget();
            }
        }
        charged_matches.store(result.matches, std::memory_order_relaxed);
        if (collector.capped() || collector.stopped()) {
            stopped_at = file.at;
            return false;
        }
        return true;
    };
    detail::OrderedPipeline<WalkedFile, FileOutcome> pipeline(kSearchWindow, search_file, charge);
    std::vector<std::thread> threads;
    struct Joiner {
        detail::OrderedPipeline<WalkedFile, FileOutcome>& pipeline;
        std::vector<std::thread>& threads;
        ~Joiner() {
            pipeline.stop();
            for (std::thread& t : threads)
                if (t.joinable()) t.join();
        }
    } joiner{pipeline, threads};
    for (unsigned w = 0; w < helpers; ++w) threads.emplace_back([&pipeline, w] { pipeline.serve(w + 1); });
    auto on_file = [&](std::string_view path, const ScanStats& at, bool linked) {
        pipeline.push(WalkedFile{std::string(path), {}, at, linked});
    };
    walk.keep_going = [&] { return request.match_cap > 0 && !pipeline.stopped(); };
    ScanStats stats = run_bounded_walk(walk, on_file);
    pipeline.close();
    pipeline.serve(0);
    for (std::thread& t : threads) t.join();
    if (auto failure = pipeline.failure()) std::rethrow_exception(failure);
    if (stopped_at) {
        // The walk went on past the file that filled the answer; count it as a single thread would have stopped.
        stats.visited = stopped_at->visited;
        stats.skipped = stopped_at->skipped;
        stats.entry_limit_hit = false;
        stats.timed_out = false;
    }
    stats.skipped += unreadable;
    stats.byte_limit_hit = result.stats.byte_limit_hit;
    stats.match_limit_hit = request.match_cap > 0 ? result.matches >= request.match_cap : true;
    result.stats = stats;
    return result;
}

}  // namespace quorvel::capabilities::world
