// A forgiving scan of configuration text for the spans of credentials.
#include "config/secret_mask.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace quorvel::config {
namespace detail {

// A lexical walk over TOML text that marks secret values. It follows the grammar only as far as
// it needs to (headers, keys, strings, arrays, inline tables) and steps over anything it does not
// understand to the end of the line, so a file with a syntax error is still masked.
class SecretScan {
public:
    explicit SecretScan(std::string_view text) : t_(text) {}

    std::vector<toml::Span> run() {
        while (at_ < t_.size()) statement();
        url_userinfo();
        return std::move(spans_);
    }

private:
    std::string_view t_;
    std::size_t at_ = 0;
    bool table_secret_ = false;
    std::vector<std::string> table_path_;
    std::vector<toml::Span> spans_;

    bool done() const { return at_ >= t_.size(); }
    char peek() const { return done() ? '\0' : t_[at_]; }
    void mark(std::size_t begin, std::size_t end) {
        if (end > begin) spans_.push_back({begin, end});
    }

    void skip_blanks() {
        while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\r')) ++at_;
    }
    // Blanks, line breaks and comments, as inside arrays.
    void skip_space() {
        for (;;) {
            skip_blanks();
            if (peek() == '\n') {
                ++at_;
            } else if (peek() == '#') {
                skip_line();
            } else {
                return;
            }
        }
    }
    void skip_line() {
        std::size_t nl = t_.find('\n', at_);
        at_ = nl == std::string_view::npos ? t_.size() : nl + 1;
    }

    void statement() {
        skip_space();
        if (done()) return;
        if (peek() == '[') {
            header();
            return;
        }
        bool secret = table_secret_;
        std::vector<std::string> path = table_path_;
        if (!key_path(secret, &path) || peek() != '=') {
            skip_line();
            return;
        }
        ++at_;
        skip_blanks();
        secret = secret || positional_record(path);
        // A value pushed onto the next line is an error whose message may show that line.
        if (secret && peek() == '\n') skip_space();
        const std::size_t first_line_end = std::min(t_.find('\n', at_), t_.size());
        value(secret, path);
        // A value left open stops at the next line it cannot read: that line starts a statement.
        if (at_ > first_line_end && at_line_start()) return;
        mask_rest_if_broken(secret, "#");
        skip_line();
    }

    bool at_line_start() const {
        std::size_t i = at_;
        while (i > 0 && (t_[i - 1] == ' ' || t_[i - 1] == '\t')) --i;
        return i == 0 || t_[i - 1] == '\n';
    }

    // Text glued to a credential where only a separator may stand (after a stray quote inside
    // the value, say) is most likely more of it: everything to the end of the line is masked.
    void mask_rest_if_broken(bool secret, std::string_view allowed) {
        const std::size_t begin = at_;
        skip_blanks();
        if (!secret || at_ != begin || done() || peek() == '\n' || peek() == '\r' ||
            allowed.find(peek()) != std::string_view::npos)
            return;
        at_ = std::min(t_.find('\n', at_), t_.size());
        mark(begin, at_);
    }

    // A provider, account, model or web-search record written as an array gives its fields by
    // position, so its credentials cannot be told by their keys: all of it is masked.
    bool positional_record(const std::vector<std::string>& path) const {
        if (peek() != '[') return false;
        if (path.size() == 1) return path[0] == "web_search";
        return path.size() == 2 && (path[0] == "providers" || path[0] == "provider_accounts" || path[0] == "models");
    }

    void header() {
        while (peek() == '[') ++at_;
        bool secret = false;
        table_path_.clear();
        key_path(secret, &table_path_);
        table_secret_ = secret;
        skip_line();
    }

    // Reads a dotted key (appending its parts to `path`); `secret` becomes true when one of its
    // parts names a credential.
    bool key_path(bool& secret, std::vector<std::string>* path) {
        bool any = false;
        for (;;) {
            skip_blanks();
            std::string part;
            if (peek() == '"' || peek() == '\'') {
                std::size_t begin = at_;
                string_literal();
                if (at_ - begin >= 2) part = key_text(t_.substr(begin + 1, at_ - begin - 2), t_[begin] == '"');
            } else {
                std::size_t begin = at_;
                while (!done() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_' || peek() == '-'))
                    ++at_;
                if (at_ == begin) return any;
                part = std::string(t_.substr(begin, at_ - begin));
            }
            any = true;
            if (secret_key(part)) secret = true;
            // Only the first parts tell a record given by position; a path of thousands of parts
            // must not be copied for every statement under it.
            if (path && path->size() < 3) path->push_back(std::move(part));
            skip_blanks();
            if (peek() != '.') return true;
            ++at_;
        }
    }

    // A quoted key's name, with the escapes of a basic string decoded as far as an ASCII name
    // needs ("api\u005Fkey" names the key too).
    static std::string key_text(std::string_view raw, bool basic) {
        if (!basic) return std::string(raw);
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\\' || i + 1 >= raw.size()) {
                out += raw[i];
                continue;
            }
            const char kind = raw[++i];
            const std::size_t digits = kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
            if (digits == 0 || i + digits >= raw.size()) {
                out += kind;
                continue;
            }
            unsigned long code = 0;
            try {
                code = std::stoul(std::string(raw.substr(i + 1, digits)), nullptr, 16);
            } catch (...) {
                code = 0xFFFD;
            }
            out += code < 0x80 ? static_cast<char>(code) : '?';
            i += digits;
        }
        return out;
    }

