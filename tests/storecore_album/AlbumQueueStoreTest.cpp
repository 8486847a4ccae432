#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/core/Identifiers.h"
#include "StoreCore/Album/AlbumQueueStore.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/Base64.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "StoreCore/Shared/StoredFileRead.h"
#include "tests/storecore_album/QueueFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FailureOf.h"
#include "tests/support/StoreFileDamage.h"
#include "tests/support/TempFolder.h"

using namespace lumasift;
using namespace lumasift::testing;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

struct timespec modifiedAt(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

// The envelope as the store writes it, around any payload text.
std::string sealed(const std::string& payload, const std::string& key) {
    return json::canonical(
        json::Json{{"payload", base64Encoded(asBytes(payload))}, {"mac", hmacHex(payload, asBytes(key))}});
}

AlbumQueuedGroup upsert(AlbumQueueStore& store, const std::string& token, std::vector<AlbumQueueMember> m) {
    return store.mutate([&](AlbumQueueState& state, const Bytes&) {
        return state.upsertGroup(token, std::move(m), std::nullopt, std::nullopt, 100);
    });
}

class AlbumQueueStoreTest : public ::testing::Test {
protected:
    TempFolder temp_;
    fs::path folder_ = temp_ / "Results" / AlbumQueueStore::kFolderName;
    fs::path file_ = folder_ / AlbumQueueStore::kFileName;
    fs::path key_ = folder_ / AlbumQueueStore::kKeyFileName;

    AlbumQueueStore store(ReviewScope scope = ReviewScope::photosLibrary, std::string context = kContext) {
        return AlbumQueueStore(folder_, scope, std::move(context));
    }
};

}  // namespace

TEST_F(AlbumQueueStoreTest, FirstOperationCreatesPrivateFilesAndAnEmptyQueueSealedUnderTheKey) {
    AlbumQueueStore fresh(folder_, ReviewScope::photosLibrary, kContext);
    EXPECT_TRUE(fresh.queuedGroups().empty());
    EXPECT_EQ(modeOf(folder_), 0700u);
    EXPECT_EQ(modeOf(folder_ / ".state-lock"), 0600u);
    EXPECT_EQ(modeOf(key_), 0600u);
    EXPECT_EQ(modeOf(file_), 0600u);
    EXPECT_EQ(fs::file_size(key_), 32u);
    EXPECT_FALSE(fs::exists(folder_ / ".execution-lock"));

    // With a known key in place, the new empty queue is sealed exactly as python3 computes it:
    // hmac.new(bytes(range(32)), payload, sha256).hexdigest() and base64.b64encode(payload).
    fs::remove(file_);
    std::string key;
    for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
    write(key_, key);
    EXPECT_TRUE(fresh.queuedGroups().empty());
    EXPECT_EQ(read(file_),
              R"({"mac":"cfda433a124f495e743c721b6eabd1701752dd06ffed2d387ea6ea85fa8e6ccf","payload":)"
              R"("eyJncm91cHMiOltdLCJsaWJyYXJ5Q29udGV4dCI6ImxvY2FsLXBob3Rvcy1saWJyYXJ5LXYxIiwib3BlcmF0aW9ucyI6W10s)"
              R"(InNjb3BlIjoicGhvdG9zTGlicmFyeSIsInZlcnNpb24iOjV9"})");
    EXPECT_EQ(read(key_), key);
}

