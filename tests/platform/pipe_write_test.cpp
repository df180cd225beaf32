// Standard input pipes of process trees and writes to a pipe whose reader is gone.
#include "platform/pipe_write.hpp"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/env.hpp"
#include "platform/process_tree.hpp"
#include "support/process_probe.hpp"

namespace quorvel::platform::pipe_write_test {

TEST(PipeStdin, TheChildReadsWhatIsWrittenAndSeesTheEndWhenTheWriterCloses) {
    SpawnSpec spec{"bash", {"-c", "wc -c; read -r line || echo eof"}, process_env(), std::nullopt};
    spec.pipe_stdin = true;
    auto tree = ProcessTree::spawn(spec);
    ASSERT_TRUE(tree) << tree.error().message();
    UniqueFd in = tree->take_stdin();
    ASSERT_GE(in.get(), 0);
    EXPECT_EQ(write_without_sigpipe(in.get(), "hello\n").written, 6u);
    in = UniqueFd();
    UniqueFd out = tree->take_stdout();
    EXPECT_EQ(quorvel::testing::read_fd_until(out.get()), "6\neof\n");
    EXPECT_EQ(tree->wait()->code, 0);

    // Without asking, there is no input pipe and the child reads /dev/null.
    auto plain = ProcessTree::spawn({"bash", {"-c", "wc -c"}, process_env(), std::nullopt});
    ASSERT_TRUE(plain);
    EXPECT_LT(plain->take_stdin().get(), 0);
    UniqueFd plain_out = plain->take_stdout();
    EXPECT_EQ(quorvel::testing::read_fd_until(plain_out.get()), "0\n");
    (void)plain->wait();
}

TEST(PipeWrite, AGoneReaderGivesEpipeAndNoSignal) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd reader(fds[0]);
    UniqueFd writer(fds[1]);
    EXPECT_EQ(write_without_sigpipe(writer.get(), "abc").written, 3u);
    reader = UniqueFd();
    // Without the guard this write would end the test process with SIGPIPE.
    const PipeWrite failed = write_without_sigpipe(writer.get(), "more");
    EXPECT_EQ(failed.error, EPIPE);
    EXPECT_EQ(failed.written, 0u);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace quorvel::platform::pipe_write_test
