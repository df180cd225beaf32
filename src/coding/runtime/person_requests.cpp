// Answers to requests for the person (refused until the answer steps are written).
#include "coding/runtime/person_requests.hpp"

#include "coding/runtime/command_admission.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

async::Task<void> answer_question(RuntimeState&, command::AnswerQuestion request) {
    (void)request.reply.send(refused_command_error(5));
    co_return;
}

}  // namespace quorvel::coding::runtime
