// The fatal-error text: the chain without repeats, and the home hint for a store that may not write.
#include <gtest/gtest.h>

#include "capabilities/session/store_error.hpp"
#include "cli/fatal_error.hpp"

namespace quorvel::cli {
namespace {

// Checks how render_fatal_error joins a chain of messages into one line and when it adds the home
// hint. The helper builds the chain from the inside out: the last string becomes the root error
// and the others are wrapped around it in reverse, so the list must hold at least one string.
Error chained(std::vector<std::string> outer_first) {
    Error error(ErrorKind::other, outer_first.back());
    for (auto it = outer_first.rbegin() + 1; it != outer_first.rend(); ++it) error.context(*it);
    return error;
}

TEST(FatalError, ACauseThatAnOuterMessageQuotesIsShownOnce) {
    struct Case {
        std::vector<std::string> chain;
        std::string want;
    };
    // A message already contained in what was shown before it is dropped, and the walk goes on:
    // "outer says inner" hides "inner", yet "root" still follows.
    const Case cases[] = {
        {{"only"}, "only"},
        {{"loading config", "bad key"}, "loading config: bad key"},
        {{"reading x: permission denied", "permission denied"}, "reading x: permission denied"},
        {{"a", "b", "a"}, "a: b"},
        {{"outer says inner", "inner", "root"}, "outer says inner: root"},
    };
    for (const Case& c : cases) EXPECT_EQ(render_fatal_error(chained(c.chain)), c.want) << c.want;
}

TEST(FatalError, OnlyAStoreWriteRefusedByPermissionsAddsTheHomeHint) {
    namespace session = capabilities::session;
    const std::string hint = "\nOr keep the data somewhere you can write: export QUORVEL_HOME=\"<dir>\"";
    Error denied = session::into_io_error(session::store_err::Io{"/home/x/.quorvel/sessions", session::IoFailure::from_errno(EACCES)});
    denied.context("starting the session");
    const std::string text = render_fatal_error(denied);
    EXPECT_TRUE(text.starts_with("starting the session: ")) << text;
    EXPECT_TRUE(text.ends_with(hint)) << text;
    EXPECT_EQ(text.find('\n'), text.rfind('\n'));  // one hint line only

    // Each of these lacks one condition for the hint: a store failure that is not about
    // permissions, a permission failure outside the store, and a store error that is not an I/O
    // failure.
    Error other_io = session::into_io_error(session::store_err::Io{"/x", session::IoFailure::from_errno(ENOSPC)});
    Error plain_denied = errno_error(EACCES, "opening /x");
    Error not_io = session::into_io_error(session::store_err::NotFound{"/x"});
    for (const Error* e : {&other_io, &plain_denied, &not_io})
        EXPECT_EQ(render_fatal_error(*e).find('\n'), std::string::npos) << render_fatal_error(*e);

    EXPECT_EQ(fatal_error_report(chained({"boom"})), "\nQuorvel error: boom\n");
}

}  // namespace
}  // namespace quorvel::cli
