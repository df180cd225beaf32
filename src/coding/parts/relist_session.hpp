// Putting a resumed session that was made for delegated work back into the session pickers.
#pragma once

#include "coding/parts/runtime_parts.hpp"

namespace quorvel::coding::parts {

// A resumed session whose metadata says `delegated` becomes `manual` under the metadata lock. The
// person chose it, so hiding it again would lose it; a failure is only logged.
void relist_resumed_session(const RuntimeParts& parts);

}  // namespace quorvel::coding::parts
