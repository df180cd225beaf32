// The session's artifact directory: saved tool outputs named by a digest of their content, in a
// folder whose `.gitignore` keeps them out of any repository it sits in.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::capabilities::tools::artifacts {

struct SessionArtifactStore {
    std::filesystem::path dir;
};

// Answers the current session's store, or none, at any time and without waiting; tools hold it
// shared and ask it when they describe themselves and when a call starts.
class ArtifactStoreProvider {
public:
    using Source = std::function<std::optional<SessionArtifactStore>()>;

    explicit ArtifactStoreProvider(Source source) : source_(std::move(source)) {}
    // A provider that always answers `store`.
    static std::shared_ptr<const ArtifactStoreProvider> fixed(std::optional<SessionArtifactStore> store);

    std::optional<SessionArtifactStore> current_store() const { return source_ ? source_() : std::nullopt; }

private:
    Source source_;
};

inline constexpr std::string_view kArtifactGitignore = "*\n";

// Creates the folder (0700 where new) and, when no entry of that name exists, its `.gitignore`
// holding "*", written aside and moved in without replacing. A `.gitignore` that is a folder or
// a link is an invalid-input error.
Result<void> ensure_artifact_dir(const std::filesystem::path& dir);

// The first 8 bytes of the content's SHA-256 as 16 lower-case hexadecimal digits.
std::string output_artifact_id(std::string_view content);

// Saves `content` under its id (0600) and answers the id; an id already present is not
// written again.
Result<std::string> store_output_artifact(const SessionArtifactStore& store, std::string_view content);

}  // namespace quorvel::capabilities::tools::artifacts
