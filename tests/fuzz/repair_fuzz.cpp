// libFuzzer target for tool-call argument repair: whatever the text, the result is the text itself
// or valid JSON, for the tools with their own recovery and for any other.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/tools/repair.hpp"

namespace {

void check_repaired(std::string_view tool, const std::string& input) {
    const std::string out = quorvel::capabilities::tools::repair::repair_tool_arguments(tool, input);
    if (out != input && !quorvel::json::parse(out)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The first byte picks the tool, so every recovery path gets the whole input.
    static constexpr std::string_view kTools[] = {"edit_file", "task", "read_file"};
    check_repaired(kTools[size == 0 ? 0 : static_cast<unsigned char>(text[0]) % 3], text);
    return 0;
}
