// The credential-demanding git remote, as canned 401 replies of the scripted server.
#include "peers/git_auth_server.hpp"

namespace quorvel::test_peers {

// Queues a fixed number of 401 replies with a Basic challenge on a scripted server, then lets a
// test read the remote's address and count the requests git made.
GitAuthServer::GitAuthServer(std::size_t challenges) {
    for (std::size_t i = 0; i < challenges; ++i) {
        ScriptedReply reply = ScriptedReply::text(401, "Authentication required\n");
        reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"quorvel test remote\"");
        server_.push(std::move(reply));
    }
}

std::string GitAuthServer::repo_url() const { return server_.url("/repo.git"); }

std::size_t GitAuthServer::git_requests() const {
    std::size_t count = 0;
    // The trailing slash matters: a request for /repo.git itself is not counted.
    for (const RecordedRequest& request : server_.requests())
        if (request.target.starts_with("/repo.git/")) ++count;
    return count;
}

}  // namespace quorvel::test_peers
