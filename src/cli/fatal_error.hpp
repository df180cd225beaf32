// The one-line report of an error that ends the process, with a hint where the home cannot be written.
#pragma once

#include <string>

#include "base/error.hpp"

namespace quorvel::cli {

// The chain, outermost first, joined by ": "; a message that an outer one already quotes is left
// out. When the session store could not write because permission was denied, a second line says
// how to keep the data elsewhere (a shell assignment of QUORVEL_HOME).
std::string render_fatal_error(const Error& error);

// "\nQuorvel error: <render_fatal_error>\n", as standard error shows it.
std::string fatal_error_report(const Error& error);

}  // namespace quorvel::cli
