// The `skills` row (the markdown skill catalogue, its tools, commands and automatic selection) and
// the `skills-advert` row (one sentence telling the model how many skills there are).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "plexus/plugin.hpp"

namespace quorvel::harness::skills_rows {

// The operations entry of the `skills` row for `count` loaded skills.
std::string operations_text(std::size_t count);

std::shared_ptr<plexus::Plugin> skills_row();
std::shared_ptr<plexus::Plugin> skills_advert_row();

}  // namespace quorvel::harness::skills_rows
