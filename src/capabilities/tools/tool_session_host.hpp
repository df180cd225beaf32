// What a tool may ask of the session it runs in: for now, the session's store of input artifacts
// (patches and files the person supplied outside model output).
#pragma once

#include <memory>

namespace quorvel::capabilities::tools {

// The session's input-artifact store; the store that keeps the artifacts implements it.
class InputArtifactStore {
public:
    virtual ~InputArtifactStore() = default;
};

class ToolSessionHost {
public:
    virtual ~ToolSessionHost() = default;
    // Null when the session keeps no input artifacts.
    virtual std::shared_ptr<InputArtifactStore> input_artifacts() const = 0;
};

}  // namespace quorvel::capabilities::tools
