// Texts, debug form and I/O kinds of SessionStoreError.
#include "capabilities/session/store_error.hpp"

#include <cstring>
#include <memory>

#include "base/debug_quote.hpp"

namespace quorvel::capabilities::session {

namespace {

std::string path_text(const std::filesystem::path& path) { return path.string(); }

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// an ErrorKind is added. `other` leaves the switch and shares the final return.
std::string_view io_kind_debug_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::not_found: return "NotFound";
        case ErrorKind::permission_denied: return "PermissionDenied";
        case ErrorKind::invalid_data: return "InvalidData";
        case ErrorKind::invalid_input: return "InvalidInput";
        case ErrorKind::would_block: return "WouldBlock";
        case ErrorKind::interrupted: return "Interrupted";
        case ErrorKind::timed_out: return "TimedOut";
        case ErrorKind::cancelled: return "Cancelled";
        case ErrorKind::other: break;
    }
    return "Other";
}

// A zero code means there is no system error number, which selects the Custom form. Code 2 with
// kind not_found starts as "Os { code: 2, kind: NotFound, message: ", followed by the quoted text.
std::string io_failure_debug(const IoFailure& f) {
    if (f.code != 0) {
        return "Os { code: " + std::to_string(f.code) + ", kind: " +
               std::string(io_kind_debug_name(f.kind)) + ", message: " + debug_quoted(f.message) + " }";
    }
    return "Custom { kind: " + std::string(io_kind_debug_name(f.kind)) +
           ", error: " + debug_quoted(f.message) + " }";
}

// Gives "[]" for an empty list; the separator is written before every item but the first.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_quoted(items[i]);
    }
    return out + "]";
}

// The one-line message for people, chosen by std::visit from the alternative held. Each
// alternative of SessionStoreError::Variant needs an overload here and in DebugText, otherwise the
// visit does not compile. into_io_error uses this text as the message of the Error it builds.
struct DisplayText {
    std::string operator()(const store_err::InvalidId& e) const {
        return "invalid session id " + debug_quoted(e.id) + ": " + e.reason;
    }
    std::string operator()(const store_err::NotFound& e) const {
        return "session file not found: " + path_text(e.path);
    }
    std::string operator()(const store_err::SessionInUse& e) const {
        // The path is left out of this text; the debug form has it.
        return "session " + debug_quoted(e.id) + " is already in use by another runtime";
    }
    std::string operator()(const store_err::AmbiguousId& e) const {
        // Gives only the number of matches; the debug form lists each location.
        return "session query " + debug_quoted(e.query) + " is ambiguous across " +
               std::to_string(e.matches.size()) + " locations";
    }
    std::string operator()(const store_err::LeaseMismatch& e) const {
        return "session lease for " + debug_quoted(e.id) + " belongs to " + path_text(e.actual) +
               ", expected " + path_text(e.expected);
    }
    std::string operator()(const store_err::OwnershipConflict& e) const {
        return "session " + debug_quoted(e.id) + " is owned by " +
               std::string(owner_display_name(e.owner)) + "; " + e.operation + " is not allowed";
    }
    std::string operator()(const store_err::TooLarge& e) const {
        // The unit reads "bytes/items" because the same error reports both byte lengths and
        // counts, such as the number of messages in validate_snapshot.
        return e.kind + " exceeds " + std::to_string(e.limit) + " bytes/items (actual " +
               std::to_string(e.actual) + ")";
    }
    std::string operator()(const store_err::FutureSchema& e) const {
        return e.kind + " schema v" + std::to_string(e.found) + " > supported v" +
               std::to_string(e.supported);
    }
    std::string operator()(const store_err::Corrupt& e) const {
        return "corrupt " + e.kind + ": " + e.message;
    }
    std::string operator()(const store_err::UnsafeFile& e) const {
        return "unsafe session file " + path_text(e.path) + ": " + e.reason;
    }
    std::string operator()(const store_err::Io& e) const {
        // IoFailure::display adds the system error number when there is one.
        return path_text(e.path) + ": " + e.source.display();
    }
    std::string operator()(const store_err::UncertainCommit& e) const {
        std::string joined;
        // Joins the rollback failures with "; ", so two of them read "first; second".
        for (std::size_t i = 0; i < e.rollback_errors.size(); ++i) {
            if (i) joined += "; ";
            joined += e.rollback_errors[i];
        }
        return "session " + debug_quoted(e.id) + " commit failed (" + e.commit_error +
               ") and rollback was incomplete: " + joined;
    }
};

