// The crash-point hook: one atomic pointer, null in the product.
#include "base/crash_point.hpp"

#include <atomic>

namespace quorvel::crash_point {

namespace {
std::atomic<Hook> installed_hook{nullptr};
}  // namespace

void install(Hook hook) { installed_hook.store(hook, std::memory_order_release); }

void reach(std::string_view name, std::uint64_t count) {
    if (Hook hook = installed_hook.load(std::memory_order_acquire)) hook(name, count);
}

}  // namespace quorvel::crash_point
