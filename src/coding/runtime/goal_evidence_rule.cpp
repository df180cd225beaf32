// The tool-evidence rule over a held turn's messages.
#include "coding/runtime/goal_evidence_rule.hpp"

#include <functional>
#include <string_view>
#include <unordered_set>

#include "coding/runtime/goal_evidence_calls.hpp"

namespace quorvel::coding::runtime::goal {

namespace evidence_rule_detail {

// Views into the messages: the set holds no copies of long results.
struct Signature {
    std::string_view tool;
    std::string_view arguments;
    std::string_view result;
    bool failed = false;

    // Compares all four fields, so a hash collision cannot make two different results count as the
    // same.
    bool operator==(const Signature&) const = default;
};

struct SignatureHash {
    std::size_t operator()(const Signature& s) const {
        const std::hash<std::string_view> hash;
        std::size_t seed = hash(s.tool);
        // Each part is mixed with the running seed, which makes the field order matter: swapping
        // arguments and result normally gives another hash.
        for (std::size_t part : {hash(s.arguments), hash(s.result), std::size_t{s.failed}})
            seed ^= part + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        return seed;
    }
};

// A name not listed here counts as acting, and that includes the empty name of a result without a
// matching call.
bool is_observing_tool(std::string_view name) {
    return name == "bash_poll" || name == "read_file" || name == "grep" || name == "glob" || name == "list_directory";
}

}  // namespace evidence_rule_detail

bool has_new_tool_evidence(std::span<const kernel::Message> messages) {
    namespace d = evidence_rule_detail;
    std::size_t segment = 0;
    // The test runs before the decrement, so the unsigned index stops at 0 without wrapping. With
    // User messages at 0 and 4 the segment starts at 4.
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].role == kernel::Role::User) {
            segment = i;
            break;
        }
    }
    // Pairs over the whole history, because signatures are needed on both sides of the segment
    // start.
    const auto paired = controllers::pair_tool_results(messages);
    auto signature_of = [&](std::size_t i) {
        const kernel::Message& result = messages[i];
        const kernel::ToolCall* call = paired[i] ? paired[i]->call : nullptr;
        return d::Signature{call != nullptr ? std::string_view(call->name) : std::string_view(),
                            call != nullptr ? std::string_view(call->arguments) : std::string_view(), result.text,
                            result.is_error};
    };
    std::unordered_set<d::Signature, d::SignatureHash> earlier;
    for (std::size_t i = 0; i < segment; ++i)
        if (messages[i].role == kernel::Role::Tool) earlier.insert(signature_of(i));
    for (std::size_t i = segment; i < messages.size(); ++i) {
        if (messages[i].role != kernel::Role::Tool) continue;
        const d::Signature signature = signature_of(i);
        if (!d::is_observing_tool(signature.tool) && !signature.failed) return true;
        // A read_file with the same arguments and text as before the segment is no evidence; if
        // the file's text changed, the signature differs and it is. The empty test just spares the
        // hashing.
        if (earlier.empty() || !earlier.contains(signature)) return true;
    }
    // Also reached when the segment holds no tool result at all.
    return false;
}

}  // namespace quorvel::coding::runtime::goal
