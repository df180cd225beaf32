// Named moments inside multi-step writes where a crash would leave work half done. The product
// installs nothing here; a crash-test child installs a hook that kills its own process at a
// chosen moment, so that recovery can be checked against a real kill.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::crash_point {

// `count` numbers repeated moments of one name (the files restored so far, for instance).
using Hook = void (*)(std::string_view name, std::uint64_t count);

// Null removes the hook.
void install(Hook hook);
// Calls the installed hook, if any; free when none is installed.
void reach(std::string_view name, std::uint64_t count = 0);

}  // namespace quorvel::crash_point
