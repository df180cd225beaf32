// Reading tool arguments with a typed reader's texts.
#include "capabilities/tools/tool_args.hpp"

#include <algorithm>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"

namespace quorvel::capabilities::tools::tool_args {

namespace {

// Turns a tool call's JSON arguments into typed values, or into errors that name the field or type
// at fault. RecordReader::open matches an object by key, or an array by position, to a list of
// field names, and its getters check a field's type when it is asked for. read_args,
// open_file_args and file_list_args build on it, and lenient_count takes numbers that arrive as
// floats or strings. Failures travel back as Result values, so the first bad field ends the
// reading. A reader keeps pointers into the JSON value it was opened on, so that value must
// outlive it.
const Json& null_json() {
    static const Json null;
    return null;
}

// Scalars show their value, while arrays and objects are named by kind alone. A string is dumped
// with its JSON quotes and escapes, so it needs no backticks around it.
std::string type_text(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean `" + v.dump() + "`";
    if (v.is_number_unsigned() || v.is_number_integer()) return "integer `" + v.dump() + "`";
    if (v.is_number_float()) return "floating point `" + v.dump() + "`";
    if (v.is_string()) return "string " + v.dump();
    if (v.is_array()) return "sequence";
    return "map";
}

// Takes 3.0 as 3 and refuses 3.5, -1.0, NaN and both infinities. Negative zero is not below zero,
// so it passes and becomes 0.
Result<std::optional<std::uint64_t>> count_from_float(double x) {
    if (std::isnan(x) || std::isinf(x) || (x < 0 && x != 0.0))
        return Error(ErrorKind::invalid_data, "negative or non-finite value not allowed");
    if (std::trunc(x) != x) return Error(ErrorKind::invalid_data, "fractional value not allowed");
    // This must come before the cast, since converting a double too large for the target integer
    // is undefined behaviour. The bound is 2 to the power 52 and is itself refused, so
    // 4503599627370495.0 is the largest float taken.
    if (x >= 4503599627370496.0) return Error(ErrorKind::invalid_data, "floating-point integer exceeds exact range");
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(x));
}

// A decimal float as a count may be written: an optional sign, then digits with at most one
// point and an optional exponent, or the words inf, infinity or nan in any case. strtod also
// takes hex digits and "nan(...)", which are not numbers a count can be written as.
bool plain_float_text(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    const std::string word = quorvel::text::ascii_lower(s);
    if (word == "inf" || word == "infinity" || word == "nan") return true;
    std::size_t digits = 0;
    std::size_t i = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) ++digits;
    if (i < s.size() && s[i] == '.')
        for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) ++digits;
    // Digits on either side of the point are enough, so "5." and ".5" pass, while "." or a lone
    // sign stops here.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t start = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        // An exponent needs a digit of its own: "1e3" passes, "1e" and "1e+" do not.
        if (i == start) return false;
    }
    return i == s.size();
}

}  // namespace

Result<Json> parse(std::string_view text) {
    json::ParseFailure failure;
    auto parsed = json::parse(text, &failure);
    if (parsed) return parsed;
    const std::string prefix = "duplicate key \"";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
    // duplicate key gets its own wording, and other failures keep the parser's reason with the
    // position added.
    if (failure.reason.rfind(prefix, 0) == 0) {
        std::string key = failure.reason.substr(prefix.size());
        // Only the one closing quote goes, so a key that itself ends in a quote keeps it.
        if (!key.empty() && key.back() == '"') key.pop_back();
        return Error(ErrorKind::invalid_data, "duplicate field `" + key + "` at line " + std::to_string(failure.line) +
                                                  " column " + std::to_string(failure.column));
    }
    return Error(ErrorKind::invalid_data, failure.reason + " at line " + std::to_string(failure.line) + " column " +
                                              std::to_string(failure.column));
}

