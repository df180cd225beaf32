// The three standard descriptors as the process starts.
#pragma once

namespace quorvel::cli {

// Gives each closed standard descriptor (0, 1, 2) a stand-in, so that no file, socket or pipe the
// process opens later takes its number and receives what is meant for the console. Input reads
// /dev/null (end of file at once); output descriptors are opened read-only, so a write to them
// still fails as it did on the closed descriptor.
void guard_standard_descriptors();

}  // namespace quorvel::cli
