// Splitting think-tagged answer text into visible text and reasoning, and the reasoning history modes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::capabilities::provider {

// Visible text first, then reasoning; either may be empty.
struct SplitText {
    std::string visible;
    std::string reasoning;
};

// One per response: separates a leading think block from the answer while fragments arrive.
class ThinkTagSplitter {
public:
    static constexpr std::size_t kBufferLimit = 65'536;

    SplitText feed(std::string_view fragment);
    // The end of the response: what is left goes to reasoning inside a block, else to visible.
    SplitText flush();

    bool in_think() const { return in_think_; }
    bool plain() const { return plain_; }

private:
    void to_visible(SplitText& out, std::size_t count);

    std::string buffer_;
    bool in_think_ = false;
    bool plain_ = false;
};

namespace reasoning {

enum class ReasoningHistory { Include, Preserve, Exclude };

std::string_view history_word(ReasoningHistory mode);

struct TagMatch {
    enum class Kind { none, tag, possible } kind = Kind::none;
    std::size_t begin = 0;
    std::size_t end = 0;  // just after the '>' for a tag
};
// Finds an opening ("<think") or closing ("</think") tag in text.
TagMatch find_think_tag(std::string_view text, bool closing);

// Unset for an absent or blank value; the error message for an unknown word.
std::variant<std::optional<ReasoningHistory>, std::string> parse_reasoning_history(std::optional<std::string_view> value);

bool is_deepseek_v4_or_later(std::string_view model);

}  // namespace reasoning

}  // namespace quorvel::capabilities::provider
