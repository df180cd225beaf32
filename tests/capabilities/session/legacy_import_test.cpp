// Legacy import under lease and metadata lock: which owner each operation may move a session
// from and to, refusals before anything is written, compare-and-swap conflicts that change no
// file, idempotent imports and the removal of interrupted writes' residue.
#include "capabilities/session/legacy_import.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "capabilities/session/legacy_fixture.hpp"
#include "capabilities/session/load.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace testing;
using kernel::SessionSnapshot;
namespace fs = std::filesystem;

// The tests seed a session in a chosen starting state, run one import operation on it and check
// both the answer and what is left on disk. A single ImportState value describes the files to
// write and also serves as the expected state handed to the compare-and-swap operations, so the
// two agree unless a test changes the files in between. Results are reduced to short strings that
// tables can compare. Each operation needs a lease for the folder and id, so tests acquire one
// first. Where nothing may be written, folder pictures from before and after the call must be
// equal.
const std::string kImportId = "s1";

// Failure traces print these as integers, so 0 means None and 6 means MetadataOnly.
enum class Start { None, Legacy, Unconfirmed, Native, Imported, ImportedOtherSidecars, MetadataOnly };
// Begin and Import take no expected state; the other four compare the one they are given with the
// disk.
enum class Op { Begin, BeginCas, Import, CommitCas, Repair, Recover };

// Import, CommitCas and Recover all commit this record with the default kind, so a session seeded
// with it already has the metadata those operations would write.
SessionMeta imported_meta(ImportKind kind = ImportKind::Full) {
    SessionMeta m = owned_meta(kImportId, StorageOwner::Native);
    m.import_info = import_record(kind);
    return m;
}

// An empty optional means that the file does not exist, which differs from a file holding an empty
// conversation or presentation.
struct ImportState {
    std::optional<SessionMeta> meta;
    std::optional<SessionSnapshot> snapshot;
    std::optional<PresentationFile> presentation;
};

ImportState start_state(Start start) {
    switch (start) {
        case Start::None: return {};
        case Start::Legacy: return {owned_meta(kImportId, StorageOwner::Legacy), qa_turns(1), one_note("old")};
        case Start::Unconfirmed:
            return {owned_meta(kImportId, StorageOwner::Unconfirmed), qa_turns(1), one_note("old")};
        case Start::Native: {
            // This record has no import information, so it stands for a session that is native
            // without ever being imported. owner_on_disk reports it as "native" with no suffix.
            SessionMeta m = owned_meta(kImportId, StorageOwner::Native);
            m.name = "elsewhere";
            return {m, qa_turns(1), one_note("old")};
        }
        // This equals what Op::Import writes: the same metadata, two turns and the note "new".
        // Importing over it is therefore a repeat and is accepted.
        case Start::Imported: return {imported_meta(), qa_turns(2), one_note("new")};
        // Differs from Imported only in having one turn instead of two, which is enough for a
        // plain import to be refused.
        case Start::ImportedOtherSidecars: return {imported_meta(), qa_turns(1), one_note("new")};
        // The sidecars are present but empty. Recovery dereferences both, and it requires the
        // existing session to hold no content.
        case Start::MetadataOnly: return {imported_meta(ImportKind::MetadataOnly), SessionSnapshot{}, PresentationFile{}};
    }
    return {};
}

// Absent parts become null pointers, for which seed_legacy writes no file.
void seed_state(const fs::path& dir, const ImportState& s) {
    seed_legacy(dir, kImportId, s.meta ? &*s.meta : nullptr, s.snapshot ? &*s.snapshot : nullptr,
                s.presentation ? &*s.presentation : nullptr);
}