TEST_F(AlbumQueueStoreTest, EveryLoadFailureIsRefusedAndLeavesTheQueueFileAsItWas) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::function<void(AlbumQueueStore&)> expectRefused;
        ReviewScope scope = ReviewScope::photosLibrary;
        std::string context = kContext;
    };
    const auto albumInvalid = [](AlbumQueueStore& s) {
        EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { s.queuedGroups(); }), AlbumWorkflowError::invalid);
    };
    const auto storageInvalid = [](AlbumQueueStore& s) {
        EXPECT_EQ(failureOf<SavedReviewError>([&] { s.queuedGroups(); }), SavedReviewError::invalid);
    };
    const auto decoderError = [](AlbumQueueStore& s) { EXPECT_ANY_THROW(s.queuedGroups()); };
    const auto parserError = [](AlbumQueueStore& s) { EXPECT_THROW(s.queuedGroups(), json::Json::parse_error); };
    const auto appended = [&](const std::string& bytes) { return [&, bytes] { write(file_, read(file_) + bytes); }; };
    const auto flipCharacter = [&](const std::string& member) {
        std::string text = read(file_);
        const std::size_t at = text.find("\"" + member + "\":\"") + member.size() + 4 + 10;
        text[at] = text[at] == 'A' ? 'B' : 'A';
        write(file_, text);
    };
    const auto resealed = [&](const std::function<void(json::Json&)>& edit) {
        json::Json payload = json::parse(toString(*base64Decoded(json::parse(read(file_))["payload"].get<std::string>())));
        edit(payload);
        write(file_, sealed(json::canonical(payload), read(key_)));
    };
    const std::vector<Case> cases = {
        {"key removed", [&] { fs::remove(key_); }, albumInvalid},
        {"key of 31 bytes", [&] { write(key_, std::string(31, 'k')); }, albumInvalid},
        {"key of 33 bytes", [&] { write(key_, std::string(33, 'k')); }, storageInvalid},
        // The queue file is as it was; under the new key its code no longer checks.
        {"key replaced by another of 32 bytes", [&] { write(key_, std::string(32, 'k')); }, albumInvalid},
        // No queue is ever sealed under a key of the wrong size.
        {"key of 31 bytes without a queue file",
         [&] {
             fs::remove(file_);
             write(key_, std::string(31, 'k'));
         },
         albumInvalid},
        {"key is a symbolic link",
         [&] {
             fs::rename(key_, folder_ / "key-elsewhere");
             fs::create_symlink(folder_ / "key-elsewhere", key_);
         },
         storageInvalid},
        {"one character of the payload", [&] { flipCharacter("payload"); }, albumInvalid},
        {"one character of the code", [&] { flipCharacter("mac"); }, albumInvalid},
        {"queue file of another folder", [&] { write(file_, sealed(read(file_), std::string(32, 'x'))); }, albumInvalid},
        {"queue of another library context", [] {}, albumInvalid, ReviewScope::photosLibrary, "other-library-v1"},
        {"queue of another scope", [] {}, albumInvalid, ReviewScope::boundedPhotos},
        {"authenticated state that fails validation",
         [&] { resealed([](json::Json& p) { p["groups"][0]["members"][1]["sendToAlbum"] = true; }); }, albumInvalid},
        {"authenticated history that does not replay",
         [&] { resealed([](json::Json& p) { p["selectionHistory"][0]["after"] = json::Json::array({"ID-2/L0/001"}); }); },
         albumInvalid},
        {"authenticated version 6", [&] { resealed([](json::Json& p) { p["version"] = 6; }); }, albumInvalid},
        {"payload that is not Base64", [&] { write(file_, R"({"mac":"00","payload":"not base64!"})"); }, decoderError},
        {"envelope that is not JSON", [&] { write(file_, "{\"mac\":"); }, decoderError},
        // The file is the compact envelope, byte for byte: nothing may follow it, not even white space.
        {"line feed after the envelope", appended("\n"), albumInvalid},
        {"space after the envelope", appended(" "), albumInvalid},
        {"NUL after the envelope", appended(std::string(1, '\0')), parserError},
        {"NUL and a second envelope after the envelope",
         [&] { write(file_, read(file_) + std::string(1, '\0') + read(file_)); }, parserError},
        {"letter after the envelope", appended("x"), parserError},
        {"queue file is a symbolic link",
         [&] {
             fs::rename(file_, folder_ / "queue-elsewhere");
             fs::create_symlink(folder_ / "queue-elsewhere", file_);
         },
         storageInvalid},
        {"queue file over 8 MiB outside the whole library",
         [&] { write(file_, read(file_) + std::string(8 * 1024 * 1024, ' ')); }, storageInvalid, ReviewScope::synthetic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        AlbumQueueStore writer(
            folder_, c.scope == ReviewScope::synthetic ? ReviewScope::synthetic : ReviewScope::photosLibrary, kContext);
        upsert(writer, hex64('c'), members(2, {1}));
        c.damage();
        const std::string queueBefore = fs::is_symlink(file_) ? "" : read(file_);
        AlbumQueueStore reader(folder_, c.scope, c.context);
        c.expectRefused(reader);
        EXPECT_TRUE(reader.unverified());
        // The writer remembers the state it wrote; a changed file is looked at again all the same.
        if (c.scope == writer.scope() && c.context == writer.libraryContext()) {
            c.expectRefused(writer);
            EXPECT_TRUE(writer.unverified());
        }
        EXPECT_THROW(reader.mutate([](AlbumQueueState& s, const Bytes&) { s.groups.clear(); }), std::exception);
        EXPECT_THROW(reader.acquireExecutionLease(), std::exception);
        if (!queueBefore.empty()) {
            EXPECT_EQ(read(file_), queueBefore);
        }
    }
}

// Whatever is wrong with the key, the refusal names the key, never the queue file beside it, whose way out
// cannot mend a key; a queue file changed after its key is still named itself. Neither file is touched.
TEST_F(AlbumQueueStoreTest, EveryDamageOfTheKeyNamesTheKeyAndAQueueFileChangedAfterItNamesItself) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        StoreFileProblem problem;
        fs::path named;
    };
    const auto rewritten = [&](const fs::path& path, const std::function<std::string(std::string)>& edit,
                               const fs::path& earlier) {
        return [&, path, edit, earlier] {
            write(path, edit(read(path)));
            ASSERT_TRUE(changedAfter(path, earlier));
        };
    };
    const auto keyAs = [&](const std::function<std::string(std::string)>& edit) { return rewritten(key_, edit, file_); };
    const std::vector<Case> cases = {
        {"one bit of the key flipped", keyAs([](std::string key) {
             key[16] = static_cast<char>(key[16] ^ 1);
             return key;
         }),
         StoreFileProblem::damagedFile, key_},
        {"the key replaced by another of 32 bytes", keyAs([](std::string) { return std::string(32, 'k'); }),
         StoreFileProblem::damagedFile, key_},
        {"the key cut to 16 bytes", keyAs([](std::string key) { return key.substr(0, 16); }),
         StoreFileProblem::damagedFile, key_},
        {"the key emptied", keyAs([](std::string) { return std::string(); }), StoreFileProblem::damagedFile, key_},
        {"the key of 33 bytes", keyAs([](std::string key) { return key + "k"; }), StoreFileProblem::damagedFile, key_},
        {"a folder in the key's place",
         [&] {
             fs::remove(key_);
             fs::create_directory(key_);
         },
         StoreFileProblem::notRegularFile, key_},
        {"a symbolic link in the key's place",
         [&] {
             fs::rename(key_, folder_ / "key-elsewhere");
             fs::create_symlink(folder_ / "key-elsewhere", key_);
         },
         StoreFileProblem::notRegularFile, key_},
        {"a FIFO in the key's place",
         [&] {
             fs::remove(key_);
             ASSERT_EQ(::mkfifo(key_.c_str(), 0600), 0);
         },
         StoreFileProblem::notRegularFile, key_},
        {"the key gone", [&] { fs::remove(key_); }, StoreFileProblem::missingFile, key_},
        // As a key of mode 000 refuses an account other than root: no verdict on the files.
        {"the key unreadable to this account", [&] { setStoredFileReadFaultForTesting(key_, EACCES); },
         StoreFileProblem::unreadable, key_},
        {"one character of the queue file's code", rewritten(file_, [](std::string text) {
             const std::size_t at = text.find("\"mac\":\"") + 7;
             text[at] = text[at] == 'a' ? 'b' : 'a';
             return text;
         }, key_),
         StoreFileProblem::damagedFile, file_},
        {"a queue file sealed under another key", rewritten(file_, [](std::string text) {
             const std::string payload = toString(*base64Decoded(json::parse(text)["payload"].get<std::string>()));
             return sealed(payload, std::string(32, 'x'));
         }, key_),
         StoreFileProblem::damagedFile, file_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        AlbumQueueStore writer = store();
        upsert(writer, hex64('c'), members(2, {1}));
        c.damage();
        const std::string queueBefore = read(file_);
        AlbumQueueStore reader = store();
        expectCause([&] { reader.queuedGroups(); }, c.problem, c.named);
        expectCause([&] { writer.acquireExecutionLease(); }, c.problem, c.named);
        EXPECT_EQ(reader.unverified(), c.problem != StoreFileProblem::unreadable);
        EXPECT_TRUE(reader.readRefused());
        EXPECT_EQ(read(file_), queueBefore);
        if (c.problem == StoreFileProblem::unreadable) {
            // Made readable again: the queue as it was.
            setStoredFileReadFaultForTesting(key_, 0);
            ASSERT_EQ(reader.queuedGroups().size(), 1u);
            EXPECT_FALSE(reader.readRefused());
            continue;
        }

        // The way out that mends either file: the folder moved aside, with what it held.
        const fs::path moved = folder_.string() + ".moved";
        fs::remove_all(moved);
        fs::rename(folder_, moved);
        EXPECT_TRUE(reader.queuedGroups().empty());
        EXPECT_FALSE(reader.readRefused());
        EXPECT_EQ(read(moved / AlbumQueueStore::kFileName), queueBefore);
    }
}

