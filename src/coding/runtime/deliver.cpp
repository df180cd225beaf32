// Submitting input (refused until the delivery steps are written).
#include "coding/runtime/deliver.hpp"

#include "coding/runtime/command_admission.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

async::Task<void> deliver(RuntimeState&, command::Deliver request) {
    (void)request.reply.send(refused_command_error(4));
    co_return;
}

}  // namespace quorvel::coding::runtime
