// The display texts of the rewind store's errors.
#include "capabilities/session/rewind_error.hpp"

#include <cstring>

namespace quorvel::capabilities::session {

namespace {

// Joins one lambda per error kind into a single overload set: it inherits from each and brings in
// their call operators, so std::visit picks the one for the held kind.
template <class... F>
struct RewindErrorVisitor : F... {
    using F::operator()...;
};
// Lets the lambda types, which cannot be spelled, be deduced from the braces.
template <class... F>
RewindErrorVisitor(F...) -> RewindErrorVisitor<F...>;

// The paths "a" and "b" give "a, b"; an empty list gives an empty text.
std::string rewind_join_paths(const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& p : paths) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

ErrorKind rewind_error_kind(const RewindStoreError& error) {
    if (error.as<rewind_err::UnsafePath>() || error.as<rewind_err::WorkspaceChanged>()) return ErrorKind::invalid_data;
    return ErrorKind::other;
}

}  // namespace

// There is no catch-all lambda, so a kind added to the variant does not compile until it gets its
// text here.
std::string RewindStoreError::display() const {
    return std::visit(
        RewindErrorVisitor{
            [](const rewind_err::Unavailable& e) { return e.message; },
            [](const rewind_err::InsufficientDisk& e) { return e.message; },
            [](const rewind_err::Io& e) { return e.path.string() + ": " + e.error; },
            [](const rewind_err::Git& e) { return e.context + " failed: " + e.message; },
            [](const rewind_err::UnsafePath& e) { return "unsafe workspace checkpoint path: " + e.text; },
            [](const rewind_err::WorkspaceChanged& e) {
                return "workspace changed after checkpoint: " + rewind_join_paths(e.paths);
            },
            [](const rewind_err::LedgerPersistence& e) { return "rewind ledger persistence failed: " + e.message; },
            [](const rewind_err::Compensation& e) {
                // Keeps both texts, the first failure ahead of the failed compensation.
                return e.error + "; rewind compensation failed: " + e.compensation_error;
            },
        },
        value);
}

Error into_error(RewindStoreError error) {
    // The text is built here, before the next line moves the error into the detail.
    Error out(rewind_error_kind(error), error.display());
    out.with_detail(std::move(error));
    return out;
}

const RewindStoreError* rewind_store_error(const Error& error) { return error.detail<RewindStoreError>(); }

namespace rewind {
std::string error_text(const Error& error) { return error.to_string(); }
}  // namespace rewind

}  // namespace quorvel::capabilities::session