TEST_F(AlbumQueueStoreTest, WholeLibraryQueueGrowsPastEightMebibytesWhereOtherScopesStop) {
    EXPECT_EQ(store(ReviewScope::photosLibrary).maximumBytes(), 320 * 1024 * 1024);
    for (ReviewScope other : {ReviewScope::synthetic, ReviewScope::boundedPhotos, ReviewScope::isolatedPhotos}) {
        EXPECT_EQ(store(other).maximumBytes(), 8 * 1024 * 1024);
    }
    // 4,500 members with long identifiers and revisions encode to more than 8 MiB; the queue is saved and
    // loads again, so later changes can still be saved.
    auto big = members(4500, {1});
    for (auto& m : big) {
        m.source.nativeID += std::string(900, 'n');
        m.source.metadataRevision += std::string(1000, 'r');
    }
    AlbumQueueStore library = store(ReviewScope::photosLibrary);
    upsert(library, hex64('c'), big);
    EXPECT_GT(fs::file_size(file_), 8u * 1024 * 1024);
    EXPECT_EQ(library.queuedGroups().at(0).members, big);
}

TEST_F(AlbumQueueStoreTest, ABodyThatChangesNothingWritesNothingAndAnInvalidOneIsRefused) {
    AlbumQueueStore s = store();
    upsert(s, hex64('c'), members(2, {1}));
    // A version-2 queue stays version 2 until something changes.
    json::Json payload = json::parse(toString(*base64Decoded(json::parse(read(file_))["payload"].get<std::string>())));
    payload["version"] = 2;
    write(file_, sealed(json::canonical(payload), read(key_)));
    const std::string before = read(file_);
    const auto stamp = modifiedAt(file_);

    EXPECT_EQ(s.mutate([](AlbumQueueState& state, const Bytes&) { return state.version; }), 2);
    EXPECT_EQ(upsert(s, hex64('c'), members(2, {1})).groupToken, hex64('c'));
    EXPECT_EQ(read(file_), before);
    EXPECT_EQ(modifiedAt(file_).tv_nsec, stamp.tv_nsec);
    EXPECT_EQ(modifiedAt(file_).tv_sec, stamp.tv_sec);

    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] {
                  s.mutate([](AlbumQueueState& state, const Bytes&) { state.groups[0].members[1].sendToAlbum = true; });
              }),
              AlbumWorkflowError::invalid);
    EXPECT_THROW(s.mutate([](AlbumQueueState& state, const Bytes&) {
        state.groups.clear();
        throw std::runtime_error("body");
    }),
                 std::runtime_error);
    EXPECT_EQ(read(file_), before);

    upsert(s, hex64('c'), members(2, {2}));
    EXPECT_EQ(s.mutate([](AlbumQueueState& state, const Bytes&) { return state.version; }), 5);
}

// A change of the operations alone is made on the state the store remembers: a refused change and a failed
// write leave both the file and what the store answers as they were, and a later change still lands.
TEST_F(AlbumQueueStoreTest, AnOperationsChangeThatIsRefusedOrNotWrittenLeavesTheQueueAsItWas) {
    AlbumQueueStore s = store();
    const AlbumQueuedGroup group = upsert(s, hex64('c'), members(2, {1}));
    const auto add = [&](char fingerprint) {
        s.mutateOperations([&](std::vector<AlbumOperation>& operations, const AlbumQueueState&, const Bytes&) {
            AlbumOperation operation;
            operation.id = newUuid();
            operation.fingerprint = hex64(fingerprint);
            operation.groupIDs = {group.id};
            operation.destination = AlbumDestination::newAlbum("Review");
            operations.push_back(operation);
        });
    };
    const auto fingerprints = [&] {
        return s.read([](const AlbumQueueState& state, const Bytes&) {
            std::string out;
            for (const AlbumOperation& operation : state.operations) out += operation.fingerprint[0];
            return out;
        });
    };
    add('1');
    const std::string before = read(file_);

    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { add('1'); }), AlbumWorkflowError::invalid) << "a repeated fingerprint";
    EXPECT_EQ(fingerprints(), "1");
    s.beforeCommit = [] { throw std::runtime_error("disk full"); };
    EXPECT_THROW(add('2'), std::runtime_error);
    s.beforeCommit = nullptr;
    EXPECT_EQ(read(file_), before);
    EXPECT_EQ(fingerprints(), "1");
    EXPECT_EQ(AlbumQueueStore(folder_, ReviewScope::photosLibrary, kContext)
                  .read([](const AlbumQueueState& state, const Bytes&) { return state.operations.size(); }),
              1u);

    add('3');
    EXPECT_EQ(fingerprints(), "13");
    EXPECT_EQ(store().read([](const AlbumQueueState& state, const Bytes&) { return state.operations.size(); }), 2u);
}

