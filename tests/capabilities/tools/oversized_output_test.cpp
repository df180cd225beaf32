// Oversized tool results cut to head + marker + tail, with the whole saved under its digest; and
// saves of the same output racing each other.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capabilities/support/temp_tree.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/oversized_output.hpp"
#include "support/command_output.hpp"

namespace quorvel::capabilities::tools {
namespace {

namespace fs = std::filesystem;
using artifacts::SessionArtifactStore;

// Text whose every position differs from its neighbours, so a range off by one byte shows.
std::string counting_text(std::size_t size) {
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(i) + ",";
    // The last number may run past the wanted size, so the text is trimmed to the exact length.
    text.resize(size);
    return text;
}

std::vector<std::string> dir_names(const fs::path& dir) {
    std::vector<std::string> names;
    // Iterating a missing directory would throw. An empty list lets a test state that nothing was
    // saved, whether or not the folder exists.
    if (!fs::exists(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Looks at the entry itself through lstat and keeps the permission bits, dropping the file type. A
// failed call leaves 0, which matches none of the expected modes.
unsigned permission_bits(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// Here head is the offset where the shown beginning ends and tail the offset where the shown end
// begins, not their lengths. The hidden range runs from head up to but not including tail, so the
// first fetch starts at offset head.
std::string saved_note(std::size_t length, std::size_t head, std::size_t tail, const std::string& id,
                       std::size_t parts) {
    return "\n\n[quorvel: output truncated — " + std::to_string(length) + " bytes total. Shown: bytes 0–" +
           std::to_string(head) + " and " + std::to_string(tail) + "–" + std::to_string(length) +
           ". NOT shown: bytes " + std::to_string(head) + "–" + std::to_string(tail) + " (" +
           std::to_string(tail - head) +
           " bytes) — do not quote, total or infer any value from that range until you have read it. Full output "
           "saved as artifact " + id + "; the missing range is " + std::to_string(parts) +
           " part(s) of up to 65536 bytes. Read part 1: fetch_output(artifact_id=\"" + id + "\", offset=" +
           std::to_string(head) + ", limit=65536).]\n\n";
}

class OversizedOutput : public ::testing::Test {
protected:
    // Takes the text by value because the cut is made in place; the caller keeps the original to
    // compare with.
    std::string cut(std::string text, std::uint64_t threshold = output_artifact::kDefaultThresholdBytes) {
        output_artifact::cut_oversized_output(store_, text, threshold);
        return text;
    }
    testing::TempTree tree_;
    // Neither project nor .quorvel exists at first, so a successful save has to create the parents
    // as well.
    SessionArtifactStore store_{tree_ / "project/.quorvel/artifacts"};
};

TEST_F(OversizedOutput, KeepsHeadAndTailAndSavesTheWholeUnderItsDigest) {
    const std::string text = counting_text(100000);
    const std::string out = cut(text);
    const std::vector<std::string> files = dir_names(store_.dir);
    ASSERT_EQ(files.size(), 2u);
    const std::string id = files[0] == ".gitignore" ? files[1] : files[0];
    // The head is 32768 bytes and the tail 12288, so for 100000 bytes the tail starts at 87712.
    // The 54944 bytes between them fit in one fetch of 65536.
    EXPECT_EQ(out, text.substr(0, 32768) + saved_note(100000, 32768, 87712, id, 1) + text.substr(87712));
    EXPECT_NE(out.find("(54944 bytes)"), std::string::npos);

    const fs::path file = store_.dir / id;
    EXPECT_EQ(testing::TempTree::slurp(file), text);
    // Checks the id against an outside tool: it must be the first 16 hex digits of the file's
    // SHA-256.
    EXPECT_EQ(testing::command_output("sha256sum '" + file.string() + "' | cut -c1-16"), id + "\n");
    EXPECT_EQ(testing::TempTree::slurp(store_.dir / ".gitignore"), "*\n");
    EXPECT_EQ(permission_bits(file), 0600u);
    EXPECT_EQ(permission_bits(store_.dir), 0700u);

    // The same output again: the same note, still one file.
    EXPECT_EQ(cut(text), out);
    EXPECT_EQ(dir_names(store_.dir).size(), 2u);
}

// A length equal to the threshold is left whole. Head and tail together take 45056 bytes, less
// than the lowest threshold of 46080, so the two ranges cannot overlap: at 46081 bytes, 1025 are
// hidden.
TEST_F(OversizedOutput, CutsOnlyAboveTheThreshold) {
    struct Case {
        std::uint64_t threshold;
        std::size_t length;
        bool cut;
    };
    const Case cases[] = {{51200, 51200, false}, {51200, 51201, true}, {46080, 46080, false},
                          {46080, 46081, true},  {4194304, 4194304, false}};
    for (const Case& c : cases) {
        const std::string text(c.length, 'q');
        const std::string out = cut(text, c.threshold);
        EXPECT_EQ(out != text, c.cut) << c.threshold << " " << c.length;
        if (c.cut) {
            EXPECT_TRUE(out.starts_with(std::string(32768, 'q') + "\n\n[quorvel: output truncated — "));
        }
    }
}

TEST_F(OversizedOutput, PartsCountTheHiddenRangeInWholeFetches) {
    // 200,000 bytes: hidden 32,768–187,712 = 154,944 bytes, three fetches of 65,536.
    const std::string text = counting_text(200000);
    const std::string out = cut(text);
    // The division rounds up: two fetches cover 131072 bytes and leave 23872 for a third.
    EXPECT_NE(out.find("the missing range is 3 part(s) of up to 65536 bytes"), std::string::npos);
}

// 5000000 bytes exceed the 4194304 ceiling. The cut is made as usual, but the note has no id to
// fetch and suggests a narrower call instead.
TEST_F(OversizedOutput, OverTheCeilingNothingIsSaved) {
    const std::string text = counting_text(5000000);
    const std::string out = cut(text);
    const std::size_t tail = 5000000 - 12288;
    EXPECT_EQ(out, text.substr(0, 32768) + "\n\n[quorvel: output truncated — 5000000 bytes total. Shown: bytes 0–32768 and " +
                       std::to_string(tail) + "–5000000. NOT shown: bytes 32768–" + std::to_string(tail) + " (" +
                       std::to_string(tail - 32768) +
                       " bytes) — do not quote, total or infer any value from that range until you have read it. "
                       "Full output unavailable (exceeds 4194304-byte artifact ceiling); re-run the tool call with "
                       "narrower output to see that range.]\n\n" +
                       text.substr(tail));
    // No .gitignore appears either, so the size is checked before the folder is prepared.
    EXPECT_TRUE(dir_names(store_.dir).empty());
}

// The file blocks the creation of the folder. Head and tail stay as they would be after a good
// save, with the tail starting at 60000 - 12288 = 47712, and the note gives the reason.
TEST_F(OversizedOutput, AStoreThatCannotBeWrittenOnlyChangesTheNote) {
    tree_.file("project/.quorvel/artifacts", "a file where the folder should be");
    const std::string text = counting_text(60000);
    const std::string out = cut(text);
    EXPECT_TRUE(out.starts_with(text.substr(0, 32768) + "\n\n[quorvel: output truncated — 60000 bytes total."));
    EXPECT_NE(out.find(" Full output unavailable (could not be saved); re-run the tool call with narrower output to see "
                       "that range.]\n\n" + text.substr(60000 - 12288)),
              std::string::npos);
}

TEST_F(OversizedOutput, CharactersAcrossTheCutsAreNeverSplit) {
    // "€" is three bytes; one starts at 32,767 (across the head end), one at 100,000 − 12,289
    // (across the tail start).
    std::string text(100000, 'a');
    // Each replacement swaps three bytes for three, so the length stays 100000 and the offsets
    // below hold.
    text.replace(32767, 3, "\xe2\x82\xac");
    text.replace(100000 - 12289, 3, "\xe2\x82\xac");
    const std::string out = cut(text);
    // The head limit of 32768 falls inside the first character, so the head backs up to 32767. The
    // second character covers 87711 to 87713, so the tail start moves forward from 87712 to 87714
    // and the tail shrinks to 12286 bytes. Both characters end up in the hidden range, which a
    // fetch from offset 32767 reads whole.
    EXPECT_EQ(output_artifact::head_end(text), 32767u);
    EXPECT_TRUE(out.starts_with(std::string(32767, 'a') + "\n\n[quorvel: output truncated — 100000 bytes total. Shown: "
                                                          "bytes 0–32767 and 87714–100000. NOT shown: bytes "
                                                          "32767–87714 (54947 bytes)"));
    EXPECT_TRUE(out.ends_with("]\n\n" + std::string(12286, 'a')));
}

TEST(OutputThreshold, EnvironmentThenConfigurationClampedToFloorAndCeiling) {
    struct Case {
        std::optional<std::string_view> environment;
        std::optional<std::uint64_t> configured;
        std::uint64_t threshold;
    };
    // A readable environment value wins over the configured one, and the winner is then clamped to
    // 46080 to 4194304. A value that is not a plain number is ignored, not clamped: "12 " with its
    // trailing space gives way to 60000, and a number too large for 64 bits gives way to 70000,
    // while 99999999999 still fits and becomes the ceiling. With neither value usable the
    // threshold is 51200.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 51200},  {std::nullopt, 1000, 46080},      {std::nullopt, 10000000, 4194304},
        {std::nullopt, 50000, 50000},         {"100000", 50000, 100000},        {"100000", std::nullopt, 100000},
        {"1", 50000, 46080},                  {"99999999999", std::nullopt, 4194304}, {"lots", 50000, 50000},
        {"", 50000, 50000},                   {"-5", std::nullopt, 51200},      {"12 ", 60000, 60000},
        {"99999999999999999999999", 70000, 70000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(output_artifact::output_threshold(c.environment, c.configured), c.threshold)
            << (c.environment ? *c.environment : "(none)") << " / " << c.configured.value_or(0);
}

TEST(OutputArtifactSave, RacingSavesOfOneOutputLeaveOneWholeFileAndNoTemporaryFiles) {
    testing::TempTree tree;
    const SessionArtifactStore store{tree / "artifacts"};
    const std::string text = counting_text(3 * 1024 * 1024);
    // Sized before the threads start and not resized after, so each thread can write its own slot
    // without a lock.
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] {
            auto id = artifacts::store_output_artifact(store, text);
            // A failure is stored as text, so one failed save among good ones shows up as a
            // differing id. If every save failed alike, the folder check below would catch it.
            ids[i] = id ? *id : "failed: " + id.error().to_string();
        });
    // The slots may be read only after the joins.
    for (auto& thread : threads) thread.join();
    for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_EQ(dir_names(store.dir), (std::vector<std::string>{".gitignore", ids[0]}));
    EXPECT_EQ(testing::TempTree::slurp(store.dir / ids[0]), text);
}

TEST(OutputArtifactSave, AFileAlreadyUnderTheIdIsKept) {
    testing::TempTree tree;
    const SessionArtifactStore store{tree / "artifacts"};
    const std::string id = artifacts::output_artifact_id("payload");
    // The content deliberately does not match the digest in the name. The output store takes the
    // name as enough and does not compare; the input store, by contrast, reports such a mismatch.
    tree.file("artifacts/" + id, "written earlier");
    auto saved = artifacts::store_output_artifact(store, "payload");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, id);
    EXPECT_EQ(tree.read("artifacts/" + id), "written earlier");
}

TEST(OutputArtifactSave, TemporaryFilesLeftByKilledSavesAreRemovedOnceStale) {
    testing::TempTree tree;
    const SessionArtifactStore store{tree / "artifacts"};
    ASSERT_TRUE(artifacts::ensure_artifact_dir(store.dir).has_value());
    const fs::path stale = tree.file("artifacts/.artifact.a1b2c3", "half a save");
    const fs::path fresh = tree.file("artifacts/.artifact.d4e5f6", "a save still running");
    const fs::path other = tree.file("artifacts/.notes", "not ours");
    // Age and name must both match for removal. The fresh file has the right name but is new, and
    // .notes is just as old but lacks the .artifact. prefix, so both stay. The times are set after
    // the files are written, since writing would reset them.
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
    fs::last_write_time(other, fs::file_time_type::clock::now() - std::chrono::hours(2));
    auto id = artifacts::store_output_artifact(store, "payload");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(dir_names(store.dir), (std::vector<std::string>{".artifact.d4e5f6", ".gitignore", ".notes", *id}));
}

}  // namespace
}  // namespace quorvel::capabilities::tools
