// Where a session's prompt parts come from: its context source and short model names.
#include "coding/parts/prompt_sources.hpp"

namespace quorvel::coding::parts {

capabilities::session::context::SessionContext session_context_source(std::filesystem::path working_dir,
                                                                      std::filesystem::path user_data_dir,
                                                                      EnvSnapshot env) {
    return capabilities::session::context::SessionContext(std::move(working_dir), std::move(user_data_dir),
                                                          std::move(env));
}

}  // namespace quorvel::coding::parts

namespace quorvel::coding::vision {

std::string_view model_short_name(std::string_view model) {
    auto slash = model.rfind('/');
    return slash == std::string_view::npos ? model : model.substr(slash + 1);
}

}  // namespace quorvel::coding::vision