// A change is checked against the state it was made on; whatever part of the queue it breaks, it is
// refused as a whole check would refuse it, and the file stays as it was.
TEST_F(AlbumQueueStoreTest, AChangeThatBreaksAnyRuleIsRefusedWhateverTheQueueHeldBefore) {
    AlbumQueueStore s = store();
    for (char token : {'a', 'b', 'c'}) upsert(s, hex64(token), members(3, {1}));
    upsert(s, hex64('b'), members(3, {2}));
    const std::string before = read(file_);
    using Body = std::function<void(AlbumQueueState&)>;
    const std::vector<std::pair<std::string, Body>> cases = {
        {"a member of a kept group broken in place",
         [](AlbumQueueState& q) { q.groups[0].members[0].source.digest = "X"; }},
        {"a selection changed without its history", [](AlbumQueueState& q) { q.groups[1].members[2].sendToAlbum = true; }},
        {"a group's sources changed without its history",
         [](AlbumQueueState& q) { q.groups[2].members[1].source.byteCount += 1; }},
        {"a group appended under a queued token",
         [](AlbumQueueState& q) {
             AlbumQueuedGroup copy = q.groups[0];
             copy.id = newUuid();
             q.groups.push_back(copy);
         }},
        {"a group appended with every member selected",
         [](AlbumQueueState& q) {
             q.groups.push_back({newUuid(), hex64('d'), members(2, {1, 2})});
         }},
        {"a group dropped that the history still holds", [](AlbumQueueState& q) { q.groups.erase(q.groups.begin()); }},
        {"the last group dropped while the history still holds it", [](AlbumQueueState& q) { q.groups.pop_back(); }},
        {"a group replaced in place by one under another token",
         [](AlbumQueueState& q) {
             q.groups[0] = {newUuid(), hex64('d'), members(2, {2})};
         }},
        {"a group moved to the end and its place taken by one with every member selected",
         [](AlbumQueueState& q) {
             q.groups.push_back(q.groups[0]);
             q.groups[0] = {newUuid(), hex64('d'), members(2, {1, 2})};
         }},
        {"an earlier change rewritten", [](AlbumQueueState& q) { q.selectionHistory->at(0).after = {"ID-2/L0/001"}; }},
        {"an appended change that repeats an id",
         [](AlbumQueueState& q) { q.selectionHistory->push_back(q.selectionHistory->at(0)); }},
        {"an appended change that does not start where its group's selection stands",
         [](AlbumQueueState& q) {
             StoredSelectionChange change = q.selectionHistory->at(3);
             change.id = newUuid();
             change.before = std::vector<std::string>{"ID-3/L0/001"};
             q.selectionHistory->push_back(change);
         }},
        {"an appended undo of nothing",
         [](AlbumQueueState& q) {
             StoredSelectionChange undo = q.selectionHistory->at(0);
             undo.id = newUuid();
             undo.kind = LocalDecisionHistoryKind::undo;
             undo.undoOf = newUuid();
             undo.before = undo.after;
             undo.after.reset();
             q.selectionHistory->push_back(undo);
         }},
        {"an appended recovery of another group's change",
         [](AlbumQueueState& q) {
             // Group c saved again with the selection and sources of group b's last change, recovered from it.
             StoredSelectionChange recovery = q.selectionHistory->at(2);
             recovery.id = newUuid();
             recovery.before = recovery.after;
             recovery.after = {"ID-2/L0/001"};
             recovery.recoveredFrom = q.selectionHistory->at(3).id;
             q.selectionHistory->push_back(recovery);
             q.groups[2].members[0].sendToAlbum = false;
             q.groups[2].members[1].sendToAlbum = true;
         }},
        {"an operation past creation without its album",
         [](AlbumQueueState& q) {
             q.operations.push_back({newUuid(),
                                     hex64('f'),
                                     {q.groups[0].id},
                                     AlbumDestination::newAlbum("R"),
                                     AlbumOperationPhase::adding,
                                     std::nullopt,
                                     {}});
         }},
    };
    for (const auto& [name, body] : cases) {
        EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { s.mutate([&](AlbumQueueState& q, const Bytes&) { body(q); }); }),
                  AlbumWorkflowError::invalid)
            << name;
        EXPECT_EQ(read(file_), before) << name;
    }
    // The same kinds of change, made soundly, are saved.
    upsert(s, hex64('d'), members(2, {2}));
    upsert(s, hex64('a'), members(3, {3}));
    EXPECT_EQ(s.queuedGroups().size(), 4u);
}

// The file is the sorted-key compact envelope of the payload, "/" escaped in its Base64 text too, exactly as
// the general canonical encoder writes it.
// Every write, whole or of the operations alone (which go on from the groups' part as the file before it
// held it), leaves the canonical envelope of the state's tree encoding; the groups' part ends at each of the
// three places a Base64 quantum can, and slashes fall on both sides of it.
TEST_F(AlbumQueueStoreTest, TheSealedFileIsTheCanonicalEnvelopeOfItsPayload) {
    for (const std::string tail : {"", "x", "xy"}) {
        SCOPED_TRACE("revision tail \"" + tail + "\"");
        fs::remove_all(folder_);
        AlbumQueueStore s = store();
        // "???" aligned on three bytes is "Pz8/" in Base64; a run of nine holds one such.
        auto revised = members(5, {2, 4});
        revised[0].source.metadataRevision = "rev-?????????" + tail;
        const AlbumQueuedGroup group = upsert(s, hex64('a'), revised);
        const auto check = [&](const std::string& step) {
            SCOPED_TRACE(step);
            const std::string file = read(file_);
            const std::string payload = toString(*base64Decoded(json::parse(file)["payload"].get<std::string>()));
            EXPECT_NE(file.find("\\/"), std::string::npos) << "the payload's Base64 text holds a slash";
            EXPECT_EQ(file, sealed(payload, read(key_)));
            const AlbumQueueState held = s.read([](const AlbumQueueState& state, const Bytes&) { return state; });
            EXPECT_EQ(payload, json::canonical(toJson(held)));
            EXPECT_EQ(store().read([](const AlbumQueueState& state, const Bytes&) { return state; }), held);
        };
        check("whole write");
        std::vector<std::string> ids;
        for (const std::string title : {"Review ?????????", "R", "Review ??"}) {
            s.mutateOperations([&](std::vector<AlbumOperation>& operations, const AlbumQueueState&, const Bytes&) {
                AlbumOperation operation;
                operation.id = newUuid();
                operation.fingerprint = hex64(static_cast<char>('1' + ids.size()));
                operation.groupIDs = {group.id};
                operation.destination = AlbumDestination::newAlbum(title);
                operations.push_back(operation);
                ids.push_back(operation.id);
            });
            check("operation " + title + " added");
        }
        s.mutateOperations([&](std::vector<AlbumOperation>& operations, const AlbumQueueState&, const Bytes&) {
            operations.erase(operations.begin());
        });
        check("an operation removed");
        s.mutateOperations([&](std::vector<AlbumOperation>& operations, const AlbumQueueState&, const Bytes&) {
            setOperationPhase(operations, AlbumOperationPhase::creating, ids[2]);
        });
        check("a phase written");
    }
}

