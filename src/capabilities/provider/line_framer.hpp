// Splits a response body into lines: LF or CRLF, lossy UTF-8, one linear scan, a cap per line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace quorvel::capabilities::provider {

class LineFramer {
public:
    // No line of a model stream comes near this; a longer one is a broken or hostile peer.
    static constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

    explicit LineFramer(std::size_t max_line_bytes = kMaxLineBytes) : max_line_(max_line_bytes) {}

    // Takes the next bytes of the body and calls `on_line(std::string_view)` with every complete
    // line (line break and one trailing CR removed, invalid UTF-8 replaced) while it returns
    // true. False when a line grows past the cap: the bytes held are dropped.
    template <typename OnLine>
    bool feed(std::string_view bytes, OnLine&& on_line) {
        std::size_t start = 0;
        while (start < bytes.size()) {
            const std::size_t nl = bytes.find('\n', start);
            if (nl == std::string_view::npos) break;
            bool go_on = true;
            if (held_.size() + (nl - start) > max_line_) return overflow();
            if (held_.empty()) {
                go_on = emit(bytes.substr(start, nl - start), on_line);
            } else {
                held_.append(bytes.substr(start, nl - start));
                go_on = emit(held_, on_line);
                held_.clear();
            }
            start = nl + 1;
            if (!go_on) return true;
        }
        if (held_.size() + (bytes.size() - start) > max_line_) return overflow();
        held_.append(bytes.substr(start));
        return true;
    }

    // The bytes after the last line break, as a line; nothing when there are none.
    std::optional<std::string> take_rest() {
        if (held_.empty()) return std::nullopt;
        std::string_view line = held_;
        if (line.back() == '\r') line.remove_suffix(1);
        std::string out = utf8::decode_lossy(line);
        held_.clear();
        return out;
    }

    std::size_t held_bytes() const { return held_.size(); }

private:
    template <typename OnLine>
    static bool emit(std::string_view line, OnLine& on_line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (utf8::is_valid(line)) return on_line(line);
        const std::string clean = utf8::decode_lossy(line);
        return on_line(std::string_view(clean));
    }

    bool overflow() {
        held_.clear();
        held_.shrink_to_fit();
        return false;
    }

    std::string held_;
    std::size_t max_line_;
};

}  // namespace quorvel::capabilities::provider