// Runs the operation with the state on disk as the expected state; "ok", "true", "false",
// "committed", "conflict", or the refusal's text.
std::string run_import_op(Op op, const fs::path& dir, const SessionLease& lease, const ImportState& expected) {
    // Turns a refusal into its display text and passes a successful value to the given formatter.
    // The store error is dereferenced directly, so an operation run here must fail with a store
    // error.
    auto describe = [](const auto& result, auto&& good) -> std::string {
        if (!result) return store_error(result.error())->display();
        return good(*result);
    };
    // A conflict is a successful result with its own state, not an error, so it needs a word of
    // its own beside the refusal texts.
    auto outcome_word = [](const NativeCommitOutcome& o) { return std::string(o.committed() ? "committed" : "conflict"); };
    auto flag_word = [](bool b) { return std::string(b ? "true" : "false"); };
    const SessionMeta legacy_intent = owned_meta(kImportId, StorageOwner::Legacy);
    switch (op) {
        case Op::Begin: {
            auto r = begin_legacy_import(dir, lease, legacy_intent);
            return r ? "ok" : store_error(r.error())->display();
        }
        // The optionals are passed on as they are, so an absent session can itself be the expected
        // state, as in the row starting from None.
        case Op::BeginCas:
            return describe(begin_legacy_import_cas(dir, lease, expected.meta, expected.snapshot, expected.presentation,
                                                    legacy_intent),
                            flag_word);
        // The expected state is ignored here. The target is the same two turns and note whatever
        // the start, which lets the table tell a repeated import from a differing one.
        case Op::Import: {
            auto r = import_session(dir, lease, qa_turns(2), one_note("new"), imported_meta());
            return r ? "ok" : store_error(r.error())->display();
        }
        // Metadata must be present, because it is dereferenced; pairing this operation with
        // Start::None would read an empty optional. The sidecars may be absent.
        case Op::CommitCas:
            return describe(commit_native_import_cas(dir, lease, *expected.meta, expected.snapshot,
                                                     expected.presentation, qa_turns(2), one_note("new"),
                                                     imported_meta()),
                            outcome_word);
        // Only the name changes, so the owner stays native. All three parts of the expected state
        // must be present.
        case Op::Repair: {
            SessionMeta renamed = *expected.meta;
            renamed.name = "repaired";
            return describe(commit_sidecar_repair(dir, lease, *expected.meta, *expected.snapshot,
                                                  *expected.presentation, renamed),
                            flag_word);
        }
        // Needs all three parts as well. From MetadataOnly the import record changes from
        // metadata-only to full while the source digest stays the same.
        case Op::Recover:
            return describe(recover_import(dir, lease, *expected.meta, *expected.snapshot, *expected.presentation,
                                           qa_turns(2), one_note("new"), imported_meta()),
                            outcome_word);
    }
    return "?";
}

// Reads the record afresh, so it shows what was stored and not what the operation returned. A
// missing record gives "none" and other read failures give "unreadable", which keeps damage from
// passing as absence.
std::string owner_on_disk(const fs::path& dir) {
    auto meta = read_meta(dir, kImportId);
    if (!meta) return meta.error().kind() == ErrorKind::not_found ? "none" : "unreadable";
    std::string out(owner_name(meta->owner));
    if (meta->import_info) out += meta->import_info->kind == ImportKind::Full ? " full" : " metadata_only";
    return out;
}

