// Where a session's project instructions and context block are read from.
#include "coding/parts/prompt_sources.hpp"

namespace quorvel::coding::parts {

capabilities::session::context::SessionContext session_context_source(std::filesystem::path working_dir,
                                                                      std::filesystem::path user_data_dir,
                                                                      EnvSnapshot env) {
    return capabilities::session::context::SessionContext(std::move(working_dir), std::move(user_data_dir),
                                                          std::move(env));
}

}  // namespace quorvel::coding::parts
