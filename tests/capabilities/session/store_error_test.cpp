// Store error texts, debug forms, I/O kinds and recovery from our Error.
#include "capabilities/session/store_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace quorvel::capabilities::session {
namespace {

// Pins the exact texts, kinds and debug forms that the session store's errors produce, and shows
// that a typed error survives being wrapped in the general Error. Each variant is built by
// position from its fields, so the expected strings also fix the field order. Wrapping goes
// through into_io_error, and store_error finds the variant again.
TEST(SessionStoreError, DisplayTextsAndKinds) {
    struct Case {
        SessionStoreError error;
        std::string display;
        ErrorKind kind;
    };
    // Ids are quoted and escaped, so s"1 appears with a backslash before its quote. AmbiguousId
    // reports only the number of matches, 3 here, and not the matches themselves. In LeaseMismatch
    // the second field is the expected path and the third the actual one, while the text names
    // them in the opposite order.
    const Case cases[] = {
        {store_err::InvalidId{"a/b", "path separators and absolute paths are not allowed"},
         R"(invalid session id "a/b": path separators and absolute paths are not allowed)", ErrorKind::invalid_input},
        {store_err::NotFound{"/s/x.index"}, "session file not found: /s/x.index", ErrorKind::not_found},
        {store_err::SessionInUse{"s\"1", "/s/s1.lease"}, R"(session "s\"1" is already in use by another runtime)",
         ErrorKind::would_block},
        {store_err::AmbiguousId{"ab", {{"ab1", "0123"}, {"ab2", "4567"}, {"ab3", "89ab"}}},
         R"(session query "ab" is ambiguous across 3 locations)", ErrorKind::invalid_input},
        {store_err::LeaseMismatch{"s", "/p/s.lease", "/q/s.lease"},
         R"(session lease for "s" belongs to /q/s.lease, expected /p/s.lease)", ErrorKind::invalid_input},
        {store_err::OwnershipConflict{"s", StorageOwner::Legacy, "update native metadata"},
         R"(session "s" is owned by Legacy; update native metadata is not allowed)", ErrorKind::permission_denied},
        {store_err::TooLarge{"session meta", 4194304, 4194305}, "session meta exceeds 4194304 bytes/items (actual 4194305)",
         ErrorKind::invalid_data},
        {store_err::FutureSchema{"session events", 16, 15}, "session events schema v16 > supported v15",
         ErrorKind::invalid_data},
        {store_err::Corrupt{"session meta", "bad"}, "corrupt session meta: bad", ErrorKind::invalid_data},
        {store_err::UnsafeFile{"/s/x.meta", "why"}, "unsafe session file /s/x.meta: why", ErrorKind::invalid_data},
        {store_err::Io{"/s/x", IoFailure::from_errno(EACCES)}, "/s/x: Permission denied (os error 13)",
         ErrorKind::permission_denied},
        {store_err::UncertainCommit{"s", "x", {"e1", "e2"}},
         R"(session "s" commit failed (x) and rollback was incomplete: e1; e2)", ErrorKind::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        // The display text labels a kind mismatch, since the cases carry no name of their own.
        EXPECT_EQ(c.error.io_kind(), c.kind) << c.display;
    }
}

TEST(SessionStoreError, TravelsInsideErrorAndIsRecovered) {
    Error error = into_io_error(store_err::SessionInUse{"s1", "/p/s1.lease"});
    EXPECT_EQ(error.kind(), ErrorKind::would_block);
    EXPECT_EQ(error.message(), R"(session "s1" is already in use by another runtime)");
    // Context is added before the lookup to show that an outer message does not hide the typed
    // error or its fields.
    error.context("opening session");
    const SessionStoreError* back = store_error(error);
    ASSERT_NE(back, nullptr);
    ASSERT_NE(back->as<store_err::SessionInUse>(), nullptr);
    EXPECT_EQ(back->as<store_err::SessionInUse>()->path, "/p/s1.lease");
    // An Error that never held a store error gives null, so callers must test the pointer before
    // using it.
    EXPECT_EQ(store_error(Error("plain")), nullptr);
}

TEST(SessionStoreError, DebugFormNamesVariantAndFieldsInOrder) {
    // The real newline in the id comes out as a backslash and an n; inside the raw string these
    // are two plain characters.
    EXPECT_EQ(SessionStoreError(store_err::InvalidId{"a\nb", "r"}).debug(), R"(InvalidId { id: "a\nb", reason: "r" })");
    EXPECT_EQ(SessionStoreError(store_err::OwnershipConflict{"s", StorageOwner::Native, "op"}).debug(),
              R"(OwnershipConflict { id: "s", owner: Native, operation: "op" })");
    EXPECT_EQ(SessionStoreError(store_err::Io{"/x", IoFailure::from_errno(ENOENT)}).debug(),
              R"(Io { path: "/x", source: Os { code: 2, kind: NotFound, message: "No such file or directory" } })");
    // The debug form keeps the rollback errors as a quoted list, whereas the display text joins
    // them with "; ".
    EXPECT_EQ(SessionStoreError(store_err::UncertainCommit{"s", "c", {"a", "b"}}).debug(),
              R"(UncertainCommit { id: "s", commit_error: "c", rollback_errors: ["a", "b"] })");
}

}  // namespace
}  // namespace quorvel::capabilities::session
