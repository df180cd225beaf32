// RewindStoreError: the one error of every code rewind store operation, and its texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace quorvel::capabilities::session {

namespace rewind_err {
struct Unavailable { std::string message; };
struct InsufficientDisk { std::string message; };
struct Io { std::filesystem::path path; std::string error; };
struct Git { std::string context; std::string message; };
struct UnsafePath { std::string text; };
struct WorkspaceChanged { std::vector<std::string> paths; };
struct LedgerPersistence { std::string message; };
struct Compensation { std::string error; std::string compensation_error; };
}  // namespace rewind_err

struct RewindStoreError {
    using Variant = std::variant<rewind_err::Unavailable, rewind_err::InsufficientDisk, rewind_err::Io, rewind_err::Git,
                                 rewind_err::UnsafePath, rewind_err::WorkspaceChanged, rewind_err::LedgerPersistence,
                                 rewind_err::Compensation>;
    template <typename V>
        requires std::is_constructible_v<Variant, V&&>
    RewindStoreError(V&& v) : value(std::forward<V>(v)) {}
    Variant value;
    template <typename V>
    const V* as() const { return std::get_if<V>(&value); }
    // "{}: {}" for a file, "{} failed: {}" for a command, and so on.
    std::string display() const;
};

inline constexpr std::string_view kGitCommandContext = "workspace checkpoint git command";
inline constexpr std::string_view kGitInputContext = "workspace checkpoint git input";
inline constexpr std::string_view kInsufficientDisk = "insufficient free disk for a safe rewind (need ≥2 GiB)";
inline constexpr std::string_view kNoActiveLease = "rewind transaction requires an active session lease";

// The store error as one of our errors (message the display text); rewind_store_error() finds it again.
Error into_error(RewindStoreError error);
// The store error an Error carries, or null.
const RewindStoreError* rewind_store_error(const Error& error);

namespace rewind {
inline Error unavailable(std::string message) { return into_error(rewind_err::Unavailable{std::move(message)}); }
inline Error io(std::filesystem::path path, std::string error) {
    return into_error(rewind_err::Io{std::move(path), std::move(error)});
}
inline Error git_failed(std::string_view context, std::string message) {
    return into_error(rewind_err::Git{std::string(context), std::move(message)});
}
inline Error unsafe_path(std::string text) { return into_error(rewind_err::UnsafePath{std::move(text)}); }
inline Error ledger(std::string message) { return into_error(rewind_err::LedgerPersistence{std::move(message)}); }
inline Error compensation(std::string error, std::string compensation_error) {
    return into_error(rewind_err::Compensation{std::move(error), std::move(compensation_error)});
}
// The text of an error that is not a store error, for the Io kind: its whole chain.
std::string error_text(const Error& error);
}  // namespace rewind

}  // namespace quorvel::capabilities::session
