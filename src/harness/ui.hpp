// The `ui` seam's service: the front end the harness runs once it is assembled.
#pragma once

#include <optional>
#include <string>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "plexus/context.hpp"
#include "plexus/seams.hpp"

namespace quorvel::plexus {

class Ui {
public:
    virtual ~Ui() = default;
    // One line naming the front end.
    virtual std::string describe() const = 0;
    // Runs the front end, starting with `prompt` when one is given.
    virtual async::Task<Result<void>> run(Context ctx, std::optional<std::string> prompt) = 0;
};

}  // namespace quorvel::plexus
