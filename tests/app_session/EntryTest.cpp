// The entries the composition offers: the shipped access gate that composes the live session, a whole
// scan through a composed session and its shutdown, and the development fixture entry.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Lumasift_Direct/App/LibraryDataFolder.h"
#include "platform/photos/LibraryEditor.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "tests/app_session/CompositionFixture.h"

namespace lumasift::apptest {
namespace {

using Phase = CustomerPhotosAccessModel::Phase;

// The environment variable wins when it is set and not empty; otherwise the folder holding the
// built bundle is used. The null test must stay ahead of the dereference, since getenv returns
// null for an unset variable.
fs::path binaryDir() {
    const char* dir = std::getenv("LUMASIFT_BINARY_DIR");
    return dir && *dir ? fs::path(dir) : testsupport::builtBundle().parent_path();
}

// Reads in binary, so the bytes compare exactly with text built in a test. A file that cannot be
// opened gives an empty string instead of an exception, so a missing record shows up as a failed
// comparison in the caller.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the main thread until a session the gate composed has restored its review.
void settle(CustomerPhotosAccessModel& gate, testing::WatchedExecutor& main) {
    // Denied, failed and limited end the wait just as ready does, so callers still have to check
    // the phase. The expectation is not fatal: after a timeout control returns to the caller,
    // whose own check then reports the phase the gate was stuck in.
    EXPECT_TRUE(main.runUntil([&] { return gate.phase() != Phase::preparing; }));
}

// Free space is not this machine's concern here; the admission rules have their own tests.
class RoomyDisk final : public LibraryDiskInspector {
public:
    // The shift is done in long long because 1 << 40 would not fit a 32-bit int; the result is
    // 1,099,511,627,776.
    LibraryDiskState inspect(const fs::path&) const override { return {1LL << 40, 0}; }
};

// Runs four access outcomes against one fixture and one data root. A row that reaches ready has to
// shut its session down before the next starts, because the runtime folder counts below are exact:
// one while a session lives, none otherwise.
TEST_F(CompositionTest, TheEntryComposesTheLiveSessionOnlyOnceAccessIsGranted) {
    // One row: the access status the library reports, whether composing is made to throw, and the
    // phase the gate must settle in.
    struct Case {
        const char* name;
        photos::AuthorizationStatus status;
        bool compositionFails;
        Phase phase;
    };
    for (const Case& c :
         {Case{"granted earlier", photos::AuthorizationStatus::authorized, false, Phase::ready},
          Case{"composition fails", photos::AuthorizationStatus::authorized, true, Phase::failed},
          Case{"denied", photos::AuthorizationStatus::denied, false, Phase::denied},
          Case{"limited, unconfirmed", photos::AuthorizationStatus::limited, false, Phase::limitedNeedsConfirmation}}) {
        SCOPED_TRACE(c.name);
        // Set before the entry is made, so the gate meets this row's status from the start and not
        // the one left by the row before.
        editor->setAuthorization(c.status);
        LiveSessionOptions options = this->options();
        if (c.compositionFails) {
            // Throws in the middle of composing although access is authorized. The gate must turn
            // the exception into the failed phase, and the folder count below shows that the
            // half-made session leaves no runtime folder behind.
            options.beforeStep = [](LiveCompositionStep step, const std::shared_ptr<LiveSessionCoordinator>&) {
                if (step == LiveCompositionStep::capturedSession) throw std::runtime_error("access withdrawn");
            };
        }
        CustomerStoreEntry entry = CustomerReviewComposition::makeEntry(support / "Lumasift", std::move(options));
        // Fatal, because std::get on the next line throws when the variant holds its other
        // alternative.
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<CustomerPhotosAccessModel>>(entry));
        auto gate = std::get<std::shared_ptr<CustomerPhotosAccessModel>>(entry);
        settle(*gate, *main_);
        EXPECT_EQ(gate->phase(), c.phase);
        // Checked in both directions: a ready gate must have a session, and a denied, failed or
        // unconfirmed one must not expose any.
        EXPECT_EQ(gate->session() != nullptr, c.phase == Phase::ready);
        EXPECT_EQ(runtimeFolders().size(), c.phase == Phase::ready ? 1u : 0u);
        // Asks the gate rather than the row's expected phase. A missing session is then not
        // dereferenced, and one composed against expectation is still shut down before the next
        // row.
        if (gate->session()) {
            EXPECT_EQ(gate->session()->mode(), CustomerReviewDataMode::photosLibraryReadOnly);
            shutDown(gate->session());
            EXPECT_TRUE(runtimeFolders().empty());
        }
    }
}

// Provokes the same message in two ways, a file in the folder's place and a folder without write
// permission. The checks are non-fatal, so a failed one does not keep the test from restoring the
// permissions at the end.
TEST_F(CompositionTest, ADataFolderThatCannotBeMadeOrWrittenIsNamedByTheAccessGate) {
    editor->setAuthorization(photos::AuthorizationStatus::authorized);
    // The message names the parent folder, support, although the entry is given support /
    // "Lumasift": the parent is what blocks the creation and what the user has to make writable.
    const std::string said = "Lumasift could not create or write its data folder " + support.string() +
                             ". Make the folder writable, then try again.";
    // Builds a new entry on each call, so the second half does not reuse a gate that has already
    // failed. There is no settle here: the callers expect the failed phase as soon as makeEntry
    // returns.
    const auto gateFor = [&] {
        CustomerStoreEntry entry = CustomerReviewComposition::makeEntry(support / "Lumasift", options());
        return std::get<std::shared_ptr<CustomerPhotosAccessModel>>(entry);
    };

    // A file where the app's data folder goes: no folder can be made there, whoever runs the test.
    fs::remove_all(support);
    // The temporary stream closes at the end of this statement, so the file is in place before the
    // gate is made. The folder had to be removed first, as a stream cannot open a path that is a
    // directory.
    std::ofstream(support) << "not a folder";
    auto gate = gateFor();
    EXPECT_EQ(gate->phase(), Phase::failed);
    EXPECT_EQ(gate->message(), said);
    // The file has to go before create_directories, which cannot make a folder where a regular
    // file stands.
    fs::remove(support);

    // The data folder made read-only; the permission bits do not bind a superuser, so only where they do.
    fs::create_directories(support);
    // Read and execute still let the owner list and enter the folder; only creating something in
    // it is refused.
    fs::permissions(support, fs::perms::owner_read | fs::perms::owner_exec);
    // Asks the system instead of comparing user ids, and has to come after the permission change.
    // A superuser gets 0 from access here, which makes binding false and leaves the second half
    // out.
    const bool binding = ::access(support.c_str(), W_OK) != 0;
    if (binding) {
        gate = gateFor();
        EXPECT_EQ(gate->phase(), Phase::failed);
        EXPECT_EQ(gate->message(), said);
    }
    // Restored before the skip, because GTEST_SKIP returns from the test and later statements
    // would not run. Left read-only, the folder could not have its contents created or removed by
    // an ordinary user.
    fs::permissions(support, fs::perms::owner_all);
    if (!binding) GTEST_SKIP() << "the read-only folder is writable to this user";
}

TEST_F(CompositionTest, AComposedSessionScansTheLibraryAndItsShutdownLeavesOnlyTheStores) {
    const fs::path sampleFolder = dir.path() / "Sample";
    photos::makeSampleLibrary(sampleFolder);
    // The status is written through an editor on the sample folder before the session's own
    // PhotoLibrary is opened on that folder. The fixture's editor is not used, since this test
    // replaces the library in the options.
    photos::LibraryEditor::open(sampleFolder).setAuthorization(photos::AuthorizationStatus::authorized);
    LiveSessionOptions options = this->options();
    options.library = photos::PhotoLibrary::open(sampleFolder);
    options.engineHost.bundle = binaryDir() / "Lumasift.app";
    options.diskInspector = std::make_shared<RoomyDisk>();
    auto session = compose(std::move(options));
    auto review = session->review();

    // A true result means only that the scan was started. Its outcome arrives later through the
    // phase, while the main executor is being run.
    ASSERT_TRUE(review->startScan());
    // A whole scan under the sanitizers on a busy machine: up to 30 rounds of the executor's own limit.
    auto scanEnded = [&] { return review->phase().kind() != ReviewPhase::Kind::scanning; };
    // The body is empty because the condition does the work: each round runs the executor until
    // the scan ends or its limit passes, and the loop stops at the first success. The round count
    // is tested first, so after 30 timeouts no further wait begins.
    for (int round = 0; round < 30 && !main_->runUntil(scanEnded); ++round) {
    }
    // Kept apart from the check for ready, so a scan that never ended is told from one that ended
    // in failure; scanEnded is true for both endings.
    ASSERT_TRUE(scanEnded());
    ASSERT_EQ(review->phase(), ReviewPhase::ready());
    ASSERT_TRUE(review->report());
    EXPECT_FALSE(review->report()->exactResourceGroups.empty());
    // An absent list of similar groups and an empty one both fail; the first operand guards the
    // dereference in the second.
    EXPECT_TRUE(review->report()->similarGroups && !review->report()->similarGroups->empty());
    EXPECT_EQ(runtimeFolders().size(), 1u);
    // The result is saved on a worker after its identities are prepared; a shutdown before the save ends
    // would save nothing.
    ASSERT_TRUE(main_->runUntil([&] {
        // A notice ends the wait as well as a snapshot, so a save that failed is reported at once,
        // with its text, by the assertion below instead of running into the timeout.
        return !review->resultPreparationInProgress() && (review->savedSnapshot() || review->persistenceNotice());
    }));
    ASSERT_TRUE(review->savedSnapshot()) << review->persistenceNotice().value_or("");

    shutDown(session);
    // The session can still be asked after its shutdown because the test holds its own shared
    // pointer to it.
    EXPECT_EQ(session->shutdownState(), CustomerReviewSession::ShutdownState::complete);
    EXPECT_TRUE(runtimeFolders().empty());
    EXPECT_TRUE(fs::is_regular_file(photosRoot() / "Results" / "saved-review-v1.json"));
}

// Each photo library keeps its own review: two libraries that take turns behind the same data folder, each
// scanned and decided once, each shown again with its own groups and decision and none of the other's.
TEST_F(CompositionTest, EachLibraryKeepsItsOwnReviewWhenTheAppIsPointedAtAnotherAndBack) {
    // A library with what must come back for it. The two rows differ in both the group count and
    // the decision, so a review shown for the wrong library fails on either one.
    struct Library {
        const char* name;
        std::shared_ptr<photos::PhotoLibrary> library;
        std::size_t exactGroups;
        LocalReviewDecision decision;
    };
    // Three exact groups in the fixed sample (two JPEGs and a PNG copied); the second library, of other
    // pictures, loses its PNG copy and keeps two.
    photos::makeSampleLibrary(dir.path() / "First", {.count = 0, .seed = 1});
    const auto second = photos::makeSampleLibrary(dir.path() / "Second", {.count = 0, .seed = 2});
    for (const auto& asset : second) {
        // Both conditions matter: the role spares the PNG's original, and the upper-case suffix
        // spares the two JPEG copies. Without its copy the PNG no longer forms an exact group, so
        // three groups become two.
        if (asset.role == "exact-copy" && asset.fileName.ends_with(".PNG")) {
            photos::LibraryEditor::open(dir.path() / "Second").deleteAsset(asset.localIdentifier);
        }
    }
    std::vector<Library> libraries = {
        {"first", photos::PhotoLibrary::open(dir.path() / "First"), 3, LocalReviewDecision::reviewLater},
        {"second", photos::PhotoLibrary::open(dir.path() / "Second"), 2, LocalReviewDecision::keepBoth},
    };
    // The second library's folder is named by its UUID. With equal UUIDs both would use the same
    // folder and the test would say nothing about keeping reviews apart.
    ASSERT_NE(libraries[0].library->identity().uuid, libraries[1].library->identity().uuid);

    // Goes through the gate as the app does, with fresh options each time because they are moved
    // into the entry. Returns null when the gate did not become ready, so callers must assert the
    // session before using it.
    const auto open = [&](const Library& which) -> std::shared_ptr<CustomerReviewSession> {
        LiveSessionOptions options = this->options();
        options.library = which.library;
        options.engineHost.bundle = binaryDir() / "Lumasift.app";
        options.diskInspector = std::make_shared<RoomyDisk>();
        CustomerStoreEntry entry = CustomerReviewComposition::makeEntry(support / "Lumasift", std::move(options));
        auto gate = std::get<std::shared_ptr<CustomerPhotosAccessModel>>(entry);
        settle(*gate, *main_);
        EXPECT_EQ(gate->phase(), Phase::ready);
        // Handed to the fixture's list as soon as it exists, before an assertion in the caller can
        // leave the test early.
        if (gate->session()) sessions_.push_back(gate->session());
        return gate->session();
    };

    // The order counts: the library opened first takes the shared data folder, and the one after
    // it gets a folder of its own. The paths checked at the end of the test rely on this.
    for (const Library& library : libraries) {
        SCOPED_TRACE(library.name);
        auto session = open(library);
        ASSERT_TRUE(session);
        auto review = session->review();
        // Nothing of the library scanned before this one.
        EXPECT_FALSE(review->restoredResult());
        EXPECT_FALSE(review->report());
        EXPECT_TRUE(review->savedDecisions().empty());

        ASSERT_TRUE(review->startScan());
        auto scanEnded = [&] { return review->phase().kind() != ReviewPhase::Kind::scanning; };
        for (int round = 0; round < 30 && !main_->runUntil(scanEnded); ++round) {
        }
        ASSERT_EQ(review->phase(), ReviewPhase::ready());
        ASSERT_EQ(review->report()->exactResourceGroups.size(), library.exactGroups);
        ASSERT_TRUE(main_->runUntil([&] {
            return !review->resultPreparationInProgress() && (review->savedSnapshot() || review->persistenceNotice());
        }));
        ASSERT_TRUE(review->savedSnapshot()) << review->persistenceNotice().value_or("");
        // The digest of an exact group serves as its identifier in the decision calls and as the
        // key in savedDecisions.
        const std::string group = review->report()->exactResourceGroups.front().sha256;
        // The draft has to be set before saveDecision, which takes only the group and no decision.
        review->setDecisionDraft(library.decision, group);
        ASSERT_TRUE(review->saveDecision(group));
        ASSERT_TRUE(main_->runUntil([&] { return !review->decisionSaveInProgress(); }));
        // The end of the save does not mean success, so the stored decision is looked up, and the
        // message is printed when it is missing.
        ASSERT_EQ(review->savedDecisions().count(group), 1u) << review->decisionMessage().value_or("");
        // Both libraries work below the same data root, so this session is shut down before the
        // next library is opened there.
        shutDown(session);
    }

    // Back and forth: each library shows its own review and decision again.
    for (const std::size_t turn : {0u, 1u, 0u, 1u}) {
        // The turns run 0, 1, 0, 1, so each library is reopened twice, and its second reopening
        // comes after the other one has been open in between.
        const Library& library = libraries[turn];
        SCOPED_TRACE(std::string(library.name) + " again");
        auto session = open(library);
        ASSERT_TRUE(session);
        auto review = session->review();
        // Nothing is scanned in this loop. The report and decisions can come only from what was
        // stored, so restoring has to finish before they are read.
        ASSERT_TRUE(main_->runUntil([&] { return !review->restoring(); }));
        ASSERT_TRUE(review->restoredResult());
        ASSERT_TRUE(review->report());
        ASSERT_EQ(review->report()->exactResourceGroups.size(), library.exactGroups);
        const std::string restored = review->report()->exactResourceGroups.front().sha256;
        // Compares the whole map, not one key: a decision leaking over from the other library
        // would appear as an extra entry and fail.
        EXPECT_EQ(review->savedDecisions(), (std::map<std::string, LocalReviewDecision>{{restored, library.decision}}));
        shutDown(session);
    }
    // The first library kept the one data folder every library shared; the second has its own.
    EXPECT_TRUE(fs::is_regular_file(photosRoot() / "Results" / "saved-review-v1.json"));
    const fs::path secondRoot = support / "Lumasift" / "Libraries" / libraries[1].library->identity().uuid /
                                "PhotosLibrary-v1";
    EXPECT_TRUE(fs::is_regular_file(secondRoot / "Results" / "saved-review-v1.json"));
    EXPECT_TRUE(fs::is_regular_file(secondRoot / "Trial" / "decision-trial-v1.json"));
}

// The shared folder's two records at odds, as the user meets them at the gate: the text names the file that
// disagrees and its way out, nothing below the data root is written, and once the way out is done exactly as
// written "Try Again" opens the review and decision kept there, never a new, empty folder. Each row starts
// from the root the row before left.
TEST_F(CompositionTest, ARecordAtOddsIsNamedByTheGateAndItsWayOutBringsTheReviewBack) {
    photos::makeSampleLibrary(dir.path() / "First", {.count = 0, .seed = 1});
    auto sample = photos::PhotoLibrary::open(dir.path() / "First");
    const fs::path dataRoot = support / "Lumasift";
    // Returns the gate whether or not it became ready, since the rows below need a failed one to
    // read its message and retry on it. A session is recorded only when there is one.
    const auto gateFor = [&] {
        LiveSessionOptions options = this->options();
        options.library = sample;
        options.engineHost.bundle = binaryDir() / "Lumasift.app";
        options.diskInspector = std::make_shared<RoomyDisk>();
        CustomerStoreEntry entry = CustomerReviewComposition::makeEntry(dataRoot, std::move(options));
        auto gate = std::get<std::shared_ptr<CustomerPhotosAccessModel>>(entry);
        settle(*gate, *main_);
        if (gate->session()) sessions_.push_back(gate->session());
        return gate;
    };
    // Every file below the data root with its bytes.
    const auto files = [&] {
        // Keyed by full path, so comparing two of these maps reveals files added, removed or
        // rewritten. Folders get a fixed word in place of bytes, which makes a newly created empty
        // folder count as a change too.
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(dataRoot)) {
            std::ifstream in(entry.path(), std::ios::binary);
            found[entry.path().string()] = entry.is_regular_file() ? std::string{std::istreambuf_iterator<char>(in), {}}
                                                                   : "folder";
        }
        return found;
    };

