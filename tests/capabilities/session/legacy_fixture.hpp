// Helpers of the legacy import, cut-over and opening tests: legacy-layout sessions written file by
// file, small records, and a picture of a folder's files that shows any write.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "capabilities/session/atomic_write.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/presentation.hpp"
#include "capabilities/session/snapshot.hpp"
#include "capabilities/session/store_fixture.hpp"
#include "kernel/message.hpp"

namespace quorvel::capabilities::session::testing {

inline kernel::Message text_message(kernel::Role role, std::string text) {
    kernel::Message m;
    m.role = role;
    m.text = std::move(text);
    return m;
}

// A conversation of `turns` question-and-answer pairs.
inline kernel::SessionSnapshot qa_turns(int turns, const std::string& tag = "q") {
    kernel::SessionSnapshot s;
    for (int i = 1; i <= turns; ++i) {
        s.messages.push_back(text_message(kernel::Role::User, tag + std::to_string(i)));
        s.messages.push_back(text_message(kernel::Role::Assistant, "a" + std::to_string(i)));
    }
    return s;
}

inline PresentationFile one_note(std::string text) {
    PresentationFile p;
    p.entries.push_back(PresentationEntry{DisplayAnchor::at_start(), PresentationRole::Assistant, std::move(text)});
    return p;
}

inline SessionMeta owned_meta(const std::string& id, StorageOwner owner) {
    SessionMeta m = native_meta(id);
    m.owner = owner;
    return m;
}

inline ImportInfo import_record(ImportKind kind, char digest = 'a') {
    return ImportInfo{"legacy-json-v1", std::string(64, digest), 1, kind};
}

// Writes whichever parts are given in the legacy layout (`.meta`, `.snapshot`, `.ui.json`).
inline void seed_legacy(const std::filesystem::path& dir, const std::string& id, const SessionMeta* meta,
                        const kernel::SessionSnapshot* snapshot, const PresentationFile* presentation) {
    std::filesystem::create_directories(dir);
    if (meta) {
        ASSERT_TRUE(write_meta(dir, *meta));
    }
    if (snapshot) {
        ASSERT_TRUE(atomic_write(dir / (id + ".snapshot"), *encode_snapshot(*snapshot, "snapshot")));
    }
    if (presentation) {
        ASSERT_TRUE(write_presentation(dir, id, *presentation));
    }
}

// Every entry of a folder with its inode, size and modification time: equal pictures mean that
// nothing was created, replaced, removed or written.
using FolderPicture = std::map<std::string, std::tuple<ino_t, off_t, long, long>>;
inline FolderPicture picture_of(const std::filesystem::path& dir) {
    FolderPicture out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        out[entry.path().filename().string()] = {st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    return out;
}

}  // namespace quorvel::capabilities::session::testing