// Each row checks the owner on disk as well as the answer, so a refused operation must also leave
// the owner as it was.
TEST(LegacyImport, OwnershipTransitions) {
    struct Case {
        Start start;
        Op op;
        std::string result;
        std::string owner_after;
    };
    const std::string refused = "session \"s1\" is owned by ";
    // Unconfirmed sessions move only through the compare-and-swap forms: Begin and Import refuse
    // them, BeginCas and CommitCas accept them. For Legacy it is the reverse. The Imported rows
    // show that a plain import may repeat a finished one but may not replace different native
    // sidecars.
    const Case cases[] = {
        {Start::None, Op::Begin, "ok", "legacy"},
        {Start::Legacy, Op::Begin, "ok", "legacy"},
        {Start::Unconfirmed, Op::Begin, refused + "Unconfirmed; begin legacy import without expected-state CAS is not allowed",
         "unconfirmed"},
        {Start::Native, Op::Begin, refused + "Native; begin legacy import is not allowed", "native"},
        {Start::None, Op::BeginCas, "true", "legacy"},
        {Start::Unconfirmed, Op::BeginCas, "true", "legacy"},
        {Start::Legacy, Op::BeginCas, refused + "Legacy; begin legacy import with expected-state CAS is not allowed",
         "legacy"},
        {Start::None, Op::Import, "ok", "native full"},
        {Start::Legacy, Op::Import, "ok", "native full"},
        {Start::Imported, Op::Import, "ok", "native full"},
        {Start::Unconfirmed, Op::Import,
         refused + "Unconfirmed; replace import metadata without expected-state CAS is not allowed", "unconfirmed"},
        {Start::Native, Op::Import, refused + "Native; replace import metadata without expected-state CAS is not allowed",
         "native"},
        {Start::ImportedOtherSidecars, Op::Import,
         refused + "Native; replace native sidecars without expected-state CAS is not allowed", "native full"},
        {Start::Unconfirmed, Op::CommitCas, "committed", "native full"},
        {Start::Legacy, Op::CommitCas,
         refused + "Legacy; commit native import through unconfirmed-state CAS is not allowed", "legacy"},
        {Start::Native, Op::Repair, "true", "native"},
        {Start::MetadataOnly, Op::Recover, "committed", "native full"},
    };
    for (const Case& c : cases) {
        // Attaches the row to every failure in this iteration, including those raised after
        // run_import_op returns.
        SCOPED_TRACE(::testing::Message() << "start " << int(c.start) << ", operation " << int(c.op));
        TempDir dir;
        const ImportState state = start_state(c.start);
        seed_state(dir.path(), state);
        auto lease = acquire_lease(dir.path(), kImportId);
        ASSERT_TRUE(lease);
        // The expected state is the one just seeded, so compare-and-swap rows see matching files
        // and their refusals come from the ownership rules alone.
        EXPECT_EQ(run_import_op(c.op, dir.path(), **lease, state), c.result);
        EXPECT_EQ(owner_on_disk(dir.path()), c.owner_after);
    }
}

TEST(LegacyImport, CommittedImportsReadBackAsTheImportedState) {
    TempDir dir;
    seed_state(dir.path(), start_state(Start::Unconfirmed));
    auto lease = acquire_lease(dir.path(), kImportId);
    const ImportState was = start_state(Start::Unconfirmed);
    // The snapshot argument is empty while the presentation is given, so the result must combine
    // the old conversation with the new note.
    auto outcome = commit_native_import_cas(dir.path(), **lease, *was.meta, was.snapshot, was.presentation,
                                            std::nullopt, one_note("new"), imported_meta());
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_TRUE(outcome->committed());
    EXPECT_EQ(outcome->committed()->meta, imported_meta());
    auto loaded = load_session(dir.path(), kImportId);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // The outcome's own metadata was checked above; this confirms that a separate load from disk
    // gives the same record.
    EXPECT_EQ(loaded->meta, imported_meta());
    EXPECT_EQ(loaded->snapshot, qa_turns(1)) << "a snapshot left out keeps the current one";
    EXPECT_EQ(loaded->presentation, one_note("new"));
}

