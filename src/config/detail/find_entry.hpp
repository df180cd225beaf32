// Looking up a configuration table entry by name without throwing.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::config::detail {

template <class Map>
const typename Map::mapped_type* find_entry(const Map& map, std::string_view name) {
    auto it = map.find(std::string(name));
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace quorvel::config::detail
