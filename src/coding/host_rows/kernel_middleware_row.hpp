// The `kernel-middleware` row: runs one named tool middleware around every tool call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "coding/host_rows/middleware_registry.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::host_rows {

struct KernelMiddlewareRow {
    std::string middleware;
    bool prepend = false;  // ahead of the ordinary tool-call handlers

    static constexpr std::string_view kName = "KernelMiddlewareRow";
    template <class F>
    static void fields(F& f) {
        f.required("middleware", &KernelMiddlewareRow::middleware);
        f("prepend", &KernelMiddlewareRow::prepend);
    }
};

// The configuration the host layer writes for each named middleware.
using NamedMiddleware = KernelMiddlewareRow;

std::shared_ptr<plexus::Plugin> kernel_middleware_row(std::shared_ptr<MiddlewareRegistry> registry);

}  // namespace quorvel::coding::host_rows
