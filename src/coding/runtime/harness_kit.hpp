// What the runtime keeps to retune or compose its harness again after the start: the assembly
// that built the tree, the start's options (the provider factory among them) and the provider
// table of the live tree.
#pragma once

#include <memory>

namespace quorvel::coding::on_harness {
class CodingHarnessAssembly;
}
namespace quorvel::coding::host_rows {
class ProviderTable;
}

namespace quorvel::coding::runtime {

struct StartOptions;

struct HarnessKit {
    std::shared_ptr<on_harness::CodingHarnessAssembly> assembly;
    std::shared_ptr<const StartOptions> options;
    // None while no tree with a provider runs.
    std::shared_ptr<host_rows::ProviderTable> providers;
};

}  // namespace quorvel::coding::runtime
