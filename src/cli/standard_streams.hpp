// The three standard descriptors as the process starts.
#pragma once

namespace quorvel::cli {

// Gives each closed standard descriptor (0, 1, 2) a stand-in, so that no file, socket or pipe the
// process opens later takes its number and receives what is meant for the console. Input reads
// /dev/null (end of file at once); output descriptors are opened read-only, so a write to them
// still fails as it did on the closed descriptor.
void guard_standard_descriptors();

// A reader that went away (`quorvel -p … | head -1`) makes writes fail with EPIPE, which the
// writers report and end on, instead of killing the process in the middle of a session write.
// Children start with every signal at its default again.
void ignore_broken_pipe_signal();

}  // namespace quorvel::cli
