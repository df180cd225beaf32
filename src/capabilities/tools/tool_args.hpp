// Reading tool arguments as a typed JSON reader would: records from an object or an array,
// lenient counts, the walk switches, with the reader's own error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "capabilities/tools/walk_setup.hpp"

namespace quorvel::capabilities::tools::tool_args {

using Json = nlohmann::ordered_json;

// Parses the argument text; a key given twice reads "duplicate field `key`".
Result<Json> parse(std::string_view text);

Error invalid_type(const Json& value, std::string_view expected);
// For an object: the reader's "unknown field `k`, expected ..." for the first key not in `fields`.
Result<void> refuse_unknown_fields(const Json& value, const std::vector<std::string_view>& fields);
Error missing_field(std::string_view key);

// null → none; an unsigned integer, a whole float or a numeric string → the count.
Result<std::optional<std::uint64_t>> lenient_count(const Json& value);

// The three optional walk switches among an object's keys; other keys are ignored.
Result<WalkSwitches> walk_switches(const Json& arguments);

// The fields of a record given as an object (by key) or as an array (by position).
class RecordReader {
public:
    static Result<RecordReader> open(const Json& value, std::string_view record, std::vector<std::string_view> fields,
                                     std::size_t required);
    // The field's value; null when absent.
    const Json& get(std::string_view key) const;
    bool present(std::string_view key) const;
    Result<std::string> string(std::string_view key) const;
    Result<std::optional<bool>> opt_bool(std::string_view key) const;
    // Absent or null → none; a string → the text; anything else an error.
    Result<std::optional<std::string>> opt_string(std::string_view key) const;
    // Absent or null → none; a sequence of strings → the texts (empty stays empty).
    Result<std::optional<std::vector<std::string>>> opt_strings(std::string_view key) const;
    // Absent or null → none; a non-negative JSON integer → the number; anything else an error.
    Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;

private:
    std::vector<std::pair<std::string_view, const Json*>> values_;
};

struct RangeArg {
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
};

struct ReadArgs {
    std::string file_path;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    std::optional<std::vector<RangeArg>> ranges;
};

Result<ReadArgs> read_args(std::string_view text);

// The path argument of open_file: `file_path`, also accepted as `path` (both given is a duplicate).
struct Args {
    std::string file_path;
};
Result<Args> open_file_args(const Json& value);

// The files named by a multi-file edit: {"files": [{"path": ...}, ...]}.
struct F {
    std::string path;
};
struct P {
    std::vector<F> files;
};
Result<P> file_list_args(const Json& value);

// The value of the first of `keys` whose value is a string; none when no key has one.
std::optional<std::string> first_string_value(const Json& object, const std::vector<std::string_view>& keys);

}  // namespace quorvel::capabilities::tools::tool_args
