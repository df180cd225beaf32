// A git remote over plain HTTP on loopback that answers every request with 401 and a Basic
// challenge, so git needs credentials it may not prompt for.
#pragma once

#include <cstddef>
#include <string>

#include "peers/scripted_model_server.hpp"

namespace quorvel::test_peers {

class GitAuthServer {
public:
    // Answers up to `challenges` requests with 401 (git makes one or two per command).
    explicit GitAuthServer(std::size_t challenges = 8);

    // http://127.0.0.1:<port>/repo.git
    std::string repo_url() const;
    // Requests for the git smart-HTTP endpoints seen so far.
    std::size_t git_requests() const;

private:
    ScriptedModelServer server_;
};

}  // namespace quorvel::test_peers
