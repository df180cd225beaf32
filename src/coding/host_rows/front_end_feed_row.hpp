// The `front-end-feed` row: binds a front end outside the App to it and feeds it the App's facts.
#pragma once

#include <memory>

#include "coding/front_end/front_end_link.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::host_rows {

std::shared_ptr<plexus::Plugin> front_end_feed_row(front_end::FrontEndLink link);

}  // namespace quorvel::coding::host_rows
