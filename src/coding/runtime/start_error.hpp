// RuntimeStartError: why starting a coding runtime failed, in the words the front end shows.
#pragma once

#include <string>

#include "base/error.hpp"

namespace quorvel::coding::runtime {

class RuntimeStartError {
public:
    enum class Kind { PrepareFailed, SessionInUse, ProviderFailed, AssembleFailed };

    static RuntimeStartError prepare_failed(Error error) { return {Kind::PrepareFailed, error.to_string()}; }
    static RuntimeStartError session_in_use(std::string id) { return {Kind::SessionInUse, std::move(id)}; }
    static RuntimeStartError provider_failed(std::string message) { return {Kind::ProviderFailed, std::move(message)}; }
    static RuntimeStartError assemble_failed(std::string message) { return {Kind::AssembleFailed, std::move(message)}; }

    Kind kind() const { return kind_; }
    // The error's text; the session id for SessionInUse.
    const std::string& detail() const { return detail_; }
    // "coding runtime prepare failed: …", "session … is already in use by another runtime", …
    std::string message() const;

private:
    RuntimeStartError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// A failure preparing the parts or opening the session log: SessionInUse with the id when the
// session store refused the session because another runtime holds it, else PrepareFailed.
RuntimeStartError startup_result(const Error& error);

}  // namespace quorvel::coding::runtime
