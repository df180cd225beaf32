// Head-and-tail cuts of oversized tool results.
#include "capabilities/tools/oversized_output.hpp"

#include <algorithm>
#include <charconv>

#include "capabilities/tools/output_artifact.hpp"

namespace quorvel::capabilities::tools::output_artifact {

namespace oversized_output_detail {

// True for bytes 0x80 to 0xBF, which in UTF-8 continue a character and do not start one.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The whole text must be digits: "60000" is accepted, while "60000b", "-1", an empty text and a
// value beyond 64 bits give none.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The ranges exclude their end offset, and `tail` must not be smaller than `head` or the
// subtraction would wrap.
std::string marker(std::size_t length, std::size_t head, std::size_t tail) {
    const std::string hidden = std::to_string(tail - head);
    return "[quorvel: output truncated — " + std::to_string(length) + " bytes total. Shown: bytes 0–" +
           std::to_string(head) + " and " + std::to_string(tail) + "–" + std::to_string(length) +
           ". NOT shown: bytes " + std::to_string(head) + "–" + std::to_string(tail) + " (" + hidden +
           " bytes) — do not quote, total or infer any value from that range until you have read it.";
}

std::string note(const artifacts::SessionArtifactStore& store, std::string_view text, std::size_t head,
                 std::size_t tail) {
    std::string out = marker(text.size(), head, tail);
    // Tested before saving, so text above the ceiling is not handed to the store.
    if (text.size() > kThresholdCeilingBytes) {
        out += " Full output unavailable (exceeds " + std::to_string(kThresholdCeilingBytes) +
               "-byte artifact ceiling); re-run the tool call with narrower output to see that range.]";
        return out;
    }
    auto id = artifacts::store_output_artifact(store, text);
    if (!id) {
        out += " Full output unavailable (could not be saved); re-run the tool call with narrower output to see that "
               "range.]";
        return out;
    }
    const std::size_t hidden = tail - head;
    // Rounds up to whole pages: 70000 hidden bytes need 2 parts of 65536.
    const std::size_t parts = std::max<std::size_t>(1, (hidden + kFetchPageBytes - 1) / kFetchPageBytes);
    const std::string page = std::to_string(kFetchPageBytes);
    // Reading starts at `head`, the first byte the reader has not seen.
    out += " Full output saved as artifact " + *id + "; the missing range is " + std::to_string(parts) +
           " part(s) of up to " + page + " bytes. Read part 1: fetch_output(artifact_id=\"" + *id +
           "\", offset=" + std::to_string(head) + ", limit=" + page + ").]";
    return out;
}

}  // namespace oversized_output_detail

// An environment value that does not parse leaves the configured one in force. A chosen 1000 is
// raised to 46080.
std::uint64_t output_threshold(std::optional<std::string_view> environment, std::optional<std::uint64_t> configured) {
    std::optional<std::uint64_t> chosen = configured;
    if (environment)
        if (auto parsed = oversized_output_detail::parse_unsigned(*environment)) chosen = parsed;
    if (!chosen) return kDefaultThresholdBytes;
    return std::clamp(*chosen, kThresholdFloorBytes, kThresholdCeilingBytes);
}

// `text[end]` is the first byte left out. If a three-byte character starts at 32766, the end steps
// back from 32768 to 32766 and the character moves out of the head.
std::size_t head_end(std::string_view text) {
    std::size_t end = std::min(text.size(), kHeadBytes);
    while (end > 0 && end < text.size() && oversized_output_detail::is_continuation(text[end])) --end;
    return end;
}

// The threshold should come from `output_threshold`, whose floor keeps head and tail apart: at
// 46081 bytes the tail starts at 33793 or later, past the 32768-byte head.
void cut_oversized_output(const artifacts::SessionArtifactStore& store, std::string& text, std::uint64_t threshold) {
    if (text.size() <= threshold) return;
    // `whole` views `text`, so the replacement is built in a separate string and moved in last.
    const std::string_view whole = text;
    const std::size_t head = head_end(whole);
    const std::size_t tail = tail_start(whole);
    const std::string middle = oversized_output_detail::note(store, whole, head, tail);
    std::string cut;
    // The 4 covers the two blank-line separators.
    cut.reserve(head + middle.size() + 4 + (whole.size() - tail));
    cut.append(whole.substr(0, head));
    cut.append("\n\n");
    cut.append(middle);
    cut.append("\n\n");
    cut.append(whole.substr(tail));
    text = std::move(cut);
}

}  // namespace quorvel::capabilities::tools::output_artifact