    {
        // Leaves one scanned review with one saved decision for the rows to bring back. The
        // enclosing block releases this gate and review before a record is tampered with.
        auto gate = gateFor();
        ASSERT_EQ(gate->phase(), Phase::ready);
        auto review = gate->session()->review();
        ASSERT_TRUE(review->startScan());
        auto scanEnded = [&] { return review->phase().kind() != ReviewPhase::Kind::scanning; };
        for (int round = 0; round < 30 && !main_->runUntil(scanEnded); ++round) {
        }
        ASSERT_EQ(review->phase(), ReviewPhase::ready());
        ASSERT_TRUE(main_->runUntil([&] {
            return !review->resultPreparationInProgress() && (review->savedSnapshot() || review->persistenceNotice());
        }));
        ASSERT_TRUE(review->savedSnapshot()) << review->persistenceNotice().value_or("");
        const std::string group = review->report()->exactResourceGroups.front().sha256;
        review->setDecisionDraft(LocalReviewDecision::reviewLater, group);
        ASSERT_TRUE(review->saveDecision(group));
        ASSERT_TRUE(main_->runUntil([&] { return !review->decisionSaveInProgress(); }));
        ASSERT_EQ(review->savedDecisions().count(group), 1u) << review->decisionMessage().value_or("");
        shutDown(gate->session());
    }

