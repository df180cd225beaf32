// The tail preview of long tool output.
#include "capabilities/tools/output_artifact.hpp"

#include <algorithm>
#include <string>

namespace quorvel::capabilities::tools::output_artifact {

namespace output_artifact_detail {

// The result is a view into the caller's buffer and holds only while that buffer is unchanged.
// Only '\n' is removed, so "a\n\n" gives "a" but a final '\r' stays.
std::string_view strip_trailing_newlines(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// Where the last `lines` lines begin; 0 when the text has no more lines than that.
std::size_t line_cut(std::string_view body, std::size_t lines) {
    // Zero means no line limit, which leaves the cut to the byte limit alone.
    if (lines == 0) return 0;
    std::size_t seen = 0;
    // Walks backwards with `i` one past the byte under test. For "a\nb\nc" and 2 lines, the second
    // newline found is at index 1, so 2 is returned and "b\nc" is kept.
    for (std::size_t i = body.size(); i > 0; --i) {
        if (body[i - 1] == '\n' && ++seen == lines) return i;
    }
    return 0;
}

// Every outcome yields a sentence for the marker, so a failed save does not stop the preview.
std::string saved_note(const artifacts::SessionArtifactStore& store, std::string_view content) {
    if (content.size() > kArtifactCeilingBytes)
        return "Full captured result unavailable (exceeds " + std::to_string(kArtifactCeilingBytes) +
               "-byte artifact ceiling).";
    auto id = artifacts::store_output_artifact(store, content);
    if (!id) return "Full captured result unavailable (could not be saved).";
    return "Full captured result saved as artifact " + *id + "; read with fetch_output(artifact_id=\"" + *id +
           "\", offset=0, limit=" + std::to_string(kFetchPageBytes) + ").";
}

}  // namespace output_artifact_detail

bool is_artifact_id(std::string_view text) {
    return text.size() == 16 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::size_t tail_start(std::string_view text) {
    if (text.size() < kPreviewTailBytes) return 0;
    std::size_t start = text.size() - kPreviewTailBytes;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    // Stepping forward over continuation bytes can only shorten the tail, so the byte limit still
    // holds.
    return start;
}

void apply_tail_preview(const artifacts::SessionArtifactStore& store, kernel::ToolResult& output, std::size_t lines,
                        std::string_view status, bool failed, std::string_view prefix) {
    using namespace output_artifact_detail;
    std::string& text = output.output;
    // `body` points into `text`, which must stay untouched until the preview has been built.
    std::string_view body = strip_trailing_newlines(text);
    if (failed && body.ends_with(status)) body = strip_trailing_newlines(body.substr(0, body.size() - status.size()));
    // The later of the two starts satisfies both limits: cuts of 100 and 5000 give 5000.
    const std::size_t cut = std::max(line_cut(body, lines), tail_start(body));
    if (cut != 0) {
        std::string preview(prefix);
        preview += "[quorvel: output truncated — tail preview; earlier bytes 0–" + std::to_string(cut) + " omitted. ";
        // The artifact gets the whole text, including the status and newlines stripped from
        // `body`.
        preview += saved_note(store, text);
        preview += "]\n";
        preview += body.substr(cut);
        text = std::move(preview);
    }
    // The status is added only where it is not already the ending, so uncut text does not carry it
    // twice.
    if (!text.ends_with(status)) {
        if (!text.empty() && text.back() != '\n') text.push_back('\n');
        text += status;
    }
}

}  // namespace quorvel::capabilities::tools::output_artifact
