// Pipe writes with SIGPIPE blocked for the calling thread while they run.
#include "platform/pipe_write.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace quorvel::platform {

PipeWrite write_without_sigpipe(int fd, std::string_view bytes) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);

    PipeWrite out;
    ssize_t n = 0;
    do {
        n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        out.written = static_cast<std::size_t>(n);
    } else {
        out.error = errno;
        if (out.error == EPIPE && !was_pending) {
            // Take the signal this write raised, so unblocking does not deliver it.
            const timespec now{0, 0};
            while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return out;
}

}  // namespace quorvel::platform