    // Steps over a string of any of the four forms and returns the span of its content.
    toml::Span string_literal() {
        const char quote = peek();
        const bool multi = t_.substr(at_, 3) == std::string(3, quote);
        at_ += multi ? 3 : 1;
        const std::size_t begin = at_;
        while (!done()) {
            char c = peek();
            if (c == '\\' && quote == '"') {
                at_ += 2;
                continue;
            }
            if (c == '\n' && !multi) break;  // unclosed: it ends with its line
            if (c == quote && (!multi || t_.substr(at_, 3) == std::string(3, quote))) {
                // A closing run of more than three quotes keeps the extra ones as content.
                std::size_t end = at_;
                if (multi) {
                    while (t_.substr(end + 3, 1) == std::string(1, quote)) ++end;
                }
                at_ = end + (multi ? 3 : 1);
                return {begin, end};
            }
            ++at_;
        }
        at_ = std::min(at_, t_.size());
        return {begin, at_};
    }

    // Deeper than any file that reads (the reader stops far sooner), and shallow enough for the
    // stack: what lies deeper is masked to the end of its line when it may be a credential.
    static constexpr int kMaxDepth = 256;

    void value(bool secret, const std::vector<std::string>& path, int depth = 0) {
        char c = peek();
        if (depth > kMaxDepth) {
            const std::size_t begin = at_;
            at_ = std::min(t_.find('\n', at_), t_.size());
            if (secret) mark(begin, at_);
            return;
        }
        if (c == '"' || c == '\'') {
            toml::Span s = string_literal();
            if (secret) mark(s.begin, s.end);
        } else if (c == '[') {
            ++at_;
            for (;;) {
                skip_space();
                if (done()) return;
                if (peek() == ']') {
                    ++at_;
                    return;
                }
                if (peek() == ',') {
                    ++at_;
                    continue;
                }
                std::size_t before = at_;
                value(secret, {}, depth + 1);
                if (at_ == before) return;
                mask_rest_if_broken(secret, ",]#");
            }
        } else if (c == '{') {
            ++at_;
            // Inline tables may run over several lines.
            for (;;) {
                skip_space();
                if (done()) return;
                if (peek() == '}') {
                    ++at_;
                    return;
                }
                if (peek() == ',') {
                    ++at_;
                    continue;
                }
                bool inner = secret;
                std::vector<std::string> inner_path = path;
                if (!key_path(inner, &inner_path) || peek() != '=') return;
                ++at_;
                skip_blanks();
                std::size_t before = at_;
                inner = inner || positional_record(inner_path);
                value(inner, inner_path, depth + 1);
                if (at_ == before) return;
                mask_rest_if_broken(inner, ",}");
            }
        } else {
            // A bare scalar: a number, a boolean, a date-time, or something broken.
            std::size_t begin = at_;
            while (!done() && peek() != ',' && peek() != ']' && peek() != '}' && peek() != '\n' && peek() != '#' &&
                   peek() != '\r')
                ++at_;
            // A credential is never a bare word, so one here is broken: what follows on its line
            // (after a '#' or ',' that belongs to it, say) is masked with it.
            if (secret) at_ = std::min(t_.find('\n', begin), t_.size());
            std::size_t end = at_;
            while (end > begin && (t_[end - 1] == ' ' || t_[end - 1] == '\t' || t_[end - 1] == '\r')) --end;
            if (secret) mark(begin, end);
        }
    }

    // `user:password@` after every "://", wherever it stands (strings, comments, broken lines).
    // A password may hold '/', '?' or '#' written as they are, so everything up to the last '@'
    // before the URL's end is masked (a path holding '@' is masked with it).
    void url_userinfo() {
        // Each scan stops at the next "://", so a line full of them stays linear.
        for (std::size_t at = t_.find("://"); at != std::string_view::npos;) {
            const std::size_t begin = at + 3;
            const std::size_t next = t_.find("://", begin);
            at = next;
            const std::size_t limit = std::min(next, t_.size());
            std::size_t end = begin;
            while (end < limit && std::string_view("\"' \t\r\n,]}").find(t_[end]) == std::string_view::npos)
                ++end;
            const std::size_t last_at = t_.substr(begin, end - begin).rfind('@');
            if (last_at != std::string_view::npos) mark(begin, begin + last_at);
        }
    }
};

}  // namespace detail

bool secret_key(std::string_view key) { return key == "api_key" || key == "headers"; }

std::vector<toml::Span> secret_spans(std::string_view text) { return detail::SecretScan(text).run(); }

std::string mask_secrets(std::string_view text) {
    std::string out(text);
    for (const toml::Span& span : secret_spans(text)) {
        for (std::size_t i = span.begin; i < span.end && i < out.size(); ++i) {
            if (out[i] != '\n' && out[i] != '\r') out[i] = '*';
        }
    }
    return out;
}

}  // namespace quorvel::config
