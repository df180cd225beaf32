// Process entry of the `quorvel` executable.
#include "cli/entry.hpp"

int main(int argc, char** argv) { return quorvel::cli::entry_main(argc, argv); }