// A file that this store did not spell (another writer's white space, an unknown member, a "/" left
// unescaped) is the same queue as the store's own spelling of it; a wrong type is refused as before.
TEST_F(AlbumQueueStoreTest, AQueueSpelledAnotherWayLoadsTheSameAndAWrongTypeIsRefused) {
    AlbumQueueStore s = store();
    upsert(s, hex64('c'), members(3, {1}));
    upsert(s, hex64('e'), members(2, {2}));
    s.mutate([](AlbumQueueState& state, const Bytes&) {
        AlbumOperation operation;
        operation.id = newUuid();
        operation.fingerprint = hex64('9');
        operation.groupIDs = {state.groups[0].id};
        operation.destination = AlbumDestination::newAlbum("Trip / 2024");
        operation.phase = AlbumOperationPhase::adding;
        operation.collectionID = "album/1";
        state.operations.push_back(operation);
    });
    const AlbumQueueState stored = s.mutate([](AlbumQueueState& state, const Bytes&) { return state; });
    const std::string key = read(key_);
    const json::Json payload =
        json::parse(toString(*base64Decoded(json::parse(read(file_))["payload"].get<std::string>())));
    const auto wrapped = [&](const std::string& text) {
        // Keys in another order, white space between them, and "/" as itself.
        return "{ \"payload\" : \"" + base64Encoded(asBytes(text)) + "\",\n \"mac\": \"" + hmacHex(text, asBytes(key)) +
               "\" }";
    };
    json::Json extra = payload;
    extra["groups"][0]["note"] = "kept by an earlier writer";
    const std::pair<const char*, std::string> spellings[] = {
        {"the envelope spelled another way", wrapped(json::canonical(payload))},
        {"the payload indented", sealed(payload.dump(2), key)},
        {"the payload with an unknown member", sealed(json::canonical(extra), key)},
        {"both", wrapped(payload.dump(1))},
    };
    for (const auto& [name, file] : spellings) {
        SCOPED_TRACE(name);
        write(file_, file);
        AlbumQueueStore reader = store();
        EXPECT_EQ(reader.mutate([](AlbumQueueState& state, const Bytes&) { return state; }), stored);
    }
    json::Json wrongType = payload;
    wrongType["groups"][0]["members"][0]["source"]["byteCount"] = "1001";
    const std::string refused = sealed(json::canonical(wrongType), key);
    write(file_, refused);
    AlbumQueueStore reader = store();
    EXPECT_THROW(reader.queuedGroups(), json::JsonDecodeError);
    EXPECT_TRUE(reader.unverified());
    EXPECT_EQ(read(file_), refused);
}

TEST_F(AlbumQueueStoreTest, AChangedSelectionGetsANewIdAndPrunesFinishedOperationsInTheSameSave) {
    AlbumQueueStore s = store();
    const AlbumQueuedGroup first = upsert(s, hex64('c'), members(2, {1}));
    const AlbumQueuedGroup other = upsert(s, hex64('e'), members(2, {1}));
    s.mutate([&](AlbumQueueState& state, const Bytes&) {
        const auto add = [&](std::vector<std::string> groups, AlbumOperationPhase phase, char fingerprint) {
            AlbumOperation operation;
            operation.id = newUuid();
            operation.fingerprint = hex64(fingerprint);
            operation.groupIDs = std::move(groups);
            operation.destination = AlbumDestination::existing("C1");
            operation.collectionID = "C1";
            operation.phase = phase;
            state.operations.push_back(operation);
        };
        add({first.id}, AlbumOperationPhase::completed, '1');
        add({first.id}, AlbumOperationPhase::prepared, '2');
        add({first.id, other.id}, AlbumOperationPhase::prepared, '3');
        add({first.id}, AlbumOperationPhase::uncertain, '4');
    });
    EXPECT_EQ(upsert(s, hex64('c'), members(2, {1})).id, first.id);
    const AlbumQueuedGroup changed = upsert(s, hex64('c'), members(2, {2}));
    EXPECT_NE(changed.id, first.id);
    auto [fingerprints, history] = s.mutate([](AlbumQueueState& state, const Bytes&) {
        std::string kept;
        for (const auto& operation : state.operations) kept += operation.fingerprint[0];
        return std::pair(kept, state.selectionHistory->size());
    });
    EXPECT_EQ(fingerprints, "34");
    EXPECT_EQ(history, 3u);
}

