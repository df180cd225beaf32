// The standard streams as a headless run's sink.
#include "cli/launch/headless_sink.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace quorvel::cli {

namespace headless_sink_detail {

// Keeps a process-wide headless flag and writes a run's text to the C standard streams, flushing
// after each piece so a reader sees it at once. Separate locks let the two streams proceed
// independently while keeping each piece whole.
std::atomic<bool> g_headless{false};

class StandardSink final : public HeadlessSink {
public:
    Result<void> out(std::string_view text) override {
        std::lock_guard lock(out_mutex_);
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            // Saved first, since later library calls may overwrite errno.
            const int code = errno;
            // Clears the stream's sticky error so it does not mark later writes as failed.
            std::clearerr(stdout);
            return Error(ErrorKind::other, std::string("writing standard output: ") + std::strerror(code));
        }
        return {};
    }
    void err(std::string_view text) override {
        std::lock_guard lock(err_mutex_);
        (void)std::fwrite(text.data(), 1, text.size(), stderr);
        (void)std::fflush(stderr);
    }

private:
    std::mutex out_mutex_;
    std::mutex err_mutex_;
};

}  // namespace headless_sink_detail

HeadlessSink& standard_sink() {
    // Built on first use; C++ makes this initialisation thread-safe.
    static headless_sink_detail::StandardSink sink;
    return sink;
}

void mark_process_headless() { headless_sink_detail::g_headless.store(true); }
bool process_is_headless() { return headless_sink_detail::g_headless.load(); }

}  // namespace quorvel::cli