    // Two files say whose the shared folder is: this one lies inside the folder, the owner's
    // record outside it under Libraries. The rows below make one of them disagree with the other.
    const fs::path record = photosRoot() / "photo-library-v1.json";
    const fs::path owner = dataRoot / "Libraries" / "shared-folder-owner-v1.json";
    const std::string uuid = sample->identity().uuid;
    // Used both to forge records and to compare them byte for byte, so the key order and the final
    // newline are part of the form.
    const auto recordOf = [](const std::string& library) {
        return "{\"libraryIdentifier\":\"" + library + "\",\"version\":1}\n";
    };
    // Confirms that the text built here is exactly what the app wrote. Otherwise a forged record
    // might be refused for its form rather than for the library it names.
    ASSERT_EQ(read(record), recordOf(uuid));
    ASSERT_EQ(read(owner), recordOf(uuid));
    // Another library, opened once: its record has the owner's form and can be taken for it.
    const std::string other = "A1B2C3D4-0000-4111-8222-333344445555";
    const fs::path otherRecord = dataRoot / "Libraries" / other / "PhotosLibrary-v1" / "photo-library-v1.json";
    // The call is needed as well as its result: no session is composed for this identifier, yet
    // the first row reads the record in this folder.
    ASSERT_EQ(LibraryDataFolder::photosRoot(dataRoot, other), otherRecord.parent_path());
    std::string changed = uuid;  // one character off, still a UUID
    // The replacement always differs from the old character: a final 7 becomes 0, and a final 0
    // becomes 1.
    changed.back() = changed.back() == '0' ? '1' : '0';

