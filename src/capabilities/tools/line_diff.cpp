// Myers's middle-snake bisection over interned lines, with a deadline checked per edit distance.
#include "capabilities/tools/line_diff.hpp"

#include <algorithm>
#include <unordered_map>

namespace quorvel::capabilities::tools {

// Turns two texts into an edit script and renders that as unified hunks. unified_hunks cuts both
// texts into lines, diff_lines replaces each line by an integer id, and Differ works on the ids.
// Differ peels off equal ends, looks for a point where a forward and a backward search meet, and
// recurses on both halves, appending to one shared output in ascending line order. The views
// returned here point into the caller's text, which must outlive them; empty text gives no lines,
// and a last line without a newline is kept as it is.
std::vector<std::string_view> lines_with_endings(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

namespace {

using Clock = std::chrono::steady_clock;

// Holds references to the id vectors and the output, so all three must outlive it. The output is
// append-only, and the recursion has to visit ranges from left to right.
class Differ {
public:
    Differ(const std::vector<int>& a, const std::vector<int>& b, Clock::time_point deadline, std::vector<DiffLine>& out)
        : a_(a), b_(b), deadline_(deadline), out_(out) {}

    // Emits the common prefix at once but only counts the common suffix, because the suffix
    // entries must follow whatever middle() appends.
    void run(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
        while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) out_.push_back({DiffOp::Equal, a0++, b0++});
        std::size_t tail = 0;
        while (a1 - tail > a0 && b1 - tail > b0 && a_[a1 - tail - 1] == b_[b1 - tail - 1]) ++tail;
        middle(a0, a1 - tail, b0, b1 - tail);
        for (std::size_t i = 0; i < tail; ++i) out_.push_back({DiffOp::Equal, a1 - tail + i, b1 - tail + i});
    }

private:
    // Reports the whole range as deletions followed by insertions. It is a correct diff even when
    // the two sides share lines, which makes it the fallback for a passed deadline.
    void replace(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
        for (std::size_t i = a0; i < a1; ++i) out_.push_back({DiffOp::Delete, i, b0});
        for (std::size_t j = b0; j < b1; ++j) out_.push_back({DiffOp::Insert, a1, j});
    }

    void middle(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
        // With one side empty there is nothing to match. Past the deadline the recursion still
        // unwinds through here, so the output stays complete but coarser.
        if (a0 == a1 || b0 == b1 || Clock::now() > deadline_) return replace(a0, a1, b0, b1);
        const long n = static_cast<long>(a1 - a0);
        const long m = static_cast<long>(b1 - b0);
        // Each side needs to cover about half of the edits. For n=3 and m=2 this gives max_d 3,
        // offset 3 and length 8, so diagonals -2 to 2 and their neighbours map to indexes 1 to 6.
        const long max_d = (n + m + 1) / 2;
        const long offset = max_d;
        const long length = 2 * max_d + 2;
        // Each slot holds the furthest x reached on its diagonal, and -1 means the diagonal has
        // not been reached.
        std::vector<long> v1(static_cast<std::size_t>(length), -1);
        std::vector<long> v2(static_cast<std::size_t>(length), -1);
        // Seeds the round d=0, where k equals -d and x is therefore read from slot offset+1.
        v1[static_cast<std::size_t>(offset + 1)] = 0;
        v2[static_cast<std::size_t>(offset + 1)] = 0;
        const long delta = n - m;
        // With an odd difference in length the two searches can first meet during a forward step,
        // otherwise during a backward one, so just one of the loops tests for overlap.
        const bool front = delta % 2 != 0;
        long k1start = 0, k1end = 0, k2start = 0, k2end = 0;
        auto A = [&](long i) { return a_[a0 + static_cast<std::size_t>(i)]; };
        auto B = [&](long j) { return b_[b0 + static_cast<std::size_t>(j)]; };
        for (long d = 0; d < max_d; ++d) {
            if (Clock::now() > deadline_) break;
            for (long k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
                const long k1o = offset + k1;
                // Takes the neighbouring diagonal that got further: from k+1 x stays and y grows
                // (an insertion), from k-1 x grows by one (a deletion).
                long x1 = (k1 == -d || (k1 != d && v1[k1o - 1] < v1[k1o + 1])) ? v1[k1o + 1] : v1[k1o - 1] + 1;
                long y1 = x1 - k1;
                while (x1 < n && y1 < m && A(x1) == B(y1)) ++x1, ++y1;
                v1[k1o] = x1;
                // The path left the grid, so later rounds skip the outer diagonals on that side.
                if (x1 > n) {
                    k1end += 2;
                } else if (y1 > m) {
                    k1start += 2;
                } else if (front) {
                    // Forward diagonal k1 is backward diagonal delta - k1. The backward x counts
                    // from the end, so the paths overlap once x1 reaches n minus it.
                    const long k2o = offset + delta - k1;
                    if (k2o >= 0 && k2o < length && v2[k2o] != -1 && x1 >= n - v2[k2o])
                        return split(a0, a1, b0, b1, x1, y1);
                }
            }
            for (long k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
                const long k2o = offset + k2;
                long x2 = (k2 == -d || (k2 != d && v2[k2o - 1] < v2[k2o + 1])) ? v2[k2o + 1] : v2[k2o - 1] + 1;
                // The same search from the far end: x2 and y2 count lines already consumed from
                // the back.
                long y2 = x2 - k2;
                while (x2 < n && y2 < m && A(n - x2 - 1) == B(m - y2 - 1)) ++x2, ++y2;
                v2[k2o] = x2;
                if (x2 > n) {
                    k2end += 2;
                } else if (y2 > m) {
                    k2start += 2;
                } else if (!front) {
                    const long k1o = offset + delta - k2;
                    if (k1o >= 0 && k1o < length && v1[k1o] != -1) {
                        const long x1 = v1[k1o];
                        // Recovers y from the slot number, as k1o - offset is the forward
                        // diagonal. The split point is given in forward coordinates.
                        const long y1 = offset + x1 - k1o;
                        if (x1 >= n - x2) return split(a0, a1, b0, b1, x1, y1);
                    }
                }
            }
        }
        replace(a0, a1, b0, b1);
    }

    // The left half must run first to keep the output in order.
    void split(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1, long x, long y) {
        run(a0, a0 + static_cast<std::size_t>(x), b0, b0 + static_cast<std::size_t>(y));
        run(a0 + static_cast<std::size_t>(x), a1, b0 + static_cast<std::size_t>(y), b1);
    }

    const std::vector<int>& a_;
    const std::vector<int>& b_;
    Clock::time_point deadline_;
    std::vector<DiffLine>& out_;
};

// A count of one is left out: start 4 and count 1 give "4", while count 3 gives "4,3".
std::string range_text(std::size_t start, std::size_t count) {
    if (count == 1) return std::to_string(start);
    return std::to_string(start) + "," + std::to_string(count);
}

}  // namespace

std::vector<DiffLine> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                                 Clock::time_point deadline) {
    std::unordered_map<std::string_view, int> ids;
    // Both sides share one table, so two ids are equal exactly when the lines are, endings
    // included. A line seen before keeps its first id.
    auto intern = [&](const std::vector<std::string_view>& lines) {
        std::vector<int> out;
        out.reserve(lines.size());
        for (std::string_view line : lines) out.push_back(ids.emplace(line, static_cast<int>(ids.size())).first->second);
        return out;
    };
    const std::vector<int> ia = intern(a);
    const std::vector<int> ib = intern(b);
    std::vector<DiffLine> out;
    out.reserve(a.size() + b.size());
    Differ(ia, ib, deadline, out).run(0, ia.size(), 0, ib.size());
    return out;
}

