// Where the file-writing tools' target paths sit in their arguments.
#include "coding/gates/write_calls.hpp"

#include <array>
#include <algorithm>

#include <nlohmann/json.hpp>

namespace quorvel::coding::gates {

namespace write_calls_detail {

constexpr std::array<std::string_view, 5> kWriteTools = {"apply_patch", "edit_file", "write_file", "search_replace",
                                                         "parallel_edit_files"};

void push_string(const nlohmann::json& object, const char* key, std::vector<std::string>& out) {
    if (!object.is_object()) return;
    const auto it = object.find(key);
    if (it != object.end() && it->is_string()) out.push_back(it->get<std::string>());
}

}  // namespace write_calls_detail

bool is_write_tool(std::string_view name) {
    namespace d = write_calls_detail;
    return std::find(d::kWriteTools.begin(), d::kWriteTools.end(), name) != d::kWriteTools.end();
}

std::vector<std::string> written_paths(std::string_view tool, std::string_view arguments) {
    namespace d = write_calls_detail;
    std::vector<std::string> out;
    const nlohmann::json args = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
    if (!args.is_object()) return out;
    if (tool == "edit_file" || tool == "write_file") {
        d::push_string(args, "file_path", out);
    } else if (tool == "search_replace") {
        // Without a path the tool searches the working directory, so that is what it writes to.
        const auto path = args.find("path");
        if (path == args.end() || path->is_null()) out.emplace_back(".");
        else d::push_string(args, "path", out);
    } else if (tool == "apply_patch") {
        // The patch tool is handed the manifest of the files it writes, never the patch text.
        if (auto list = args.find("file_paths"); list != args.end() && list->is_array())
            for (const auto& item : *list)
                if (item.is_string()) out.push_back(item.get<std::string>());
    } else if (tool == "parallel_edit_files") {
        if (auto files = args.find("files"); files != args.end() && files->is_array())
            for (const auto& file : *files) d::push_string(file, "file_path", out);
    }
    return out;
}

}  // namespace quorvel::coding::gates
