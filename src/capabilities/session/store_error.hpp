// SessionStoreError: the one error of the session store, its texts, debug form and I/O kind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace quorvel::capabilities::session {

enum class StorageOwner : std::uint8_t { Unconfirmed, Legacy, Native };

// "Unconfirmed", "Legacy", "Native".
std::string_view owner_display_name(StorageOwner owner);

struct CatalogLocation {
    std::string id;
    std::string project_bucket;
    bool operator==(const CatalogLocation&) const = default;
};

// An operating-system I/O failure: its kind, the error number when there is one, the system text.
struct IoFailure {
    ErrorKind kind = ErrorKind::other;
    int code = 0;
    std::string message;

    static IoFailure from_errno(int code);
    // Takes the number an errno_error carries, else the error's own kind and text.
    static IoFailure from_error(const Error& error);
    // "No such file or directory (os error 2)"
    std::string display() const;
    bool operator==(const IoFailure&) const = default;
};

namespace store_err {
struct InvalidId { std::string id; std::string reason; };
struct NotFound { std::filesystem::path path; };
struct SessionInUse { std::string id; std::filesystem::path path; };
struct AmbiguousId { std::string query; std::vector<CatalogLocation> matches; };
struct LeaseMismatch { std::string id; std::filesystem::path expected; std::filesystem::path actual; };
struct OwnershipConflict { std::string id; StorageOwner owner; std::string operation; };
struct TooLarge { std::string kind; std::uint64_t limit; std::uint64_t actual; };
struct FutureSchema { std::string kind; std::uint32_t found; std::uint32_t supported; };
struct Corrupt { std::string kind; std::string message; };
struct UnsafeFile { std::filesystem::path path; std::string reason; };
struct Io { std::filesystem::path path; IoFailure source; };
struct UncertainCommit { std::string id; std::string commit_error; std::vector<std::string> rollback_errors; };
}  // namespace store_err

struct SessionStoreError {
    using Variant =
        std::variant<store_err::InvalidId, store_err::NotFound, store_err::SessionInUse,
                     store_err::AmbiguousId, store_err::LeaseMismatch, store_err::OwnershipConflict,
                     store_err::TooLarge, store_err::FutureSchema, store_err::Corrupt,
                     store_err::UnsafeFile, store_err::Io, store_err::UncertainCommit>;

    template <typename V>
        requires std::is_constructible_v<Variant, V&&>
    SessionStoreError(V&& v) : value(std::forward<V>(v)) {}

    Variant value;

    template <typename V>
    const V* as() const { return std::get_if<V>(&value); }

    std::string display() const;
    std::string debug() const;
    ErrorKind io_kind() const;
};

// The store error as one of our errors: kind io_kind(), message the display text, and the store
// error attached so that session::store_error() finds it again.
Error into_io_error(SessionStoreError error);

// The store error an Error carries, or null.
const SessionStoreError* store_error(const Error& error);

// A JSON reader's failure text without the file text it quotes ("; last read: '...'"): stored
// files hold what users pasted, and one damaged string can be megabytes long.
std::string parse_reason_without_text(std::string_view reason);

// Short forms used throughout the store.
inline Error invalid_id(std::string id, std::string reason) {
    return into_io_error(store_err::InvalidId{std::move(id), std::move(reason)});
}
inline Error too_large(std::string kind, std::uint64_t limit, std::uint64_t actual) {
    return into_io_error(store_err::TooLarge{std::move(kind), limit, actual});
}
inline Error corrupt(std::string kind, std::string message) {
    return into_io_error(store_err::Corrupt{std::move(kind), std::move(message)});
}
inline Error future_schema(std::string kind, std::uint32_t found, std::uint32_t supported) {
    return into_io_error(store_err::FutureSchema{std::move(kind), found, supported});
}
inline Error unsafe_file(std::filesystem::path path, std::string reason) {
    return into_io_error(store_err::UnsafeFile{std::move(path), std::move(reason)});
}
inline Error ownership_conflict(std::string id, StorageOwner owner, std::string operation) {
    return into_io_error(store_err::OwnershipConflict{std::move(id), owner, std::move(operation)});
}

}  // namespace quorvel::capabilities::session