    // Removes the old file first, so the write does not depend on that file's permissions. The
    // temporary stream is closed on return, and the bytes are in place before the folder is listed
    // or a gate is made.
    const auto replace = [](const fs::path& file, const std::string& text) {
        fs::remove(file);
        std::ofstream(file, std::ios::binary) << text;
    };
    // The file stays in the same folder under a longer name, so later listings include it. The
    // first two rows both move the owner's record; the second rename replaces the .aside file the
    // first one left.
    const auto moveAside = [](const fs::path& file) { fs::rename(file, fs::path(file.string() + ".aside")); };
    // The odd file is named twice, as the one that disagrees and as the one to move aside, so
    // swapping the arguments would also change the advice.
    const auto disagrees = [](const fs::path& odd, const fs::path& with) {
        return "Lumasift's library record " + odd.string() + " does not agree with " + with.string() +
               ", so no review was opened and nothing was changed. Put back the record that was there, or move " +
               odd.string() + " aside, then try again.";
    };
    // One disagreement: what brings it about, the exact text the gate must show, and the action
    // that text tells the user to take.
    struct Row {
        const char* name;
        std::function<void()> fault;
        std::string text;
        std::function<void()> wayOut;
    };
    // The first two rows alter the owner's record and expect a text that blames that file alone.
    // The last two alter the folder's record and expect one naming both files; they share the same
    // fault and text but try the two ways out it offers, moving aside and putting back.
    const std::vector<Row> rows = {
        {"the owner's record replaced by another library's", [&] { replace(owner, read(otherRecord)); },
         disagrees(owner, record), [&] { moveAside(owner); }},
        {"one character of the owner's record changed", [&] { replace(owner, recordOf(changed)); },
         disagrees(owner, record), [&] { moveAside(owner); }},
        {"the folder's record replaced by a library's never opened here",
         [&] { replace(record, recordOf("5E6F7A8B-9C0D-4E1F-8A2B-3C4D5E6F7A8B")); },
         "Lumasift's library records " + record.string() + " and " + owner.string() +
             " name different libraries, so no review was opened and nothing was changed. Put back the record that "
             "was there, or, if the review in " +
             photosRoot().string() + " is this library's, move " + record.string() + " aside, then try again.",
         [&] { moveAside(record); }},
        {"the folder's record replaced so again, then put back",
         [&] { replace(record, recordOf("5E6F7A8B-9C0D-4E1F-8A2B-3C4D5E6F7A8B")); },
         "Lumasift's library records " + record.string() + " and " + owner.string() +
             " name different libraries, so no review was opened and nothing was changed. Put back the record that "
             "was there, or, if the review in " +
             photosRoot().string() + " is this library's, move " + record.string() + " aside, then try again.",
         [&] { replace(record, recordOf(uuid)); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.fault();
        // Taken after the fault, so the altered record is part of the state that the refused
        // opening must leave untouched.
        const auto before = files();
        auto gate = gateFor();
        EXPECT_EQ(gate->phase(), Phase::failed);
        EXPECT_EQ(gate->message(), row.text);
        EXPECT_EQ(files(), before);
        EXPECT_TRUE(runtimeFolders().empty());

        row.wayOut();
        // Retries on the same gate that failed, as the user would, without making a new entry.
        gate->refresh();
        settle(*gate, *main_);
        ASSERT_EQ(gate->phase(), Phase::ready) << gate->message();
        // gateFor found no session to record while the gate was failed, so the one composed by the
        // retry is recorded here.
        sessions_.push_back(gate->session());
        auto review = gate->session()->review();
        ASSERT_TRUE(review->restoredResult());
        ASSERT_TRUE(review->report());
        const std::string restored = review->report()->exactResourceGroups.front().sha256;
        EXPECT_EQ(review->savedDecisions(),
                  (std::map<std::string, LocalReviewDecision>{{restored, LocalReviewDecision::reviewLater}}));
        EXPECT_FALSE(fs::exists(dataRoot / "Libraries" / uuid)) << "the owner was given a folder of its own";
        // Where the way out moved a record aside, nothing in the test puts it back, so finding the
        // original text here shows that opening the review wrote it again. It also gives the next
        // row two agreeing records to start from.
        EXPECT_EQ(read(record), recordOf(uuid));
        EXPECT_EQ(read(owner), recordOf(uuid));
        shutDown(gate->session());
    }
}

// The whole road of a live session that changes the library: scan, decide, select, prepare and send a new
// review album, then shut down. The album is made on the library's change thread; once the session and
// the library are released, no thread of the library layer may be left running (under the sanitizers the
// leak check at exit looks at what such a thread keeps).
TEST_F(CompositionTest, AComposedSessionSendsANewReviewAlbumIntoTheLibraryAndShutsDown) {
    const fs::path sampleFolder = dir.path() / "Sample";
    photos::makeSampleLibrary(sampleFolder);
    // A handle on the library apart from the session, kept to see from outside what the album
    // steps have and have not changed.
    auto sample = photos::LibraryEditor::open(sampleFolder);
    sample.setAuthorization(photos::AuthorizationStatus::authorized);
    LiveSessionOptions options = this->options();
    options.library = photos::PhotoLibrary::open(sampleFolder);
    options.engineHost.bundle = binaryDir() / "Lumasift.app";
    options.diskInspector = std::make_shared<RoomyDisk>();
    auto session = compose(std::move(options));
    auto review = session->review();

    ASSERT_TRUE(review->startScan());
    auto scanEnded = [&] { return review->phase().kind() != ReviewPhase::Kind::scanning; };
    for (int round = 0; round < 30 && !main_->runUntil(scanEnded); ++round) {
    }
    ASSERT_EQ(review->phase(), ReviewPhase::ready());
    ASSERT_TRUE(main_->runUntil([&] { return !review->resultPreparationInProgress() && !review->scanTaskInProgress(); }));
    // Each step below also waits for this, so no task held by the review is still running when the
    // next step starts.
    const auto idle = [&] { return review->heldTaskCount() == 0; };

    const std::vector<PreviewGroup> groups = review->report()->allGroups();
    // Takes the first group with at least two members, exact or similar. The iterator points into
    // the local copy of the groups, so it stays valid while the review changes during the later
    // steps.
    const auto copies =
        std::find_if(groups.begin(), groups.end(), [](const PreviewGroup& g) { return g.members.size() >= 2; });
    ASSERT_NE(copies, groups.end());
    const std::string group = copies->id();
    review->setDecisionDraft(LocalReviewDecision::reviewLater, group);
    ASSERT_TRUE(review->saveDecision(group));
    ASSERT_TRUE(main_->runUntil([&] { return !review->decisionSaveInProgress() && idle(); }));
    // Selects one member and leaves the rest of the group out. That single asset is the 1 in the
    // completed state and the one member counted in the finished album.
    review->setAlbumMember(copies->members[0].id(), true, group);
    ASSERT_TRUE(review->saveAlbumSelection(group));
    ASSERT_TRUE(main_->runUntil(idle));

    ASSERT_TRUE(review->albumPicker());
    review->albumPicker()->setNewTitle("Review later copies");
    ASSERT_TRUE(review->prepareAlbum(group));
    ASSERT_TRUE(main_->runUntil([&] { return !review->albumPlanningInProgress() && idle(); }));
    ASSERT_EQ(review->albumActionState(), AlbumActionState::of(AlbumActionState::Kind::prepared));
    // Preparing is only a plan: the library must have no album until the prepared one is sent.
    EXPECT_TRUE(sample.albums().empty());
    ASSERT_TRUE(review->sendPreparedAlbum());
    ASSERT_TRUE(main_->runUntil([&] { return !review->albumExecutionInProgress() && idle(); }));
    EXPECT_EQ(review->albumActionState(), AlbumActionState::completed(1));

    shutDown(session);
    EXPECT_EQ(session->shutdownState(), CustomerReviewSession::ShutdownState::complete);
    // Read after the shutdown, so the album is shown to be in the library itself and not just in
    // the session's state.
    const auto albums = sample.albums();
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0].localizedTitle, "Review later copies");
    EXPECT_EQ(sample.albumMembers(albums[0].localIdentifier).size(), 1u);
}

