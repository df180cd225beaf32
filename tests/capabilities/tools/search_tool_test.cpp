// The paths the search tools show: the quick tail taken for plain paths below the working
// directory must read exactly as the component-wise relative form.
#include "capabilities/tools/search_tool.hpp"

#include <gtest/gtest.h>

#include "capabilities/tools/display_path.hpp"

namespace quorvel::capabilities::tools {
namespace {

TEST(ShownSearchPath, ReadsAsTheComponentWiseRelativeForm) {
    struct Case {
        const char* file;
        const char* working_dir;
        const char* shown;
    };
    const Case cases[] = {
        {"/w/src/a.c", "/w", "src/a.c"},
        {"/w/src/a.c", "/w/", "src/a.c"},
        {"/w//src/./a.c", "/w", "src/a.c"},
        {"/w/./src/a.c", "/w", "src/a.c"},
        {"/w/src/../a.c", "/w", "src/../a.c"},
        {"/wx/a.c", "/w", "/wx/a.c"},
        {"/w/a.c", "/", "w/a.c"},
        {"/w/src/caf\xC3\xA9.c", "/w", "src/caf\xC3\xA9.c"},
        {"/w/bad\xFF.c", "/w", "bad\xEF\xBF\xBD.c"},
        {"/w/back\\slash.c", "/w", "back/slash.c"},
        {"/w", "/w", ""},
        {"/w/a.c", "/w/./", "a.c"},
        {"/w/src/", "/w", "src"},
        {"rel/a.c", "rel", "a.c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " under " + c.working_dir);
        const std::string shown = shown_search_path(c.file, c.working_dir);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(shown, display_path_text(relative_display(c.file, c.working_dir)));
    }
}

}  // namespace
}  // namespace quorvel::capabilities::tools
