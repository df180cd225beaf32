// "Did you mean" candidates for mistyped options, values and subcommands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::cli {

// Jaro similarity of two texts, 0 to 1.
double jaro_similarity(std::string_view a, std::string_view b);

// The candidates more than 0.7 similar to `v`, least similar first (the best one is last).
std::vector<std::string> similar(std::string_view v, const std::vector<std::string>& candidates);

}  // namespace quorvel::cli