// No session is seeded here. Each expected text concerns the arguments, so these checks have to
// come before any comparison with the disk; the recovery rows, for example, expect metadata that
// no file holds.
TEST(LegacyImport, RefusalsComeBeforeAnyWrite) {
    struct Case {
        std::string name;
        std::function<Result<void>(const fs::path&, const SessionLease&)> run;
        std::string text;
    };
    const ImportState unconfirmed = start_state(Start::Unconfirmed);
    const ImportState meta_only = start_state(Start::MetadataOnly);
    // Takes the record by value and returns the changed copy, so one row's edit cannot reach
    // another row.
    auto with = [](SessionMeta m, auto&& change) {
        change(m);
        return m;
    };
    // Gives operations with different value types one signature by dropping the value. A "false"
    // or a conflict becomes success, so it fails the row's ASSERT_FALSE instead of passing as a
    // refusal.
    auto as_void = [](auto result) -> Result<void> {
        if (!result) return result.error();
        return ok();
    };
    const std::string recovery =
        "corrupt session import recovery: recovery requires an empty metadata-only native aggregate and a populated "
        "full import of the same legacy source";
    const std::vector<Case> cases = {
        {"intent owned natively",
         [&](auto& d, auto& l) { return begin_legacy_import(d, l, owned_meta(kImportId, StorageOwner::Native)); },
         "corrupt session import: legacy import intent requires owner=legacy"},
        {"intent with provenance",
         [&](auto& d, auto& l) {
             // The owner is correct and only the import record is added, so that field alone
             // causes the refusal.
             return begin_legacy_import(d, l, with(owned_meta(kImportId, StorageOwner::Legacy), [](SessionMeta& m) {
                                            m.import_info = import_record(ImportKind::Full);
                                        }));
         },
         "corrupt session import: legacy import intent must not claim completed import provenance"},
        {"intent of another id",
         [&](auto& d, auto& l) { return begin_legacy_import(d, l, owned_meta("s2", StorageOwner::Legacy)); },
         "corrupt session meta: mutation changed session id from \"s1\" to \"s2\""},
        {"CAS intent owned natively",
         [&](auto& d, auto& l) {
             // The expected state is entirely absent, which agrees with the empty folder and
             // leaves the intent's owner as the only thing to refuse.
             return as_void(begin_legacy_import_cas(d, l, std::nullopt, std::nullopt, std::nullopt,
                                                    owned_meta(kImportId, StorageOwner::Native)));
         },
         "corrupt session import: legacy import intent must use owner=legacy without completed provenance"},
        {"import of another id",
         [&](auto& d, auto& l) {
             // The owner is already native, so the mismatch between the lease id and the metadata
             // id is what gets reported.
             return import_session(d, l, qa_turns(1), {}, owned_meta("s2", StorageOwner::Native));
         },
         "corrupt session import: lease id \"s1\" does not match imported meta id \"s2\""},
        {"import not owned natively",
         [&](auto& d, auto& l) {
             return import_session(d, l, qa_turns(1), {}, owned_meta(kImportId, StorageOwner::Legacy));
         },
         "corrupt session import: commit point requires owner=native"},
        {"CAS commit not owned natively",
         [&](auto& d, auto& l) {
             return as_void(commit_native_import_cas(d, l, *unconfirmed.meta, unconfirmed.snapshot,
                                                     unconfirmed.presentation, std::nullopt, std::nullopt,
                                                     owned_meta(kImportId, StorageOwner::Legacy)));
         },
         "corrupt session import: commit point requires owner=native"},
        {"repair into a legacy record",
         [&](auto& d, auto& l) {
             // The expected record is native and acceptable; the refusal concerns the replacement
             // record.
             return as_void(commit_sidecar_repair(d, l, owned_meta(kImportId, StorageOwner::Native), {}, {},
                                                  owned_meta(kImportId, StorageOwner::Legacy)));
         },
         "corrupt session sidecar repair: sidecar repair requires owner=native metadata"},
        {"recovery with an empty conversation",
         [&](auto& d, auto& l) {
             // The fifth and sixth arguments are the imported conversation and presentation.
             // Leaving the conversation empty breaks the rule that recovery must bring a populated
             // import.
             return as_void(recover_import(d, l, *meta_only.meta, {}, {}, {}, {}, imported_meta()));
         },
         recovery},
        {"recovery from another source",
         [&](auto& d, auto& l) {
             return as_void(recover_import(d, l, *meta_only.meta, {}, {}, qa_turns(1), {},
                                           with(imported_meta(), [](SessionMeta& m) {
                                               // The stored record's digest is 64 times 'a' and
                                               // this one 64 times 'b'. The kind is full and the
                                               // conversation is populated, so the differing source
                                               // alone causes the refusal.
                                               m.import_info = import_record(ImportKind::Full, 'b');
                                           })));
         },
         recovery},
        {"recovery of a session that has messages",
         [&](auto& d, auto& l) {
             // Here the expected conversation already has one turn, so the session does not count
             // as empty even though its metadata says metadata-only.
             return as_void(recover_import(d, l, *meta_only.meta, qa_turns(1), {}, qa_turns(1), {},
                                           imported_meta()));
         },
         recovery},
    };
    for (const Case& c : cases) {
        TempDir root;
        const fs::path dir = root / "project";
        auto lease = acquire_lease(dir, kImportId);
        ASSERT_TRUE(lease);
        // Taken after the lease, because picture_of needs an existing folder and anything
        // acquiring the lease creates must belong to the baseline.
        const FolderPicture before = picture_of(dir);
        auto result = c.run(dir, **lease);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(store_error(result.error())->display(), c.text) << c.name;
        EXPECT_EQ(picture_of(dir), before) << c.name;
    }
}

