// The content search inside a world: the compiled line matcher and the search over a walk.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "capabilities/world/bounded_walk.hpp"
#include "capabilities/world/caseless_literal.hpp"
#include "capabilities/world/search_types.hpp"
#include "capabilities/world/world_error.hpp"

namespace re2 {
class RE2;
}

namespace quorvel::capabilities::world {

inline constexpr int kPatternNestLimit = 250;

// A compiled expression with line semantics (^ and $ at line bounds). Fails with the
// "invalid pattern" error.
class LineMatcher {
public:
    static WorldResult<std::shared_ptr<const LineMatcher>> compile(const std::string& pattern, bool case_insensitive);
    ~LineMatcher();
    const re2::RE2& regex() const { return *re_; }
    // The pattern itself when it is a case-sensitive plain literal (found with a substring
    // search, much faster than the expression engine's scan); empty otherwise.
    const std::string& literal() const { return literal_; }
    // The scan for a case-insensitive plain literal, when it has bytes worth scanning for.
    const std::optional<CaselessLiteral>& caseless() const { return caseless_; }
    // A line matches alone the same way whatever part of the file around it is searched at once,
    // so a big file can be searched a stretch of lines at a time.
    bool line_local() const { return line_local_; }

private:
    LineMatcher(std::unique_ptr<re2::RE2> re, std::string literal, std::optional<CaselessLiteral> caseless,
                bool line_local);
    std::unique_ptr<re2::RE2> re_;
    std::string literal_;
    std::optional<CaselessLiteral> caseless_;
    bool line_local_ = false;
};

// Walks `walk` and searches every file it yields that `skip_file` lets through (the path, then
// its resolved form via `resolve`).
SearchResult run_content_search(BoundedWalk walk, const LineMatcher& matcher, const SearchRequest& request,
                                const std::function<std::filesystem::path(const std::filesystem::path&)>& resolve);

}  // namespace quorvel::capabilities::world
