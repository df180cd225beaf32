// The todo sidecar's JSON form, its bounded read and its atomic write.
#include "capabilities/session/todo_sidecar.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/session/atomic_write.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/store_error.hpp"
#include "kernel/record_reader.hpp"

namespace quorvel::capabilities::session {

namespace todo_sidecar_detail {

using kernel::record::Json;
using kernel::record::ObjectReader;

Result<TodoSidecarItem> read_item(const Json& value) {
    const ObjectReader r = QV_TRY(ObjectReader::open(value, "TodoSidecarItem"));
    TodoSidecarItem item;
    item.content = QV_TRY(r.string("content"));
    // The status is taken as any string; it is not compared with a set of known values here.
    item.status = QV_TRY(r.string("status"));
    return item;
}

Result<TodoCallPosition> read_position(const Json& value) {
    const ObjectReader r = QV_TRY(ObjectReader::open(value, "TodoCallPosition"));
    TodoCallPosition position;
    position.turn = QV_TRY(r.u64("turn"));
    position.round = QV_TRY(r.u32("round"));
    position.index = QV_TRY(r.u32("index"));
    return position;
}

Result<TodoSidecar> read_sidecar(const Json& value) {
    const ObjectReader r = QV_TRY(ObjectReader::open(value, "TodoSidecar"));
    TodoSidecar sidecar;
    sidecar.source_seqs = QV_TRY(kernel::record::list_field<std::uint64_t>(
        r, "source_seqs", false, [](const Json& v) { return kernel::record::read_u64(v, "source_seqs"); }));
    sidecar.todos = QV_TRY(kernel::record::list_field<TodoSidecarItem>(r, "todos", false, read_item));
    // A sidecar without the field reads as a count of 0.
    sidecar.message_count = QV_TRY(r.u64_or("message_count", 0));
    // A missing `through` and an explicit null both leave the position empty. One that is present
    // must parse in full, and the added context names the field in the error.
    if (const Json* through = r.find("through"); through && !through->is_null())
        sidecar.through = QV_TRY(read_position(*through).context("`through`"));
    return sidecar;
}

}  // namespace todo_sidecar_detail

// Accepts at most four references, none of them 0. An empty list passes and so do repeats: {7, 7}
// is valid, {7, 0} is not.
bool todo_sources_valid(const std::vector<std::uint64_t>& sources) {
    return sources.size() <= 4 && std::find(sources.begin(), sources.end(), 0) == sources.end();
}

Result<std::string> encode_todo_sidecar(const TodoSidecar& sidecar) {
    using todo_sidecar_detail::Json;
    // Refused before any JSON is built, so write_todo_sidecar has no bytes to write for such a
    // list.
    if (!todo_sources_valid(sidecar.source_seqs)) return corrupt(std::string(kTodoSidecarKind), "invalid source references");
    Json out = Json::object();
    if (!sidecar.source_seqs.empty()) out["source_seqs"] = sidecar.source_seqs;
    Json todos = Json::array();
    for (const TodoSidecarItem& item : sidecar.todos) todos.push_back(Json{{"content", item.content}, {"status", item.status}});
    out["todos"] = std::move(todos);
    out["message_count"] = sidecar.message_count;
    if (sidecar.through)
        out["through"] = Json{{"turn", sidecar.through->turn}, {"round", sidecar.through->round}, {"index", sidecar.through->index}};
    std::string bytes = json::dump_compact(out);
    // The limit is the one read_todo_sidecar passes to its bounded read, so a sidecar too long to
    // be read back is not written.
    if (bytes.size() > kTodoSidecarLimit) return too_large(std::string(kTodoSidecarKind), kTodoSidecarLimit, bytes.size());
    return bytes;
}

// Fails in two stages, both reported as Corrupt: first text that is not JSON, then JSON of the
// wrong shape.
Result<TodoSidecar> decode_todo_sidecar(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value) return corrupt(std::string(kTodoSidecarKind), parse_reason_without_text(value.error().to_string()));
    auto sidecar = todo_sidecar_detail::read_sidecar(*value);
    if (!sidecar) return corrupt(std::string(kTodoSidecarKind), sidecar.error().to_string());
    return std::move(sidecar).value();
}

Result<std::optional<TodoSidecar>> read_todo_sidecar(const std::filesystem::path& dir, std::string_view id) {
    const std::filesystem::path path = QV_TRY(todos_path(dir, id));
    auto bytes = read_file_limited(path, kTodoSidecarKind, kTodoSidecarLimit);
    if (!bytes) {
        // Only a missing file means "no sidecar"; any other read failure goes to the caller.
        if (bytes.error().kind() == ErrorKind::not_found) return std::optional<TodoSidecar>();
        return std::move(bytes).error();
    }
    TodoSidecar sidecar = QV_TRY(decode_todo_sidecar(*bytes));
    return std::optional<TodoSidecar>(std::move(sidecar));
}

Result<void> write_todo_sidecar(const std::filesystem::path& dir, std::string_view id, const TodoSidecar& sidecar) {
    // A path that cannot be formed returns here, before any file is touched.
    const std::filesystem::path path = QV_TRY(todos_path(dir, id));
    auto bytes = encode_todo_sidecar(sidecar);
    // A failed encoding is turned into a failed write, so both kinds of failure go through the
    // removal below.
    Result<void> written = bytes ? atomic_write(path, *bytes) : Result<void>(std::move(bytes).error());
    if (!written) {
        // The file would describe a list the conversation has left: a later restore would fold the
        // newer calls onto it. No sidecar makes readers rebuild from the conversation instead.
        std::error_code ignored;
        // The error_code overload reports failure without throwing. Its result is dropped so that
        // the caller gets the original encoding or write error, which is returned even when the
        // removal succeeds.
        std::filesystem::remove(path, ignored);
    }
    return written;
}

}  // namespace quorvel::capabilities::session