TEST(LegacyImport, LeaseOfAnotherFolderIsRefused) {
    TempDir root;
    auto lease = acquire_lease(root / "other", kImportId);
    ASSERT_TRUE(lease);
    // The Legacy state fills all three parts, which the operations that dereference them require.
    const ImportState s = start_state(Start::Legacy);
    for (Op op : {Op::Begin, Op::BeginCas, Op::Import, Op::CommitCas, Op::Repair, Op::Recover}) {
        // All six must give the lease refusal, even Repair and CommitCas, which could not proceed
        // from a legacy owner anyway. The lease check therefore comes before the ownership rules.
        const std::string text = run_import_op(op, root / "project", **lease, s);
        EXPECT_TRUE(text.starts_with("session lease for \"s1\" belongs to ")) << int(op) << ": " << text;
    }
    // A refused call must not even create the target folder.
    EXPECT_FALSE(fs::exists(root / "project"));
}

// Another writer changed the session between the caller's read and its compare-and-swap.
TEST(LegacyImport, StaleCompareAndSwapChangesNoFile) {
    struct Case {
        Start start;
        Op op;
        std::string result;
    };
    // The ownership table shows these same four pairs succeeding when the files match, so the
    // stale sidecars are the only reason for the different answers.
    const Case cases[] = {
        {Start::Unconfirmed, Op::BeginCas, "false"},
        {Start::Unconfirmed, Op::CommitCas, "conflict"},
        {Start::Native, Op::Repair, "false"},
        {Start::MetadataOnly, Op::Recover, "conflict"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const ImportState seen = start_state(c.start);
        seed_state(dir.path(), seen);
        auto lease = acquire_lease(dir.path(), kImportId);
        ASSERT_TRUE(lease);
        { auto warm = lock_session_meta(dir.path(), kImportId); }
        const SessionSnapshot other_writer = qa_turns(1, "changed");
        const PresentationFile other_note = one_note("changed");
        // Passing no metadata leaves that file alone. Only the conversation and note differ, so an
        // operation that compared metadata alone would wrongly go ahead.
        seed_legacy(dir.path(), kImportId, nullptr, &other_writer, &other_note);
        // The metadata lock was taken and released once above, so any file that locking leaves
        // behind is already in this baseline.
        const FolderPicture before = picture_of(dir.path());

        EXPECT_EQ(run_import_op(c.op, dir.path(), **lease, seen), c.result) << int(c.op);
        EXPECT_EQ(picture_of(dir.path()), before) << int(c.op);
    }
}

TEST(LegacyImport, ConflictCarriesTheStateOnDisk) {
    TempDir dir;
    const ImportState seen = start_state(Start::Unconfirmed);
    seed_state(dir.path(), seen);
    auto lease = acquire_lease(dir.path(), kImportId);
    SessionMeta renamed = *seen.meta;
    renamed.name = "renamed meanwhile";
    // The metadata is changed and the presentation removed while the snapshot stays, so the
    // conflict has to report a changed, a missing and an unchanged part.
    ASSERT_TRUE(write_meta(dir.path(), renamed));
    fs::remove(dir / (kImportId + ".ui.json"));

    auto outcome = commit_native_import_cas(dir.path(), **lease, *seen.meta, seen.snapshot, seen.presentation,
                                            qa_turns(2), one_note("new"), imported_meta());
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    const auto* conflict = outcome->conflict();
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->meta, renamed);
    EXPECT_EQ(conflict->snapshot, seen.snapshot);
    // The removed file must come back as absent, not as an empty presentation, so that the retry
    // below can pass it on as its expected state.
    EXPECT_EQ(conflict->presentation, std::nullopt);

    // Retrying from the state returned succeeds.
    auto retried = commit_native_import_cas(dir.path(), **lease, conflict->meta, conflict->snapshot,
                                            conflict->presentation, qa_turns(2), one_note("new"), imported_meta());
    ASSERT_TRUE(retried && retried->committed());
    EXPECT_EQ(owner_on_disk(dir.path()), "native full");
}

TEST(LegacyImport, ImportingTheSameStateAgainWritesNothing) {
    TempDir dir;
    seed_state(dir.path(), start_state(Start::Legacy));
    auto lease = acquire_lease(dir.path(), kImportId);
    ASSERT_TRUE(import_session(dir.path(), **lease, qa_turns(2), one_note("new"), imported_meta()));
    // Taken after the first import, which did move the session from legacy to native. The picture
    // includes inode and modification time, so even rewriting identical bytes would show.
    const FolderPicture before = picture_of(dir.path());
    ASSERT_TRUE(import_session(dir.path(), **lease, qa_turns(2), one_note("new"), imported_meta()));
    EXPECT_EQ(picture_of(dir.path()), before);
}