// The fixture mode needs both a flag that is boolean true and the exact bundle identifier. Each
// later row spoils one of the two and must land in the read-only bounded mode instead of an error.
TEST_F(CompositionTest, TheFixtureEntryNeedsItsFlagAndItsBundleIdentifier) {
    const nlohmann::json flagged = {{"LMCustomerReviewFixtureMode", true}};
    const std::string fixtureID = "local.only.lumasift.customerpreview";
    // The optionals let a row leave out the dictionary or the identifier altogether, which is
    // different from giving a wrong value.
    struct Case {
        const char* name;
        std::optional<nlohmann::json> information;
        std::optional<std::string> identifier;
        CustomerReviewDataMode mode;
    };
    const auto fallback = CustomerReviewDataMode::boundedPhotosReadOnly;
    // The text "true" is a JSON string and not a boolean, so it must not count as the flag.
    const std::vector<Case> cases = {
        {"flag and identifier", flagged, fixtureID, CustomerReviewDataMode::fixtureTest},
        {"another identifier", flagged, "com.tessaline.lumasift", fallback},
        {"no identifier", flagged, std::nullopt, fallback},
        {"flag as text", nlohmann::json{{"LMCustomerReviewFixtureMode", "true"}}, fixtureID, fallback},
        {"flag false", nlohmann::json{{"LMCustomerReviewFixtureMode", false}}, fixtureID, fallback},
        {"no dictionary", std::nullopt, fixtureID, fallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = CustomerReviewComposition::makeFixtureEntry(concurrency::TaskContext(*main_), support / "Lumasift",
                                                                   c.information, c.identifier);
        sessions_.push_back(session);
        EXPECT_EQ(session->mode(), c.mode);
        EXPECT_EQ(session->review()->scope(), reviewScope(c.mode));
        if (c.mode == fallback) {
            // The read-only fallback has nothing to scan with.
            auto review = session->review();
            // The scan is accepted even here. That nothing can run it is learned only from the
            // failed phase, so the test has to wait for the phase to change.
            ASSERT_TRUE(review->startScan());
            ASSERT_TRUE(main_->runUntil([&] { return review->phase().kind() != ReviewPhase::Kind::scanning; }));
            EXPECT_EQ(review->phase(), ReviewPhase::failed(ReviewFailure::helperUnavailable));
        }
    }
}

// Passes neither a library nor a runner, so what answers the scan is whatever the composition
// supplies by itself.
TEST_F(CompositionTest, TheBoundedSessionRunsTheBoundedTestOfTheSharedLibraryByDefault) {
    // Done before the session is made, so it does not pick up a shared library held over from an
    // earlier test in the same process.
    photos::resetSharedPhotoLibraryForTesting();
    editor->setAuthorization(photos::AuthorizationStatus::denied);
    auto session = CustomerReviewComposition::makeBoundedSession(concurrency::TaskContext(*main_), support / "Bounded");
    sessions_.push_back(session);
    EXPECT_EQ(session->mode(), CustomerReviewDataMode::boundedPhotosReadOnly);
    auto review = session->review();
    EXPECT_EQ(review->scope(), ReviewScope::boundedPhotos);
    // The bounded run refuses to start without read access, before it touches any folder.
    ASSERT_TRUE(review->startScan());
    ASSERT_TRUE(main_->runUntil([&] { return review->phase().kind() != ReviewPhase::Kind::scanning; }));
    EXPECT_EQ(review->phase(), ReviewPhase::failed(ReviewFailure::permissionDenied));
    // The folder checked lies beside the "Bounded" folder given to the session, not inside it. Its
    // absence shows that the refusal came before the run made its working folder.
    EXPECT_FALSE(fs::exists(support / "LumasiftStoreProbe" / "BoundedPhotoTest"));
}

}  // namespace
}  // namespace lumasift::apptest
