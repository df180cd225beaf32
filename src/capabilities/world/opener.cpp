// The local opener: xdg-open on a blocking thread, with paths made absolute.
#include "capabilities/world/opener.hpp"

#include <cctype>
#include <filesystem>

#include "base/async/runtime.hpp"
#include "platform/desktop_open.hpp"

namespace quorvel::capabilities::world {

bool looks_like_url(std::string_view target) {
    const auto colon = target.find(':');
    if (colon == std::string_view::npos || colon < 2) return false;
    if (!std::isalpha(static_cast<unsigned char>(target.front()))) return false;
    for (char c : target.substr(0, colon)) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::string LocalOpener::display() const { return "the desktop's default handlers (xdg-open)"; }

async::Task<Result<void>> LocalOpener::open(std::string target) const {
    if (!looks_like_url(target) && !target.empty()) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(target, ec);
        if (ec) co_return Error(ErrorKind::invalid_input, ec.message()).context("opening " + target);
        target = absolute.lexically_normal().string();
    }
    EnvSnapshot env = env_ ? *env_ : process_env();
    auto run = [target = std::move(target), env = std::move(env)] {
        return platform::open_with_default_handler(target, env);
    };
    co_return co_await async::spawn_blocking(std::move(run));
}

}  // namespace quorvel::capabilities::world
