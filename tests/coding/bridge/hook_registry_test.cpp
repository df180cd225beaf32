// The hook registry's message cache: a hit only while the log holds the same records.
#include "coding/host_rows/hook_registry.hpp"

#include <gtest/gtest.h>

#include "harness/fixture.hpp"
#include "harness/session.hpp"

namespace quorvel::coding {
namespace {

namespace ev = kernel::session::ev;
using harness::testing::record;

class HookRegistryCacheTest : public harness::testing::HarnessFixture {
protected:
    host_rows::HookRegistry hooks;
    harness::AgentRef agent = make("main");

    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const kernel::Message& m : *hooks.log_messages(*agent->session(), 1, 1)) out.push_back(m.text);
        return out;
    }
};

// The log's length comes back to the cached one while its records change.
TEST_F(HookRegistryCacheTest, ChangedRecordsAtTheSameLengthAreNotServedFromTheCache) {
    commit(agent, ev::UserMessage{1, "hi", {}});
    commit(agent, ev::AssistantChunk{1, 1, "hel", false});
    const std::vector<std::string> streaming = texts();
    EXPECT_EQ(texts(), streaming);  // a hit while nothing changed

    // The reply takes its one streamed piece's place.
    commit(agent, ev::AssistantMessage{1, 1, "hello", "", {}, {}, {}});
    ASSERT_EQ(harness::session::log_len(*agent->session()), 2u);
    EXPECT_EQ(texts(), (std::vector<std::string>{"hi", "hello"}));

    // A restore of other records of the same length.
    harness::session::restore(*agent->session(), {record(1, ev::UserMessage{1, "other", {}}),
                                                  record(2, ev::AssistantMessage{1, 1, "reply", "", {}, {}, {}})});
    EXPECT_EQ(texts(), (std::vector<std::string>{"other", "reply"}));
}

}  // namespace
}  // namespace quorvel::coding