Error invalid_type(const Json& value, std::string_view expected) {
    return Error(ErrorKind::invalid_data, "invalid type: " + type_text(value) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view key) {
    return Error(ErrorKind::invalid_data, "missing field `" + std::string(key) + "`");
}

// Tries the exact integer forms first and falls back to count_from_float, so large whole numbers
// don't lose digits by passing through a double. Booleans, arrays and objects reach the error at
// the end.
Result<std::optional<std::uint64_t>> lenient_count(const Json& value) {
    if (value.is_null()) return std::optional<std::uint64_t>();
    if (value.is_number_unsigned()) return std::optional<std::uint64_t>(value.get<std::uint64_t>());
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        // A value held as signed can still be zero or more, for instance one built from a C++ int,
        // so the sign is tested here.
        if (n >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
        // A negative integer goes through the float check only to get its error: -1 becomes -1.0
        // and is refused as negative.
        return count_from_float(static_cast<double>(n));
    }
    if (value.is_number_float()) return count_from_float(value.get<double>());
    if (value.is_string()) {
        const std::string_view trimmed = quorvel::text::trim(value.get_ref<const std::string&>());
        // A blank string counts as no value, the same as null. The return also guards the front()
        // call below, which needs at least one character.
        if (trimmed.empty()) return std::optional<std::uint64_t>();
        // A whole number keeps its full 64 bits; one plus sign may lead it.
        const std::string_view digits = trimmed.substr(trimmed.front() == '+' ? 1 : 0);
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // Both tests matter: "12abc" parses as 12 but stops early, and a number above 64 bits sets
        // ec. Such text goes on to the float path, where "1e3" gives 1000 and
        // "18446744073709551616" is refused as too large.
        if (ec == std::errc() && end == digits.data() + digits.size()) return std::optional<std::uint64_t>(n);
        if (!plain_float_text(trimmed)) return Error(ErrorKind::invalid_data, "invalid float literal");
        // strtod needs a terminated string, which a view into the middle of the text does not
        // give.
        const std::string copy(trimmed);
        const double x = std::strtod(copy.c_str(), nullptr);
        return count_from_float(x);
    }
    return Error(ErrorKind::invalid_data, "data did not match any variant of untagged enum Num");
}

Result<WalkSwitches> walk_switches(const Json& arguments) {
    WalkSwitches out;
    // Anything but an object leaves all three switches unset and is not an error.
    if (!arguments.is_object()) return out;
    auto read = [&](const char* key, std::optional<bool>& slot) -> Result<void> {
        auto it = arguments.find(key);
        // A missing key and an explicit null both leave the slot empty, so the caller can tell
        // "not given" from false.
        if (it == arguments.end() || it->is_null()) return ok();
        if (!it->is_boolean()) return invalid_type(*it, "a boolean");
        slot = it->get<bool>();
        return ok();
    };
    QV_TRY(read("respect_gitignore", out.respect_gitignore));
    QV_TRY(read("include_hidden", out.include_hidden));
    QV_TRY(read("follow_symlinks", out.follow_symlinks));
    return out;
}

Result<void> refuse_unknown_fields(const Json& value, const std::vector<std::string_view>& fields) {
    if (!value.is_object()) return ok();
    for (const auto& [key, unused] : value.items()) {
        if (std::find(fields.begin(), fields.end(), key) != fields.end()) continue;
        std::string expected;
        // The list is built only once an unknown key is found. With fields a and b it reads "one
        // of `a`, `b`", and with a alone just "`a`".
        for (std::string_view field : fields) expected += (expected.empty() ? "`" : ", `") + std::string(field) + "`";
        return Error(ErrorKind::invalid_data, "unknown field `" + key + "`, expected " +
                                                  (fields.size() == 1 ? expected : "one of " + expected));
    }
    return ok();
}

// The first `required` names in `fields` are the mandatory ones, so they must lead the list and
// `required` must not exceed its length. Unknown object keys are ignored here;
// refuse_unknown_fields is the separate check for them.
Result<RecordReader> RecordReader::open(const Json& value, std::string_view record,
                                        std::vector<std::string_view> fields, std::size_t required) {
    RecordReader reader;
    const std::string expected = "struct " + std::string(record);
    if (value.is_object()) {
        for (std::string_view key : fields) {
            auto it = value.find(std::string(key));
            reader.values_.emplace_back(key, it == value.end() ? nullptr : &*it);
        }
        // A null pointer means the key is absent. A key present with JSON null passes this test
        // and is left to the getter, where string() reports it as an invalid type.
        for (std::size_t i = 0; i < required; ++i)
            if (!reader.values_[i].second) return missing_field(fields[i]);
        return reader;
    }
    if (value.is_array()) {
        // An array may leave out optional fields at its end but may not have extra elements. For
        // read_args, with four names and one required, one to four elements fit.
        if (value.size() < required || value.size() > fields.size())
            return Error(ErrorKind::invalid_data, "invalid length " + std::to_string(value.size()) + ", expected " +
                                                      expected + " with " + std::to_string(fields.size()) +
                                                      (fields.size() == 1 ? " element" : " elements"));
        // Names past the end of the array are stored as absent, so ["a.txt", 5] sets file_path and
        // offset and leaves limit and ranges unset.
        for (std::size_t i = 0; i < fields.size(); ++i)
            reader.values_.emplace_back(fields[i], i < value.size() ? &value[i] : nullptr);
        return reader;
    }
    return invalid_type(value, expected);
}

// Absent fields, null fields and names never passed to open all read as null here. Use present()
// where an explicit null must be told from a missing key.
const Json& RecordReader::get(std::string_view key) const {
    for (const auto& [k, v] : values_)
        if (k == key) return v ? *v : null_json();
    return null_json();
}

bool RecordReader::present(std::string_view key) const {
    for (const auto& [k, v] : values_)
        if (k == key) return v != nullptr;
    return false;
}

Result<std::string> RecordReader::string(std::string_view key) const {
    const Json& v = get(key);
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Result<std::optional<bool>> RecordReader::opt_bool(std::string_view key) const {
    const Json& v = get(key);
    if (v.is_null()) return std::optional<bool>();
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return std::optional<bool>(v.get<bool>());
}

Result<std::optional<std::string>> RecordReader::opt_string(std::string_view key) const {
    const Json& v = get(key);
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return invalid_type(v, "a string");
    return std::optional<std::string>(v.get<std::string>());
}

Result<std::optional<std::vector<std::string>>> RecordReader::opt_strings(std::string_view key) const {
    const Json& v = get(key);
    if (v.is_null()) return std::optional<std::vector<std::string>>();
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<std::string> texts;
    texts.reserve(v.size());
    for (const Json& item : v) {
        // One wrong element fails the whole list, and the error describes that element, not the
        // list.
        if (!item.is_string()) return invalid_type(item, "a string");
        texts.push_back(item.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(texts));
}

// Stricter than lenient_count: 2.0 and "2" are refused as invalid types, and -3 gets the "invalid
// value" text.
Result<std::optional<std::uint64_t>> RecordReader::opt_u64(std::string_view key) const {
    const Json& v = get(key);
    if (v.is_null()) return std::optional<std::uint64_t>();
    if (v.is_number_unsigned()) return std::optional<std::uint64_t>(v.get<std::uint64_t>());
    if (v.is_number_integer())
        return Error(ErrorKind::invalid_data, "invalid value: integer `" + v.dump() + "`, expected u64");
    return invalid_type(v, "u64");
}

Result<ReadArgs> read_args(std::string_view text) {
    const Json value = QV_TRY(parse(text));
    const RecordReader r = QV_TRY(RecordReader::open(value, "ReadArgs", {"file_path", "offset", "limit", "ranges"}, 1));
    ReadArgs args;
    args.file_path = QV_TRY(r.string("file_path"));
    args.offset = QV_TRY(lenient_count(r.get("offset")));
    args.limit = QV_TRY(lenient_count(r.get("limit")));
    const Json& ranges = r.get("ranges");
    // A missing or null `ranges` leaves the field unset, while an empty array sets it to an empty
    // list.
    if (!ranges.is_null()) {
        if (!ranges.is_array()) return invalid_type(ranges, "a sequence");
        std::vector<RangeArg> windows;
        for (const Json& item : ranges) {
            // Nothing is required in a range, so {} and [] both give one with neither offset nor
            // limit.
            const RecordReader w = QV_TRY(RecordReader::open(item, "RangeArg", {"offset", "limit"}, 0));
            RangeArg range;
            range.offset = QV_TRY(lenient_count(w.get("offset")));
            range.limit = QV_TRY(lenient_count(w.get("limit")));
            windows.push_back(range);
        }
        args.ranges = std::move(windows);
    }
    return args;
}

Result<Args> open_file_args(const Json& value) {
    if (value.is_object()) {
        const auto file_path = value.find("file_path");
        const auto path = value.find("path");
        // Having both keys is an error whatever their values, even when one is null.
        if (file_path != value.end() && path != value.end())
            return Error(ErrorKind::invalid_data, "duplicate field `file_path`");
        const auto given = file_path != value.end() ? file_path : path;
        if (given == value.end()) return missing_field("file_path");
        if (!given->is_string()) return invalid_type(*given, "a string");
        return Args{given->get<std::string>()};
    }
    // Objects have returned above, so this handles the array form ["a.txt"]. Any other type gets
    // its invalid type error from open.
    const RecordReader r = QV_TRY(RecordReader::open(value, "Args", {"file_path"}, 1));
    return Args{QV_TRY(r.string("file_path"))};
}

Result<P> file_list_args(const Json& value) {
    const RecordReader r = QV_TRY(RecordReader::open(value, "P", {"files"}, 1));
    const Json& files = r.get("files");
    if (!files.is_array()) return invalid_type(files, "a sequence");
    P out;
    for (const Json& item : files) {
        // Each item may itself be an object or an array, so {"path": "a.txt"} and ["a.txt"] read
        // alike. An empty `files` array gives an empty list, not an error.
        const RecordReader f = QV_TRY(RecordReader::open(item, "F", {"path"}, 1));
        out.files.push_back(F{QV_TRY(f.string("path"))});
    }
    return out;
}

std::optional<std::string> first_string_value(const Json& object, const std::vector<std::string_view>& keys) {
    if (!object.is_object()) return std::nullopt;
    for (std::string_view key : keys) {
        auto it = object.find(std::string(key));
        // The order of `keys` decides, not the order in the object. A key holding a non-string is
        // passed over, so {"a": 1, "b": "x"} with keys a, b gives "x".
        if (it != object.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace quorvel::capabilities::tools::tool_args