// The structured counterpart of DisplayText: the alternative's name followed by its fields.
// Strings and paths are quoted through debug_quoted, which keeps them apart from the surrounding
// field syntax, while numbers and the owner's name stand bare.
struct DebugText {
    static std::string q(const std::filesystem::path& p) { return debug_quoted(path_text(p)); }
    std::string operator()(const store_err::InvalidId& e) const {
        return "InvalidId { id: " + debug_quoted(e.id) + ", reason: " + debug_quoted(e.reason) + " }";
    }
    std::string operator()(const store_err::NotFound& e) const {
        return "NotFound { path: " + q(e.path) + " }";
    }
    std::string operator()(const store_err::SessionInUse& e) const {
        return "SessionInUse { id: " + debug_quoted(e.id) + ", path: " + q(e.path) + " }";
    }
    std::string operator()(const store_err::AmbiguousId& e) const {
        std::string out = "AmbiguousId { query: " + debug_quoted(e.query) + ", matches: [";
        for (std::size_t i = 0; i < e.matches.size(); ++i) {
            if (i) out += ", ";
            out += "CatalogLocation { id: " + debug_quoted(e.matches[i].id) +
                   ", project_bucket: " + debug_quoted(e.matches[i].project_bucket) + " }";
        }
        return out + "] }";
    }
    std::string operator()(const store_err::LeaseMismatch& e) const {
        return "LeaseMismatch { id: " + debug_quoted(e.id) + ", expected: " + q(e.expected) +
               ", actual: " + q(e.actual) + " }";
    }
    std::string operator()(const store_err::OwnershipConflict& e) const {
        return "OwnershipConflict { id: " + debug_quoted(e.id) + ", owner: " +
               std::string(owner_display_name(e.owner)) + ", operation: " + debug_quoted(e.operation) + " }";
    }
    std::string operator()(const store_err::TooLarge& e) const {
        return "TooLarge { kind: " + debug_quoted(e.kind) + ", limit: " + std::to_string(e.limit) +
               ", actual: " + std::to_string(e.actual) + " }";
    }
    std::string operator()(const store_err::FutureSchema& e) const {
        return "FutureSchema { kind: " + debug_quoted(e.kind) + ", found: " + std::to_string(e.found) +
               ", supported: " + std::to_string(e.supported) + " }";
    }
    std::string operator()(const store_err::Corrupt& e) const {
        return "Corrupt { kind: " + debug_quoted(e.kind) + ", message: " + debug_quoted(e.message) + " }";
    }
    std::string operator()(const store_err::UnsafeFile& e) const {
        return "UnsafeFile { path: " + q(e.path) + ", reason: " + debug_quoted(e.reason) + " }";
    }
    std::string operator()(const store_err::Io& e) const {
        return "Io { path: " + q(e.path) + ", source: " + io_failure_debug(e.source) + " }";
    }
    std::string operator()(const store_err::UncertainCommit& e) const {
        return "UncertainCommit { id: " + debug_quoted(e.id) + ", commit_error: " +
               debug_quoted(e.commit_error) + ", rollback_errors: " + quoted_list(e.rollback_errors) + " }";
    }
};

}  // namespace

std::string_view owner_display_name(StorageOwner owner) {
    switch (owner) {
        case StorageOwner::Unconfirmed: return "Unconfirmed";
        case StorageOwner::Legacy: return "Legacy";
        case StorageOwner::Native: break;
    }
    return "Native";
}

IoFailure IoFailure::from_errno(int code) {
    IoFailure f;
    // errno_error is called just for its mapping from number to kind; the text comes from strerror
    // below.
    f.kind = errno_error(code, "").kind();
    f.code = code;
    f.message = std::strerror(code);
    return f;
}

IoFailure IoFailure::from_error(const Error& error) {
    // An attached system error number takes precedence: kind and text are then derived afresh from
    // the number, and the error's own message is not used. Without one, `code` stays 0 and
    // display() prints the message alone.
    if (const auto* os = error.detail<OsErrorCode>()) return from_errno(os->code);
    IoFailure f;
    f.kind = error.kind();
    f.message = error.root_message();
    return f;
}

std::string IoFailure::display() const {
    if (code == 0) return message;
    return message + " (os error " + std::to_string(code) + ")";
}

std::string SessionStoreError::display() const { return std::visit(DisplayText{}, value); }
std::string SessionStoreError::debug() const { return std::visit(DebugText{}, value); }

// The case numbers are positions in SessionStoreError::Variant, so reordering or inserting
// alternatives there changes the kinds without a compile error. Callers branch on the result:
// read_snapshot_opt and read_todo_sidecar treat not_found as a missing file.
ErrorKind SessionStoreError::io_kind() const {
    switch (value.index()) {
        case 0: case 3: case 4: return ErrorKind::invalid_input;
        case 1: return ErrorKind::not_found;
        case 2: return ErrorKind::would_block;
        case 5: return ErrorKind::permission_denied;
        case 6: case 7: case 8: case 9: return ErrorKind::invalid_data;
        // Passes on the kind of the underlying failure, so an Io error whose source is not_found
        // also counts as a missing file.
        case 10: return std::get<store_err::Io>(value).source.kind;
        // Reached by UncertainCommit, the last alternative, at index 11.
        default: return ErrorKind::other;
    }
}

Error into_io_error(SessionStoreError error) {
    // Kind and text have to be taken before the store error is moved into the detail below.
    Error out(error.io_kind(), error.display());
    out.with_detail(std::move(error));
    return out;
}

const SessionStoreError* store_error(const Error& error) { return error.detail<SessionStoreError>(); }

// Works on the wording of the JSON reader's messages, so the three search strings must match that
// wording exactly. A message with none of the known quotations is returned unchanged.
std::string parse_reason_without_text(std::string_view reason) {
    static constexpr std::string_view kOverflow = "number overflow parsing '";
    if (const auto at = reason.find(kOverflow); at != std::string_view::npos) {
        // Everything from the quoted number on is dropped: "number overflow parsing '1e999'"
        // becomes "number overflow".
        return std::string(reason.substr(0, at)) + "number overflow";
    }
    static constexpr std::string_view kQuoteStart = "; last read: '";
    static constexpr std::string_view kExpected = "'; expected ";
    const auto start = reason.find(kQuoteStart);
    if (start == std::string_view::npos) return std::string(reason);
    // Keeps the part before the quotation, usually where the reader stopped. Without an "expected"
    // part after it, this is the whole result.
    std::string out(reason.substr(0, start));
    // The quoted text may contain anything; the reader's own "; expected" part comes last.
    if (const auto expected = reason.rfind(kExpected); expected != std::string_view::npos && expected >= start) {
        // The +1 skips the closing quote: "bad value; last read: 'abc'; expected ']'" becomes "bad
        // value; expected ']'".
        out += reason.substr(expected + 1);
    }
    return out;
}

}  // namespace quorvel::capabilities::session
