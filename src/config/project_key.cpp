// The per-project storage key.
#include "config/project_key.hpp"

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "config/unicode_case.hpp"

namespace quorvel::config {
namespace {

// Builds a byte stream from a path text and hashes it into the key. `project_key` decodes the
// path, turns backslashes into slashes, drops one trailing slash and lower-cases, in that order,
// then hands the text to `project_key_stream`. That writes an optional tagged prefix (share or
// drive), the bare components and a closing counter, and the SipHash of it all becomes the hex
// name. Stored keys depend on each byte of this stream, so changing a tag, a width or the order
// gives existing projects new keys.
void append_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void append_name(std::string& out, std::string_view name) {
    append_u64(out, name.size());
    out.append(name);
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The next component of `text` (up to a separator) and the rest after that separator.
std::pair<std::string_view, std::string_view> next_component(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && !is_sep(text[i])) ++i;
    if (i == text.size()) return {text, {}};
    return {text.substr(0, i), text.substr(i + 1)};
}

}  // namespace

std::uint64_t siphash13_zero_key(std::string_view bytes) { return hash::siphash13(bytes); }

std::string project_key_stream(std::string_view t) {
    std::string m;
    std::size_t prefix_len = 0;
    if (t.size() >= 2 && is_sep(t[0]) && is_sep(t[1])) {
        std::string_view after = t.substr(2);
        if (after.size() >= 2 && after[0] == '.' && is_sep(after[1])) {
            auto [name, rest] = next_component(after.substr(2));
            append_u64(m, 3);
            append_name(m, name);
            prefix_len = 4 + name.size();
        } else {
            auto [server, rest] = next_component(after);
            auto [share, rest2] = next_component(rest);
            // Without both names there is no prefix and the whole text is split as plain
            // components. For `//srv/share/x` the prefix length is 2 + 3 + 1 + 5 = 11, which
            // leaves `/x`.
            if (!server.empty() && !share.empty()) {
                append_u64(m, 4);
                append_name(m, server);
                append_name(m, share);
                prefix_len = 2 + server.size() + 1 + share.size();
            }
        }
    } else if (t.size() >= 2 && t[1] == ':' &&
               ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) {
        append_u64(m, 5);
        char letter = t[0];
        if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
        m.push_back(letter);
        prefix_len = 2;
    }

    std::string_view bytes = t.substr(prefix_len);
    std::uint64_t counter = 0;
    // Components are appended without separators, so the rotating counter is what tells their
    // boundaries apart: `ab/c` and `a/bc` both append `abc`, but end with counters
    // 0x6000000000000000 and 0x9000000000000000.
    auto add = [&](std::string_view component) {
        m.append(component);
        counter = counter + component.size();
        counter = (counter >> 2) | (counter << 62);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!is_sep(bytes[i])) continue;
        if (i > start) add(bytes.substr(start, i - start));
        start = i + 1;
        std::string_view tail = bytes.substr(start);
        // Steps over a `.` that follows a separator, so `a/./b` adds only `a` and `b`. A `.` at
        // the very start of the text is kept.
        if (tail == "." || (tail.size() >= 2 && tail[0] == '.' && is_sep(tail[1]))) start += 1;
    }
    if (start < bytes.size()) add(bytes.substr(start));
    append_u64(m, counter);
    return m;
}

std::string project_key(const std::filesystem::path& dir) {
    std::string text = utf8::decode_lossy(dir.native());
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    // The size check keeps a lone `/` from becoming empty.
    if (text.size() >= 2 && text.back() == '/') text.pop_back();
    std::string stream = project_key_stream(unicode_lower(text));
    return hash::hex16(hash::siphash13(stream));
}

}  // namespace quorvel::config
