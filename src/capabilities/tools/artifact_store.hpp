// The session's artifact directories: saved tool outputs and the inputs a person supplied (patches),
// each named by a digest of their content, in folders whose `.gitignore` keeps them out of any
// repository they sit in.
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

inline constexpr std::string_view kNoInputArtifacts = "input artifacts are unavailable for this session";
inline constexpr std::string_view kInputArtifactCollision = "input artifact hash collision or corruption";

// `base`/input-sessions/<SHA-256 of the session key>: the one place every caller (the patch tools,
// the runtime's import) finds a session's input artifacts. Creates nothing.
std::filesystem::path input_session_dir(const std::filesystem::path& base, std::string_view session_key);

// The provider's current store, or kNoInputArtifacts.
Result<SessionArtifactStore> input_artifact_dir(const ArtifactStoreProvider* provider);

// The stored record of an input artifact: `dir`/inputs/<id>.
std::filesystem::path input_artifact_path(const std::filesystem::path& dir, std::string_view id);

// Stores `bytes` as `dir`/inputs/<SHA-256 of bytes> (written aside, flushed, linked into place
// without replacing) and answers the id. The same bytes stored again answer the same id; other
// bytes under that name are kInputArtifactCollision.
Result<std::string> store_input_artifact(const std::filesystem::path& dir, std::string_view bytes);

}  // namespace quorvel::capabilities::tools::artifacts
