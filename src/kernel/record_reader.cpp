// Field readers for JSON records.
#include "kernel/record_reader.hpp"

#include <limits>

#include "base/json.hpp"

namespace quorvel::kernel::record {

namespace {

// The default covers signed and unsigned integers, which the JSON library keeps as separate types.
std::string_view type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::number_float: return "floating point";
        default: return "integer";
    }
}

// Names both the type found and the type expected, so it needs the value at hand; invalid_type
// serves where only the expectation is known.
Error type_error(std::string_view key, const Json& found, std::string_view expected) {
    return Error(ErrorKind::invalid_data, "`" + std::string(key) + "`: invalid type: " +
                                              std::string(type_name(found)) + ", expected " +
                                              std::string(expected));
}

}  // namespace

Result<Json> parse_strict(std::string_view text) { return json::parse(text); }

Error missing_field(std::string_view key) {
    return Error(ErrorKind::invalid_data, "missing field `" + std::string(key) + "`");
}

Error invalid_type(std::string_view key, std::string_view expected) {
    return Error(ErrorKind::invalid_data,
                 "`" + std::string(key) + "`: invalid type, expected " + std::string(expected));
}

// Refuses anything but an object up front. Without this, a list or string would look like an
// object with no keys and be reported as a missing field.
Result<ObjectReader> ObjectReader::open(const Json& value, std::string_view record) {
    if (!value.is_object()) {
        return Error(ErrorKind::invalid_data, "invalid type: " + std::string(type_name(value)) +
                                                  ", expected struct " + std::string(record));
    }
    return ObjectReader(value);
}

// Null means the key is absent; a key that holds JSON null gives a valid pointer. The pointer
// leads into the object itself, so it is usable only while that object lives unchanged.
const Json* ObjectReader::find(std::string_view key) const {
    auto it = object_->find(std::string(key));
    return it == object_->end() ? nullptr : &*it;
}

// Checks presence only: a JSON null passes, and the type is left to the caller.
Result<const Json*> ObjectReader::required(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing_field(key);
    return v;
}

Result<std::string> ObjectReader::string(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing_field(key);
    if (!v->is_string()) return type_error(key, *v, "a string");
    return v->get<std::string>();
}

// The fallback covers only a key that has() does not report; a present value of the wrong type is
// still an error, not a reason to fall back. The other _or readers work the same way.
Result<std::string> ObjectReader::string_or(std::string_view key, std::string fallback) const {
    if (!has(key)) return fallback;
    return string(key);
}

// An absent key and a JSON null both give an empty optional, while any other non-string value
// fails.
Result<std::optional<std::string>> ObjectReader::opt_string(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return type_error(key, *v, "a string");
    return std::optional<std::string>(v->get<std::string>());
}

// Nothing is converted: 0, 1 or the string "true" fail with a type error.
Result<bool> ObjectReader::boolean(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing_field(key);
    if (!v->is_boolean()) return type_error(key, *v, "a boolean");
    return v->get<bool>();
}

Result<bool> ObjectReader::boolean_or(std::string_view key, bool fallback) const {
    if (!has(key)) return fallback;
    return boolean(key);
}

// Takes the unsigned form first, because the library's is_number_integer() is true for unsigned
// values as well. The signed branch then accepts values such as a 5 stored as signed, and reports
// -3 with its value. A float such as 5.0 is a type error.
Result<std::uint64_t> read_u64(const Json& value, std::string_view key) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
        return Error(ErrorKind::invalid_data, "`" + std::string(key) + "`: invalid value: integer `" +
                                                  std::to_string(n) + "`, expected an unsigned integer");
    }
    return type_error(key, value, "an unsigned integer");
}

// The unsigned form is kept out of the first branch, since reading a value above the signed
// maximum as int64 would not preserve it. So 9223372036854775807 is accepted and
// 9223372036854775808 is refused with its value.
Result<std::int64_t> read_i64(const Json& value, std::string_view key) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(n);
        }
        return Error(ErrorKind::invalid_data, "`" + std::string(key) + "`: invalid value: integer `" +
                                                  std::to_string(n) + "`, expected i64");
    }
    return type_error(key, value, "i64");
}

// JSON has no NaN and the library writes non-finite numbers as null, so null is read back as NaN.
// Integers are accepted as well, and the value may lose precision when narrowed from double.
Result<float> read_f32(const Json& value, std::string_view key) {
    if (value.is_null()) return std::numeric_limits<float>::quiet_NaN();
    if (!value.is_number()) return type_error(key, value, "f32");
    return static_cast<float>(value.get<double>());
}

Result<std::uint64_t> ObjectReader::u64(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing_field(key);
    return read_u64(*v, key);
}

Result<std::uint64_t> ObjectReader::u64_or(std::string_view key, std::uint64_t fallback) const {
    if (!has(key)) return fallback;
    return u64(key);
}

// Reads the full 64 bits first and then checks the range, so 4294967296 is refused instead of
// being cut down to 0. Missing keys, wrong types and negative numbers already fail in u64().
Result<std::uint32_t> ObjectReader::u32(std::string_view key) const {
    auto n = QV_TRY(u64(key));
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        return Error(ErrorKind::invalid_data, "`" + std::string(key) + "`: invalid value: integer `" +
                                                  std::to_string(n) + "`, expected u32");
    }
    return static_cast<std::uint32_t>(n);
}

Result<std::uint32_t> ObjectReader::u32_or(std::string_view key, std::uint32_t fallback) const {
    if (!has(key)) return fallback;
    return u32(key);
}

// Only a missing key is handled here; sign and range are left to read_i64.
Result<std::int64_t> ObjectReader::i64(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing_field(key);
    return read_i64(*v, key);
}

// Null has to be caught before u64(), which would reject it as a wrong type. Errors for other
// values pass through unchanged.
Result<std::optional<std::uint64_t>> ObjectReader::opt_u64(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(QV_TRY(u64(key)));
}

// Same treatment of null as opt_u64, with the 32-bit range check of u32() on top.
Result<std::optional<std::uint32_t>> ObjectReader::opt_u32(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(QV_TRY(u32(key)));
}

// A present null gives NaN here, not an error, because read_f32 decides; only an absent key fails
// as missing.
Result<float> ObjectReader::f32(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing_field(key);
    return read_f32(*v, key);
}

// Null is caught before read_f32 sees it, so unlike f32() this gives an empty optional for null
// and not NaN.
Result<std::optional<float>> ObjectReader::opt_f32(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<float>();
    return std::optional<float>(QV_TRY(read_f32(*v, key)));
}

Json f32_value(float value) { return json::float32(value); }

}  // namespace quorvel::kernel::record
