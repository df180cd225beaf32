// The stored record of an imported patch: the patch bytes and every target's before and after
// images. Byte arrays are written and read as a stream (no JSON tree): a tree would hold each byte
// as a JSON node, some sixteen times the record's payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::capabilities::tools::patch_record {

inline constexpr std::uint8_t kRecordVersion = 1;
inline constexpr std::uint64_t kMaxEncodedRecord = 64ull << 20;
inline constexpr std::string_view kRecordTooLarge = "encoded input record exceeds 64 MiB limit";

struct Target {
    std::string path;
    // None when the record holds null; import always writes both images.
    std::optional<std::string> before;
    std::optional<std::string> after;

    bool operator==(const Target&) const = default;
};

struct Record {
    std::uint8_t version = kRecordVersion;
    std::string root;
    std::string patch;
    std::vector<Target> targets;

    bool operator==(const Record&) const = default;
};

// Compact JSON, keys in the order version, root, patch, targets; each target path, before, after;
// bytes as arrays of numbers. A root or path that is not UTF-8 fails; so does a record over
// kMaxEncodedRecord (kRecordTooLarge), found before any of it is written.
Result<std::string> encode(const Record& record);

// The record from JSON: keys it does not define are ignored; a missing key fails with
// "missing field `name`", a repeated one with "duplicate field `name`"; byte values must be
// 0 to 255. A target may also be an array [path, before, after].
Result<Record> decode(std::string_view text);

}  // namespace quorvel::capabilities::tools::patch_record
