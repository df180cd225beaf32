// Walks the arguments over the root options the scan knows, looking for the subcommand word.
#include "cli/early_scan.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/utf8.hpp"

namespace quorvel::cli {

namespace {

// Decides early whether the command line leads to the completion subcommand. The scan steps over
// known flags, over valued options together with their next word, and over options with an
// attached value. The first other word settles the answer, and an unknown option gives false.
constexpr std::array<std::string_view, 8> kFlags = {
    "-c", "--continue", "-v", "--verbose", "--dev", "--no-telemetry", "-y", "--dangerously-skip-permissions"};

constexpr std::array<std::string_view, 10> kValued = {
    "--provider", "--model", "--lang", "--config", "--seed-config", "-C", "--dir", "-p", "--prompt", "--prompt-file"};

// "-C" and "-p" have no attached form here, so "-Cdir" ends the scan with false.
constexpr std::array<std::string_view, 8> kAttached = {
    "--provider=", "--model=", "--lang=", "--config=", "--seed-config=", "--dir=", "--prompt=", "--prompt-file="};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view word) {
    return std::find(table.begin(), table.end(), word) != table.end();
}

}  // namespace

bool early_scan_finds_completion(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view word = args[i];
        if (!utf8::is_valid(word) || word == "--") return false;
        if (listed(kFlags, word)) continue;
        if (listed(kValued, word)) {
            if (i + 1 == args.size()) return false;
            // The value is skipped unread: in "--model completion completion" only the third word
            // counts.
            ++i;
            continue;
        }
        if (std::any_of(kAttached.begin(), kAttached.end(), [&](std::string_view p) { return word.starts_with(p); })) {
            continue;
        }
        // Has to follow the table checks, because known options start with a dash too.
        if (word.starts_with("-")) return false;
        return word == "completion";
    }
    return false;
}

}  // namespace quorvel::cli
