// How every file tool shows a path.
#include "capabilities/tools/display_path.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace quorvel::capabilities::tools {

std::string display_path_text(std::string_view text) {
    std::string out = utf8::decode_lossy(text);
    if (out.rfind("\\\\?\\UNC\\", 0) == 0) out = "\\\\" + out.substr(8);
    else if (out.rfind("\\\\?\\", 0) == 0) out = out.substr(4);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string display_path(const std::filesystem::path& path) { return display_path_text(path.native()); }

}  // namespace quorvel::capabilities::tools
