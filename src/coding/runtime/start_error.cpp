// Texts of RuntimeStartError and the mapping of preparation failures.
#include "coding/runtime/start_error.hpp"

#include "capabilities/session/store_error.hpp"

namespace quorvel::coding::runtime {

// Turns start failures into display text and sorts preparation errors into kinds. startup_result
// looks inside the error for a session store refusal and keeps just the session id, which message
// then sets into its sentence.
std::string RuntimeStartError::message() const {
    switch (kind_) {
        case Kind::PrepareFailed: return "coding runtime prepare failed: " + detail_;
        case Kind::SessionInUse: return "session " + detail_ + " is already in use by another runtime";
        case Kind::ProviderFailed: return "coding runtime provider failed: " + detail_;
        case Kind::AssembleFailed: return "coding runtime assemble failed: " + detail_;
    }
    // Reached only by a value outside the enumeration, since each kind returns above.
    return {};
}

RuntimeStartError startup_result(const Error& error) {
    if (const auto* store = capabilities::session::store_error(error)) {
        if (const auto* in_use = store->as<capabilities::session::store_err::SessionInUse>())
            return RuntimeStartError::session_in_use(in_use->id);
    }
    return RuntimeStartError::prepare_failed(error);
}

}  // namespace quorvel::coding::runtime