TEST_F(AlbumQueueStoreTest, AWriterKilledBeforeOrAfterItsRenameLeavesTheOldOrTheNewQueueAuthenticated) {
    AlbumQueueStore s = store();
    upsert(s, hex64('c'), members(2, {1}));
    for (bool beforeRename : {true, false}) {
        SCOPED_TRACE(beforeRename ? "killed before the rename" : "killed in the durability barrier");
        const std::string before = read(file_);
        killWriterWhenItStops([&](const std::function<void()>& stop) {
            AlbumQueueStore own(folder_, ReviewScope::photosLibrary, kContext);
            if (beforeRename) {
                own.beforeCommit = stop;
            } else {
                own.beforeDurabilityBarrier = stop;
            }
            upsert(own, hex64('e'), members(3, {2}));
        });

        // The lock died with its holder; the queue loads and authenticates.
        const auto groups = s.queuedGroups();
        if (beforeRename) {
            EXPECT_EQ(read(file_), before);
            EXPECT_EQ(groups.size(), 1u);
        } else {
            ASSERT_EQ(groups.size(), 2u);
            EXPECT_EQ(groups[1].groupToken, hex64('e'));
            // Undo the child's change for the next round.
            s.mutate([](AlbumQueueState& state, const Bytes&) {
                state.groups.pop_back();
                state.selectionHistory->pop_back();
            });
        }
    }
}

TEST_F(AlbumQueueStoreTest, OnlyOneExecutionLeaseAtATimeAcrossProcesses) {
    AlbumQueueStore s = store();
    auto lease = s.acquireExecutionLease();
    EXPECT_EQ(modeOf(folder_ / ".execution-lock"), 0600u);
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { s.acquireExecutionLease(); }), AlbumWorkflowError::busy);
    AlbumQueueStore second = store();
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { second.acquireExecutionLease(); }), AlbumWorkflowError::busy);
    // Ordinary locked operations go on while the lease is held.
    upsert(s, hex64('c'), members(2, {1}));

    const auto childAcquires = [&] {
        const pid_t child = ::fork();
        if (child == 0) {
            try {
                AlbumQueueStore own(folder_, ReviewScope::photosLibrary, kContext);
                own.acquireExecutionLease();
                ::_exit(0);
            } catch (const Failure<AlbumWorkflowError>& failure) {
                ::_exit(failure.code() == AlbumWorkflowError::busy ? 3 : 1);
            } catch (...) {
                ::_exit(1);
            }
        }
        return exitStatus(child);
    };
    EXPECT_EQ(childAcquires(), 3);
    lease.reset();
    EXPECT_EQ(childAcquires(), 0);
    EXPECT_NO_THROW(s.acquireExecutionLease());
}

// A store that holds the queue's lock while its folder is moved aside, as a damaged queue's line asks, writes
// into neither folder: the queue that another process started at the path meanwhile, under a lock and a key
// of its own, is not overwritten under the old key, and the moved queue keeps what it held. The store's next
// step goes to the queue at the path.
TEST_F(AlbumQueueStoreTest, AQueueFolderMovedAsideWhileAStoreHoldsItsLockKeepsBothQueuesWhole) {
    AlbumQueueStore s = store();
    upsert(s, hex64('a'), members(2, {1}));
    const fs::path aside = temp_ / "Results" / "moved aside";
    const auto anotherProcessAdds = [&](const std::string& token) {
        const pid_t child = ::fork();
        if (child == 0) {
            try {
                AlbumQueueStore own(folder_, ReviewScope::photosLibrary, kContext);
                upsert(own, token, members(2, {1}));
                ::_exit(0);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child: %s\n", e.what());
                ::_exit(1);
            }
        }
        return exitStatus(child);
    };
    const auto tokensIn = [](const fs::path& folder) {
        AlbumQueueStore reader(folder, ReviewScope::photosLibrary, kContext);
        std::vector<std::string> tokens;
        for (const AlbumQueuedGroup& group : reader.queuedGroups()) tokens.push_back(group.groupToken);
        return tokens;
    };

    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] {
                  s.mutate([&](AlbumQueueState& state, const Bytes&) {
                      fs::rename(folder_, aside);
                      EXPECT_EQ(anotherProcessAdds(hex64('b')), 0) << "a new queue starts at the path";
                      state.upsertGroup(hex64('c'), members(2, {1}), std::nullopt, std::nullopt, 100);
                  });
              }),
              AlbumWorkflowError::unavailable);
    EXPECT_EQ(tokensIn(folder_), std::vector<std::string>{hex64('b')});
    EXPECT_EQ(tokensIn(aside), std::vector<std::string>{hex64('a')});

    upsert(s, hex64('d'), members(2, {1}));
    EXPECT_EQ(tokensIn(folder_), (std::vector<std::string>{hex64('b'), hex64('d')}));
    EXPECT_EQ(tokensIn(aside), std::vector<std::string>{hex64('a')});
}

// A held execution lock names another copy only when no lease of this store holds it: a second store on the
// folder (another copy, in this process or another) is told so with the folder; this store's own lease, such
// as a change of an earlier send that may still commit, is no other copy.
TEST_F(AlbumQueueStoreTest, AnExecutionLockHeldByAnotherStoreNamesItsFolderAndOneHeldByThisStoreDoesNot) {
    AlbumQueueStore s = store();
    AlbumQueueStore second = store();
    auto lease = s.acquireExecutionLease();
    expectCause([&] { second.acquireExecutionLease(); }, StoreFileProblem::heldElsewhere, folder_);
    try {
        s.acquireExecutionLease();
        ADD_FAILURE() << "a second lease of the same store";
    } catch (const Failure<AlbumWorkflowError>& failure) {
        EXPECT_EQ(failure.code(), AlbumWorkflowError::busy);
        EXPECT_EQ(storeFileCause(std::current_exception()), std::nullopt) << "its own lease is no other copy's";
    }
    // Once the lease is gone, the other store takes it, and this one is then told of the other.
    lease.reset();
    auto other = second.acquireExecutionLease();
    expectCause([&] { s.acquireExecutionLease(); }, StoreFileProblem::heldElsewhere, folder_);
}

