// Session id rules, the reported id of a refused one and storage ids.
#include "capabilities/session/ids.hpp"

#include <gtest/gtest.h>

#include "capabilities/session/store_error.hpp"

namespace quorvel::capabilities::session {
namespace {

// Gives "" for an accepted id, so a table row can state acceptance and refusal in one column. "?"
// stands for an error of another kind and matches no row. A refused id is expected to carry a
// store error.
std::string reason_of(std::string_view id) {
    auto r = validate_session_id(id);
    if (r) return "";
    const auto* invalid = store_error(r.error())->as<store_err::InvalidId>();
    return invalid ? invalid->reason : "?";
}

TEST(SessionIds, RulesInOrder) {
    const std::string three_byte(43 * 3, 'x');
    std::string chinese;
    // 43 characters of three bytes each: far below 128 characters but one byte over the limit, so
    // this id is refused only if bytes are counted.
    for (int i = 0; i < 43; ++i) chinese += "\u4e2d";  // 129 bytes
    struct Case {
        std::string id;
        const char* reason;  // empty: accepted
    };
    // Where several rules apply, the reason shows which comes first: `C:\x` has a colon too but is
    // refused for its separator, and `.` counts as a dot component, not as an id ending in a dot.
    // Device names match in either case and also before an extension, as `nul.events` shows, but
    // not as part of a longer word.
    const Case cases[] = {
        {"", "must not be empty"},
        {std::string(128, 'a'), ""},
        {std::string(129, 'a'), "exceeds the maximum byte length"},
        {chinese, "exceeds the maximum byte length"},
        {".", "dot path components are not allowed"},
        {"..", "dot path components are not allowed"},
        {"..a", ""},
        {"a..b", ""},
        {"a/b", "path separators and absolute paths are not allowed"},
        {"C:\\x", "path separators and absolute paths are not allowed"},
        {"C:x", "contains a control or filesystem-reserved character"},
        {"a\tb", "contains a control or filesystem-reserved character"},
        {"a\x7f", "contains a control or filesystem-reserved character"},
        {"a\u0085b", "contains a control or filesystem-reserved character"},
        {"a?b", "contains a control or filesystem-reserved character"},
        {"a.", "must not end with a dot or space"},
        {"a ", "must not end with a dot or space"},
        {"con", "is a reserved Windows device name"},
        {"Con.txt", "is a reserved Windows device name"},
        {"nul.events", "is a reserved Windows device name"},
        {"COM1", "is a reserved Windows device name"},
        {"lpt9.x", "is a reserved Windows device name"},
        {"COM0", ""},
        {"COM10", ""},
        {"LPT", ""},
        {"CONSOLE", ""},
        {"xCON", ""},
        {"2026-01-02-abc~team", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(reason_of(c.id), c.reason) << c.id;
}

TEST(SessionIds, ReportedIdIsCutTo128CharactersWithEllipsis) {
    // The 201 bytes are over the limit, so the refused id is itself too long to report whole. The
    // first 128 characters are kept and the ellipsis comes on top, which makes 129 characters.
    auto r = validate_session_id(std::string(200, 'a') + "/");
    ASSERT_FALSE(r);
    const auto* invalid = store_error(r.error())->as<store_err::InvalidId>();
    EXPECT_EQ(invalid->id, std::string(128, 'a') + "\u2026");
    auto short_one = validate_session_id("a/b");
    EXPECT_EQ(store_error(short_one.error())->as<store_err::InvalidId>()->id, "a/b");
}

// The rules above refuse a slash but accept a tilde, so an id with slashes becomes one that can
// name a file.
TEST(SessionIds, StorageIdReplacesSlashes) { EXPECT_EQ(storage_id("team/alice/1"), "team~alice~1"); }

}  // namespace
}  // namespace quorvel::capabilities::session
