// The "this session" description: which session it picks, when it stays silent, and its lines.
#include "harness/session_notice.hpp"

#include <map>

#include "fixture.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;

// Stands in for the log folder without touching the disk. The path is made from the id alone, and
// a header exists only for an id that a test has put into `headers`.
class FakeLogFiles final : public SessionLogFiles {
public:
    // The transparent comparator `std::less<>` lets `find` take the `string_view` directly,
    // without building a string for each lookup.
    std::map<std::string, kernel::session::SessionHeader, std::less<>> headers;
    std::filesystem::path event_log(std::string_view id) const override {
        return "/logs/" + std::string(id) + ".events";
    }
    std::optional<kernel::session::SessionHeader> read_header(std::string_view id) const override {
        auto it = headers.find(id);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
};

class SessionNoticeTest : public HarnessFixture {
protected:
    // Shared because the provider made by `session_notice_provider` is given this pointer, while
    // direct calls to `session_notice` take the object by reference.
    std::shared_ptr<FakeLogFiles> files = std::make_shared<FakeLogFiles>();

    AgentRef make_kept(std::string name, bool persist = true) {
        AgentSpec spec;
        spec.session_id = std::move(name);
        spec.persist = persist;
        auto created = create(std::move(spec));
        EXPECT_TRUE(created);
        return created ? *created : nullptr;
    }
};

// An agent's own context settles which session is meant. From `root` there is no such session, so
// the notice falls back to a live agent only when there is exactly one.
TEST_F(SessionNoticeTest, PicksTheRealmsSessionElseTheOnlyAgent) {
    EXPECT_EQ(operations::session_notice(root, *files), std::nullopt) << "no agent at all";
    auto a = make_kept("a");
    // No header was stored for "a", so the text is the path line alone; a missing header shortens
    // the notice but doesn't silence it.
    EXPECT_EQ(operations::session_notice(root, *files), "event log: /logs/a.events") << "the only live agent";
    auto b = make_kept("b");
    EXPECT_EQ(operations::session_notice(root, *files), std::nullopt) << "two agents: none can be told apart";
    EXPECT_EQ(operations::session_notice(b->context(), *files), "event log: /logs/b.events");
    auto quiet = make_kept("quiet", /*persist=*/false);
    EXPECT_EQ(operations::session_notice(quiet->context(), *files), std::nullopt) << "not persisted";
}

// Each optional line appears only when its header field is set. The fork line depends on the
// parent id and not on the count, so a parent with 0 inherited events still gets one.
TEST_F(SessionNoticeTest, HeaderLines) {
    struct Case {
        kernel::session::SessionHeader header;
        std::string expected;
    };
    const std::string log = "event log: /logs/s.events\n  started at: 1700000000123 (unix ms, as the log recorded it)";
    const Case cases[] = {
        {{15, "s", 1700000000123, std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt}, log},
        {{15, "s", 1700000000123, "/work/p", std::nullopt, 0, std::nullopt, std::nullopt}, log + "\n  working directory: /work/p"},
        {{15, "s", 1700000000123, "/work/p", "parent-1", 12, std::nullopt, std::nullopt},
         log + "\n  working directory: /work/p\n  forked from: parent-1 (the first 12 events are inherited)"},
        {{15, "s", 1700000000123, std::nullopt, "parent-1", 0, std::nullopt, std::nullopt},
         log + "\n  forked from: parent-1 (the first 0 events are inherited)"},
    };
    auto s = make_kept("s");
    for (const Case& c : cases) {
        // The same live session is asked again after its header has been replaced, so the notice
        // must read the header on every call; a remembered one would fail from the second case on.
        files->headers["s"] = c.header;
        EXPECT_EQ(operations::session_notice(s->context(), *files), c.expected);
    }
}

TEST_F(SessionNoticeTest, RegisteredAsASessionDescription) {
    auto registry_ops = std::make_shared<OperationsRegistry>();
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Operations>(root, registry_ops));
    // The provider runs when descriptions are collected, not when it is registered, so the agent
    // made further down still shows up.
    operations::describe_with(root, DescriptionKind::Session, "sessions/this-session", 10,
                              operations::session_notice_provider(files));
    // With no agent the provider has nothing to say, and that must leave the list empty instead of
    // adding an empty text.
    EXPECT_TRUE(operations::collect(root, DescriptionKind::Session).empty());
    auto a = make_kept("a");
    EXPECT_EQ(operations::collect(a->context(), DescriptionKind::Session),
              std::vector<std::string>{"event log: /logs/a.events"});
    // Collecting another kind must not return this description, even for a context that has one.
    EXPECT_TRUE(operations::collect(a->context(), DescriptionKind::Knob).empty());
}

}  // namespace
}  // namespace quorvel::harness