std::string unified_hunks(std::string_view before, std::string_view after, std::size_t context,
                          std::chrono::milliseconds budget) {
    const auto a = lines_with_endings(before);
    const auto b = lines_with_endings(after);
    const std::vector<DiffLine> ops = diff_lines(a, b, Clock::now() + budget);
    std::string out;
    std::size_t i = 0;
    while (i < ops.size()) {
        while (i < ops.size() && ops[i].op == DiffOp::Equal) ++i;
        if (i == ops.size()) break;
        const std::size_t first_change = i;
        std::size_t last_change = i;
        for (std::size_t j = i; j < ops.size(); ++j) {
            if (ops[j].op == DiffOp::Equal) continue;
            // Up to 2 * context equal lines between changes keep them in one hunk. With context 3,
            // changes at 10 and 17 merge, while 10 and 18 split into hunks ending before 14 and
            // starting at 15.
            if (j - last_change > 2 * context + 1 && j != first_change) break;
            last_change = j;
        }
        const std::size_t start = first_change >= context ? first_change - context : 0;
        const std::size_t end = std::min(ops.size(), last_change + 1 + context);
        std::size_t a_count = 0, b_count = 0;
        for (std::size_t j = start; j < end; ++j) {
            if (ops[j].op != DiffOp::Insert) ++a_count;
            if (ops[j].op != DiffOp::Delete) ++b_count;
        }
        // Line numbers before the hunk on each side.
        std::size_t a_before = 0, b_before = 0;
        for (std::size_t j = 0; j < start; ++j) {
            if (ops[j].op != DiffOp::Insert) ++a_before;
            if (ops[j].op != DiffOp::Delete) ++b_before;
        }
        // A side without lines names the line before the hunk, so adding two lines to an empty
        // text gives "@@ -0,0 +1,2 @@".
        out += "@@ -" + range_text(a_count ? a_before + 1 : a_before, a_count) + " +" +
               range_text(b_count ? b_before + 1 : b_before, b_count) + " @@\n";
        for (std::size_t j = start; j < end; ++j) {
            const DiffLine& d = ops[j];
            const std::string_view line = d.op == DiffOp::Insert ? b[d.b] : a[d.a];
            out += d.op == DiffOp::Equal ? ' ' : d.op == DiffOp::Delete ? '-' : '+';
            out += line;
            // Supplies the missing newline as well, so the next entry starts on its own line.
            if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
        }
        i = end;
    }
    return out;
}

}  // namespace quorvel::capabilities::tools
