// The `session-native` row: the tree's own agent takes the coding runtime's session (its id, its
// resume flag, and without a store its carried history), and the model learns where it is kept.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "coding/parts/session_binding.hpp"
#include "kernel/message.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::session_store {

inline constexpr std::string_view kSessionNativeRowId = "session-native";

struct SessionNativeData {
    std::string product;  // the product name the texts use
    std::optional<std::string> session_id;
    std::shared_ptr<const parts::SessionStore> store;  // none: the conversation is not kept
    std::optional<kernel::SessionSnapshot> history;    // what the runtime was started with
    bool resume = false;
};

// The binding's session and store; it resumes when the binding loaded a stored session.
SessionNativeData session_native_data(std::string product, const parts::SessionBinding& binding,
                                      std::optional<kernel::SessionSnapshot> history = std::nullopt);

// Where the session's log is and what its metadata says, as of now.
std::string this_session_text(const parts::SessionStore& store, std::string_view session_id);

std::shared_ptr<plexus::Plugin> session_native_row(SessionNativeData data);

}  // namespace quorvel::coding::session_store
