// The step budget of a delegated agent's turns.
#include "harness/subagent/round_cap.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::subagent {

namespace {

class MemberRoundCap final : public RoundEndHandler {
public:
    explicit MemberRoundCap(std::uint32_t limit) : limit_(limit) {}
    plexus::Async<std::optional<kernel::StopReason>> decide(const RoundEnd& round) override {
        if (limit_ == 0 || round.step < limit_) co_return std::nullopt;
        co_return kernel::StopReason::MaxRounds;
    }

private:
    const std::uint32_t limit_;
};

}  // namespace

std::shared_ptr<RoundEndHandler> round_cap(std::uint32_t limit) { return std::make_shared<MemberRoundCap>(limit); }

}  // namespace quorvel::harness::subagent

#pragma GCC diagnostic pop
