// Texts of failed starts, and which preparation failures mean the session is held elsewhere.
#include "coding/runtime/start_error.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "capabilities/session/locks.hpp"
#include "capabilities/session/store_error.hpp"

namespace quorvel::coding::runtime {
namespace {

// Each kind puts its own fixed words before the detail. Context goes in front of the original
// message, so `reading x` under `tools` becomes `tools: reading x`.
TEST(RuntimeStartErrorText, FourTexts) {
    EXPECT_EQ(RuntimeStartError::prepare_failed(Error("reading x").context("tools")).message(),
              "coding runtime prepare failed: tools: reading x");
    EXPECT_EQ(RuntimeStartError::session_in_use("abc").message(),
              "session abc is already in use by another runtime");
    EXPECT_EQ(RuntimeStartError::provider_failed("no key").message(), "coding runtime provider failed: no key");
    EXPECT_EQ(RuntimeStartError::assemble_failed("bad row").message(), "coding runtime assemble failed: bad row");
}

TEST(RuntimeStartupResult, HeldSessionIsInUseEvenUnderContextOtherFailuresArePrepare) {
    // The process id keeps test processes running at the same time out of each other's folder;
    // leftovers under a reused id are removed first.
    const auto dir = std::filesystem::temp_directory_path() / ("start-error-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto held = capabilities::session::acquire_lease(dir, "sess-held");
    ASSERT_TRUE(held) << held.error().to_string();
    // `held` is still alive, so a second lease on the same id is refused even within one process.
    // That gives a genuine held-session error to classify.
    auto second = capabilities::session::acquire_lease(dir, "sess-held");
    ASSERT_FALSE(second);
    Error wrapped = std::move(second).error();
    wrapped.context("binding the session");

    // The added context must not hide the cause. The message names only the session and drops the
    // context, unlike the prepare failures below, which keep their text.
    const RuntimeStartError in_use = startup_result(wrapped);
    EXPECT_EQ(in_use.kind(), RuntimeStartError::Kind::SessionInUse);
    EXPECT_EQ(in_use.message(), "session sess-held is already in use by another runtime");

    // Other store errors and plain errors keep their whole text under the prepare message.
    const RuntimeStartError bad_id = startup_result(capabilities::session::invalid_id("../x", "bad character"));
    EXPECT_EQ(bad_id.kind(), RuntimeStartError::Kind::PrepareFailed);
    const RuntimeStartError plain = startup_result(Error(ErrorKind::not_found, "skills folder missing"));
    EXPECT_EQ(plain.message(), "coding runtime prepare failed: skills folder missing");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvel::coding::runtime
