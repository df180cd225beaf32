// The process end for poisoned locks.
#include "base/guarded.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvel {

void die_poisoned(std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
}

}  // namespace quorvel
