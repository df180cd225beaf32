// The agent handle's front end in the `ui` seam: it hands the start-up prompt to the runner and
// then waits until the driver lets go.
#pragma once

#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "harness/handle/agent_handle.hpp"
#include "harness/ui.hpp"

namespace quorvel::harness::handle {

class HandleUi final : public plexus::Ui {
public:
    HandleUi(MessageSender commands, DoneReceiver done);

    std::string describe() const override;
    async::Task<Result<void>> run(plexus::Context ctx, std::optional<std::string> prompt) override;

private:
    Guarded<std::optional<MessageSender>> commands_{"commands poisoned"};
    Guarded<std::optional<DoneReceiver>> done_{"done poisoned"};
};

}  // namespace quorvel::harness::handle