TEST(LegacyImport, ImportReplacesLegacySidecarsInAFormatNoLongerRead) {
    TempDir dir;
    const SessionMeta legacy = owned_meta(kImportId, StorageOwner::Legacy);
    seed_legacy(dir.path(), kImportId, &legacy, nullptr, nullptr);
    // These sidecars are written raw because the fixture helpers only encode the current format.
    // The owner on disk is legacy, so the import may replace them without decoding them.
    write_plain(dir / (kImportId + ".snapshot"), R"({"history":[["user","hi"]]})");
    write_plain(dir / (kImportId + ".ui.json"), "[1,2]");
    auto lease = acquire_lease(dir.path(), kImportId);
    auto imported = import_session(dir.path(), **lease, qa_turns(1), one_note("new"), imported_meta());
    ASSERT_TRUE(imported) << imported.error().to_string();
    auto loaded = load_session(dir.path(), kImportId);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->snapshot, qa_turns(1));
    EXPECT_EQ(loaded->presentation, one_note("new"));

    // Only a legacy owner's unreadable sidecars are taken over.
    TempDir native_dir;
    // The stored metadata equals the record being imported, so the unreadable snapshot is what
    // leads to the Corrupt error.
    const SessionMeta mine = imported_meta();
    seed_legacy(native_dir.path(), kImportId, &mine, nullptr, nullptr);
    write_plain(native_dir / (kImportId + ".snapshot"), "[1,2]");
    auto native_lease = acquire_lease(native_dir.path(), kImportId);
    auto refused = import_session(native_dir.path(), **native_lease, qa_turns(1), one_note("new"), mine);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(store_error_as<store_err::Corrupt>(refused.error()));
}

TEST(LegacyImport, StagingResidueIsRemovedByTheNextImportCommit) {
    TempDir dir;
    seed_state(dir.path(), start_state(Start::Legacy));
    // A name matches with a leading dot, this session's id, one of the three sidecar suffixes, two
    // numbers and a final ".tmp".
    const std::vector<std::string> residue = {".s1.snapshot.1234.7.tmp", ".s1.meta.9.1.tmp", ".s1.ui.json.3.3.tmp"};
    // Each name misses the pattern in one way: another session's id, the event log's suffix, extra
    // text after ".tmp", and no leading dot.
    const std::vector<std::string> kept = {".s2.snapshot.1.1.tmp", ".s1.events.1.1.tmp", ".s1.snapshot.1.1.tmpx",
                                           "s1.snapshot.1.1.tmp"};
    for (const auto& name : residue) write_plain(dir / name, "partial");
    for (const auto& name : kept) write_plain(dir / name, "other");
    auto lease = acquire_lease(dir.path(), kImportId);
    ASSERT_TRUE(import_session(dir.path(), **lease, qa_turns(2), one_note("new"), imported_meta()));
    for (const auto& name : residue) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;

    // The session already holds the state being imported, so the residue check has to run even
    // when there is nothing new to commit. A directory is tried first, then a symbolic link to the
    // real metadata file.
    for (bool link : {false, true}) {
        const fs::path odd = dir / ".s1.meta.77.1.tmp";
        if (link) fs::create_symlink(dir / "s1.meta", odd);
        else fs::create_directory(odd);
        auto refused = import_session(dir.path(), **lease, qa_turns(2), one_note("new"), imported_meta());
        ASSERT_FALSE(refused);
        EXPECT_EQ(store_error(refused.error())->display(),
                  "unsafe session file " + odd.string() + ": import staging residue is not a regular file")
            << store_error(refused.error())->display();
        // Frees the name for the next pass. For the symbolic link this removes the link itself and
        // leaves the metadata file in place.
        fs::remove(odd);
    }
    // A folder that does not exist has no residue, so clearing it counts as success.
    EXPECT_TRUE(clear_import_staging(dir / "missing", kImportId));
}

}  // namespace
}  // namespace quorvel::capabilities::session
