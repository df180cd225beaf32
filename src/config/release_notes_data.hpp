// The release notes compiled into the program (generated from config/release_notes/*.md).
#pragma once

#include <string_view>

namespace quorvel::config::changelog {

std::string_view release_notes_en();
std::string_view release_notes_zh();

}  // namespace quorvel::config::changelog
