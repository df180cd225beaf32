// The service of the `output-artifacts` seam: the folder where whole tool outputs are kept.
#pragma once

#include <filesystem>
#include <utility>

#include "capabilities/tools/artifact_store.hpp"
#include "plexus/seams.hpp"

namespace quorvel::plexus {

class OutputArtifacts {
public:
    explicit OutputArtifacts(std::filesystem::path dir) : store_{std::move(dir)} {}
    const capabilities::tools::artifacts::SessionArtifactStore& store() const { return store_; }

private:
    capabilities::tools::artifacts::SessionArtifactStore store_;
};

}  // namespace quorvel::plexus