// A first queue whose write stopped (the disk full at its write, the writer killed before its rename or just
// after it) never stood beside its key: the next load starts the queue without counting a new start, and a
// queue left in place gets its key and loads as written. A queue that stood and is gone is a new start.
TEST_F(AlbumQueueStoreTest, AFirstQueueWhoseWriteStoppedIsNoNewStartButAQueueGoneIs) {
    const fs::path newKey = folder_ / AlbumQueueStore::kNewKeyFileName;
    struct Row {
        const char* name;
        std::function<void()> firstWrite;  // leaves the folder as the stopped write left it
        bool queueLeft;                    // the first queue file was in place when the write stopped
        std::uint64_t startsAnew;
    };
    const std::vector<Row> rows = {
        {"the disk full at the first queue's write",
         [&] {
             AlbumQueueStore own = store();
             setTargetReplaceFaultForTesting(file_, ENOSPC);
             EXPECT_EQ(failureOf<SavedReviewError>([&] { own.queuedGroups(); }), SavedReviewError::unavailable);
             setTargetReplaceFaultForTesting(file_, 0);
         },
         false, 0},
        {"killed before the first queue's rename",
         [&] {
             killWriterWhenItStops([&](const std::function<void()>& stop) {
                 AlbumQueueStore own = store();
                 own.beforeCommit = stop;
                 own.queuedGroups();
             });
         },
         false, 0},
        {"killed once the first queue is in place",
         [&] {
             killWriterWhenItStops([&](const std::function<void()>& stop) {
                 AlbumQueueStore own = store();
                 // The first barrier is the new key's; the second follows the queue's rename.
                 int barriers = 0;
                 own.beforeDurabilityBarrier = [&] {
                     if (++barriers == 2) stop();
                 };
                 own.queuedGroups();
             });
         },
         true, 0},
        {"a queue that stood, deleted",
         [&] {
             store().queuedGroups();
             fs::remove(file_);
         },
         false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder_);
        row.firstWrite();
        EXPECT_EQ(fs::exists(file_), row.queueLeft);
        const std::string left = read(file_);
        const std::string leftKey = fs::exists(newKey) ? read(newKey) : read(key_);

        AlbumQueueStore s = store();
        EXPECT_TRUE(s.queuedGroups().empty());
        EXPECT_EQ(s.startsAnew(), row.startsAnew);
        EXPECT_EQ(fs::file_size(key_), 32u);
        EXPECT_FALSE(fs::exists(newKey));
        if (row.queueLeft) {
            EXPECT_EQ(read(key_), leftKey) << "the queue's own key";
            EXPECT_EQ(read(file_), left) << "the queue left in place is the one loaded";
        }
        // The queue now stood: gone again, the next load is a new start.
        fs::remove(file_);
        EXPECT_TRUE(s.queuedGroups().empty());
        EXPECT_EQ(s.startsAnew(), row.startsAnew + 1);
    }
}

// A queue left beside its new key alone gives the key its name as it loads: a folder that refuses that rename
// (this account may no longer write there, the disk is full) is named at every load, nothing is changed, and
// the queue loads as it was once the folder takes the rename.
TEST_F(AlbumQueueStoreTest, AQueueBesideItsNewKeyInAFolderThatRefusesTheRenameNamesTheFolder) {
    const fs::path newKey = folder_ / AlbumQueueStore::kNewKeyFileName;
    struct Row {
        const char* name;
        int error;
        StoreFileProblem problem;
    };
    const Row rows[] = {
        {"this account may not write the folder", EACCES, StoreFileProblem::readOnly},
        {"a read-only file system", EROFS, StoreFileProblem::readOnly},
        {"the disk full", ENOSPC, StoreFileProblem::diskFull},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder_);
        const std::string token = hex64('c');
        {
            AlbumQueueStore first = store();
            upsert(first, token, members(2, {1}));
        }
        fs::rename(key_, newKey);
        const std::string queue = read(file_);
        const std::string key = read(newKey);

        setTargetReplaceFaultForTesting(key_, row.error);
        AlbumQueueStore s = store();
        for (int load = 0; load < 2; ++load) expectCause([&] { s.queuedGroups(); }, row.problem, folder_);
        EXPECT_TRUE(s.readRefused());
        EXPECT_FALSE(s.unverified()) << "the folder's refusal says nothing of the files";
        EXPECT_EQ(read(file_), queue);
        EXPECT_EQ(read(newKey), key);
        EXPECT_FALSE(fs::exists(key_));

        // The way out: the folder takes the rename again.
        setTargetReplaceFaultForTesting(key_, 0);
        const std::vector<AlbumQueuedGroup> groups = s.queuedGroups();
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups.front().groupToken, token);
        EXPECT_FALSE(s.readRefused());
        EXPECT_EQ(s.startsAnew(), 0u);
        EXPECT_EQ(read(key_), key);
        EXPECT_FALSE(fs::exists(newKey));
        EXPECT_EQ(read(file_), queue);
    }
}

TEST_F(AlbumQueueStoreTest, DamagedLockFilesAreNamedAndRemovingThemBringsTheQueueBack) {
    AlbumQueueStore s = store();
    const AlbumQueuedGroup queued = upsert(s, hex64('c'), members(2, {1}));
    const std::string queue = read(file_);
    struct Lock {
        fs::path path;
        std::function<void()> operation;
    };
    const std::vector<Lock> locks = {
        {folder_ / ".state-lock", [&] { s.queuedGroups(); }},
        {folder_ / ".execution-lock", [&] { s.acquireExecutionLease(); }},
    };
    for (const Lock& lock : locks) {
        for (const LockFileDamage& damage : lockFileDamages()) {
            SCOPED_TRACE(lock.path.filename().string() + ", " + damage.name);
            removeLockEntry(lock.path);
            damage.make(lock.path);
            expectCause(lock.operation, StoreFileProblem::damagedLockFile, lock.path);
            EXPECT_EQ(read(file_), queue);
            // A lock file is no verdict on the queue's own files.
            EXPECT_FALSE(s.unverified());

            removeLockEntry(lock.path);
            EXPECT_NO_THROW(lock.operation());
            ASSERT_EQ(s.queuedGroups().size(), 1u);
            EXPECT_EQ(s.queuedGroups().front().id, queued.id);
        }
    }
}

