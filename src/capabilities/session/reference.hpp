// Session references written in a message ("@[label](quorvel-session:<bucket>/<id>)"): finding them and checking their identity.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::capabilities::session::reference {

inline constexpr std::size_t kMaxReferences = 4;
inline constexpr std::string_view kUnfinished = "Unfinished session reference; select the session again";
inline constexpr std::string_view kInvalidIdentity = "Invalid session reference identity";

struct SessionReference {
    std::string project_bucket;
    std::string session_id;
    bool operator==(const SessionReference&) const = default;
};

struct Span {
    std::size_t start = 0;  // at "@["
    std::size_t end = 0;    // just after ")"
    bool operator==(const Span&) const = default;
};

struct ParsedReferences {
    std::vector<SessionReference> references;  // distinct, in order of first appearance
    std::vector<Span> spans;                   // every occurrence
};

// A bucket of exactly 16 hexadecimal digits and an id of 1 to 128 ASCII letters, digits, '-', '_'.
bool is_valid_identity(std::string_view project_bucket, std::string_view session_id);

// The references of a text, or the message that refuses it (unfinished, invalid identity, or
// "At most 4 session references per message").
std::variant<ParsedReferences, std::string> parse_references(std::string_view text);

}  // namespace quorvel::capabilities::session::reference
