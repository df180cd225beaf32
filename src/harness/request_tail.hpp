// Reminders at the tail of one model request: they go out with it and never reach the log.
#pragma once

#include <string>
#include <utility>

#include "kernel/request.hpp"

namespace quorvel::harness::request {

inline void push_tail_message(kernel::ModelRequest& request, std::string text) {
    kernel::Message note;
    note.role = kernel::Role::User;
    note.synthetic = true;
    note.text = std::move(text);
    request.messages.push_back(std::move(note));
}

}  // namespace quorvel::harness::request