TEST_F(AlbumQueueStoreTest, QueueFolderThatCannotBeMadeIsNamed) {
    // A file where the queue folder should be.
    fs::create_directories(folder_.parent_path());
    write(folder_, "x");
    AlbumQueueStore s = store();
    expectCause([&] { s.queuedGroups(); }, StoreFileProblem::unreadableFolder, folder_);
    EXPECT_FALSE(s.unverified());

    fs::remove(folder_);
    upsert(s, hex64('c'), members(2, {1}));
    EXPECT_EQ(s.queuedGroups().size(), 1u);
}

// A queue with a group and an operation as the store sealed it before its keyed digest was shared with the
// other stores (python3 gives the same code: hmac.new(bytes(range(32)), payload, sha256)). It still
// authenticates, and a change of its operations alone is sealed as before under the same key.
TEST_F(AlbumQueueStoreTest, AQueueSealedEarlierStillAuthenticatesAndTakesChanges) {
    const std::string earlier =
        R"({"mac":"65556a9e3a35b0c60455e0ab2c95ac8263208a289f61a88c08b39dab839f0bd0","payload":"eyJncm91cHMiOlt)"
        R"(7Imdyb3VwVG9rZW4iOiJjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2N)"
        R"(jY2NjIiwiaWQiOiI3MzM2MDU5RC1EQjcyLTRFOTItQkY0OC1BMjBFNDhEQ0M3OUYiLCJtZW1iZXJzIjpbeyJhc3NldFRva2VuIjo)"
        R"(iYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYSIsInJlc291cmN)"
        R"(lVG9rZW4iOiJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiIiw)"
        R"(ic2VuZFRvQWxidW0iOnRydWUsInNvdXJjZSI6eyJieXRlQ291bnQiOjEwMDEsImRpZ2VzdCI6IjExMTExMTExMTExMTExMTExMTE)"
        R"(xMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTEiLCJtZXRhZGF0YVJldmlzaW9uIjoicmV2LTEiLCJ)"
        R"(uYXRpdmVJRCI6IklELTFcL0wwXC8wMDEiLCJyZXNvdXJjZVJvbGUiOiJwaG90by1vcmlnaW5hbC12MSJ9fSx7ImFzc2V0VG9rZW4)"
        R"(iOiJhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhIiwicmVzb3V)"
        R"(yY2VUb2tlbiI6ImJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmI)"
        R"(iLCJzZW5kVG9BbGJ1bSI6ZmFsc2UsInNvdXJjZSI6eyJieXRlQ291bnQiOjEwMDIsImRpZ2VzdCI6IjIyMjIyMjIyMjIyMjIyMjI)"
        R"(yMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIiLCJtZXRhZGF0YVJldmlzaW9uIjoicmV2LTI)"
        R"(iLCJuYXRpdmVJRCI6IklELTJcL0wwXC8wMDEiLCJyZXNvdXJjZVJvbGUiOiJwaG90by1vcmlnaW5hbC12MSJ9fV19XSwibGlicmF)"
        R"(yeUNvbnRleHQiOiJsb2NhbC1waG90b3MtbGlicmFyeS12MSIsIm9wZXJhdGlvbnMiOlt7ImRlc3RpbmF0aW9uIjp7Im5ldyI6eyJ)"
        R"(0aXRsZSI6IlJldmlldyJ9fSwiZmluZ2VycHJpbnQiOiIxMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTExMTE)"
        R"(xMTExMTExMTExMTExMTExMTExMTExIiwiZ3JvdXBJRHMiOlsiNzMzNjA1OUQtREI3Mi00RTkyLUJGNDgtQTIwRTQ4RENDNzlGIl0)"
        R"(sImlkIjoiNkYxRTJEM0MtNEI1QS00OTc4LTg2OTUtQTRCM0MyRDFFMEY5IiwicGhhc2UiOiJwcmVwYXJlZCJ9XSwic2NvcGUiOiJ)"
        R"(waG90b3NMaWJyYXJ5Iiwic2VsZWN0aW9uSGlzdG9yeSI6W3siYWZ0ZXIiOlsiSUQtMVwvTDBcLzAwMSJdLCJhdCI6MTAwLCJncm9)"
        R"(1cFRva2VuIjoiY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjYyI)"
        R"(sImlkIjoiMjQ3MkI4MTItN0Q1Mi00NzdFLThENUYtNDYzQzY4RkI5ODlBIiwia2luZCI6InNhdmUiLCJzb3VyY2VGaW5nZXJwcml)"
        R"(udCI6IjE4MTk3NTRkNGUwN2E0MGNmNzg3ZjQ5ZTdlMTgwMjQ1ZjNlYTNiMTMzOTJhMmMyODkwZThiMTYwZGE3YjRkZmIifV0sInZ)"
        R"(lcnNpb24iOjV9"})";
    std::string key;
    for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
    EXPECT_TRUE(store().queuedGroups().empty());
    write(key_, key);
    write(file_, earlier);

    AlbumQueueStore s = store();
    const std::vector<AlbumQueuedGroup> groups = s.queuedGroups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].groupToken, hex64('c'));
    EXPECT_EQ(groups[0].id, "7336059D-DB72-4E92-BF48-A20E48DCC79F");
    EXPECT_EQ(s.read([](const AlbumQueueState& state, const Bytes&) { return state.operations.size(); }), 1u);
    EXPECT_EQ(read(file_), earlier) << "a read writes nothing";

    // The first change seals the whole queue; the second goes on from what the first laid down.
    for (const std::string title : {"Review later", "Review again"}) {
        SCOPED_TRACE(title);
        s.mutateOperations([&](std::vector<AlbumOperation>& operations, const AlbumQueueState&, const Bytes&) {
            operations.front().destination = AlbumDestination::newAlbum(title);
        });
        const std::string file = read(file_);
        const std::string payload = toString(*base64Decoded(json::parse(file)["payload"].get<std::string>()));
        EXPECT_NE(payload.find(title), std::string::npos);
        EXPECT_EQ(file, sealed(payload, key));
        EXPECT_EQ(store().read([](const AlbumQueueState& state, const Bytes&) { return state.operations.size(); }), 1u);
    }
    EXPECT_EQ(read(key_), key);
}
