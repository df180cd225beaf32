// The middleware registry's map and its mounted-elsewhere names.
#include "coding/host_rows/middleware_registry.hpp"

#include <mutex>

namespace quorvel::coding::host_rows {

// Keeps middlewares by name, plus a separate set of names that row_names leaves out. One shared
// mutex guards both containers: the two writers take it exclusively, the two readers share it.
// Marking a name does not remove its middleware, so find still returns it.
void MiddlewareRegistry::insert(std::string name, kernel::MiddlewareHandle middleware) {
    std::unique_lock lock(mutex_);
    middlewares_[std::move(name)] = std::move(middleware);
}

void MiddlewareRegistry::mark_mounted_elsewhere(std::string name) {
    std::unique_lock lock(mutex_);
    mounted_elsewhere_.insert(std::move(name));
}

kernel::MiddlewareHandle MiddlewareRegistry::find(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = middlewares_.find(name);
    return it == middlewares_.end() ? nullptr : it->second;
}

// Filters at call time, so inserting and marking a name may happen in either order, and a marked
// name without a middleware is harmless.
std::vector<std::string> MiddlewareRegistry::row_names() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, middleware] : middlewares_)
        if (!mounted_elsewhere_.contains(name)) out.push_back(name);
    return out;
}

}  // namespace quorvel::coding::host_rows
