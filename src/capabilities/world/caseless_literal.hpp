// Finding a plain literal case-insensitively without the expression engine: a scan for two of its
// rarer bytes in either case, then a check of the bytes around them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::capabilities::world {

// Matches as the expression engine folds case: an ASCII letter matches both its cases, "k" also the
// Kelvin sign and "s" the long s. Non-ASCII characters of the literal are left to the engine.
class CaselessLiteral {
public:
    // Empty when the literal holds no ASCII byte worth scanning for (only "k", "s" or non-ASCII
    // characters), or holds a line break.
    static std::optional<CaselessLiteral> make(std::string_view literal);

    struct Hit {
        std::size_t start = 0;
        std::size_t end = 0;
        // False when the literal has non-ASCII characters: only the line holding `start` may
        // match, and the expression engine decides.
        bool confirmed = false;
    };
    // The first hit at or after `from`; empty when there is none.
    std::optional<Hit> find(std::string_view text, std::size_t from) const;

private:
    bool matches_at(std::string_view text, std::size_t at, std::size_t from, Hit& hit) const;

    std::string lower_;         // the literal with its ASCII letters lowered
    bool ascii_ = true;
    std::size_t first_ = 0;     // offsets of the two scanned bytes in the literal, first_ <= second_
    std::size_t second_ = 0;
    std::size_t lead_ = 0;      // the fewest text bytes before the first scanned byte
};

}  // namespace quorvel::capabilities::world
