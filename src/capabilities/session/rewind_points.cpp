// Writing rewind point lists and finding points with missing trees.
#include "capabilities/session/rewind_points.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace quorvel::capabilities::session {

// Serialises rewind points as compact JSON and finds the points whose trees are gone. The writer
// hands each fragment straight to its sink, so write_point_list builds the text of one point at a
// time and not of the whole list. Nothing here checks the call order: begin, then each key
// followed by its raw value, then end. missing_objects produces the kind of set that
// next_point_with_missing_trees looks tree ids up in.
Result<void> JsonObjectWriter::begin() { return raw("{"); }

Result<void> JsonObjectWriter::key(std::string_view key) {
    if (!first_) QV_TRY(raw(","));
    first_ = false;
    QV_TRY(raw(json::dump_compact(nlohmann::ordered_json(std::string(key)))));
    return raw(":");
}

Result<void> JsonObjectWriter::raw(std::string_view text) { return sink_(text); }

Result<void> JsonObjectWriter::end() { return raw("}"); }

namespace rewind_points_detail {

// An ordered object keeps the members in the order they are assigned here, so equal points give
// the same text.
nlohmann::ordered_json point_json(const RewindPoint& point) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["turn_id"] = point.turn_id;
    out["prompt_number"] = point.prompt_number;
    out["prompt_preview"] = point.prompt_preview;
    if (point.before_tree) out["before_tree"] = *point.before_tree;
    if (point.after_tree) out["after_tree"] = *point.after_tree;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const FileChangeSummary& f : point.files)
        files.push_back({{"path", f.path}, {"additions", f.additions}, {"deletions", f.deletions}, {"binary", f.binary}});
    out["files"] = std::move(files);
    return out;
}

}  // namespace rewind_points_detail

Result<void> write_point_list(JsonObjectWriter& writer, std::string_view key, std::span<const RewindPoint> points) {
    QV_TRY(writer.key(key));
    QV_TRY(writer.raw("["));
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i > 0) QV_TRY(writer.raw(","));
        QV_TRY(writer.raw(json::dump_compact(rewind_points_detail::point_json(points[i]))));
    }
    return writer.raw("]");
}

std::optional<MissingTrees> next_point_with_missing_trees(std::span<const RewindPoint>& cursor,
                                                          const std::set<std::string>& missing) {
    while (!cursor.empty()) {
        const RewindPoint& point = cursor.front();
        // The cursor moves before the point is judged, so a repeated call resumes behind the point
        // just returned and cannot report it twice.
        cursor = cursor.subspan(1);
        std::vector<std::string> trees;
        for (const auto* tree : {&point.before_tree, &point.after_tree})
            if (*tree && missing.contains(**tree)) trees.push_back(**tree);
        // Both trees of a point may be the same id; sorting first lets unique drop the repeat, so
        // one lost tree is listed once.
        std::sort(trees.begin(), trees.end());
        trees.erase(std::unique(trees.begin(), trees.end()), trees.end());
        if (!trees.empty()) return MissingTrees{std::move(trees), point.turn_id};
    }
    return std::nullopt;
}

std::set<std::string> missing_objects(std::string_view output) {
    std::set<std::string> out;
    constexpr std::string_view kMissing = " missing";
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        // A last line without a newline is still handled: the rest becomes empty and the loop ends
        // after it.
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The strict size test drops a line that is only " missing", which would otherwise add an
        // empty id.
        if (line.size() > kMissing.size() && line.ends_with(kMissing))
            out.emplace(line.substr(0, line.size() - kMissing.size()));
    }
    return out;
}

}  // namespace quorvel::capabilities::session
