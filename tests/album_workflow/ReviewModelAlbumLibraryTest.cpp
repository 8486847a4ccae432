#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "album_bridge/Reading/PhotoKitAssetCapture.h"
#include "platform/concurrency/StoreLockCheck.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "tests/album_bridge/AlbumAdapterFixture.h"
#include "tests/storecore_album/WorkflowFixture.h"
#include "tests/storecore_reviewmodel/AlbumReviewFixture.h"
#include "tests/storecore_reviewmodel/UserLines.h"
#include "tests/support/MakeReviewModel.h"
#include "tests/support/ReadOnlyFiles.h"

namespace lumasift {
namespace {

using Kind = AlbumActionState::Kind;

// The review model's album steps against a real library through the album adapter: three copies of one
// photo in a library result, the first two queued for the review album.
class ReviewModelAlbumLibraryTest : public testsupport::AlbumAdapterTest {
protected:
    void SetUp() override {
        AlbumAdapterTest::SetUp();
        provider = std::make_shared<testing::ForwardingSelectionProvider>(adapter);
        const std::string bytes = "the same photo";
        for (int copy = 0; copy < 3; ++copy) {
            const std::string id = addPhoto(bytes, 1000);
            photos.push_back(id);
            sources.push_back({id, "original-photo-0", sha256DigestHex(bytes), static_cast<std::int64_t>(bytes.size()),
                               PhotoKitAssetCapture::capture(*library, editor->asset(id)).revision});
        }
        const PreviewReport report = testing::albumReport(*client, presentations, sources, adapter->currentBinding({}));
        group = report.allGroups()[0];
        store = std::make_shared<ReviewResultStore>(dir.path() / "Review" / "Results", ReviewScope::photosLibrary);
        model = lumasift::testing::makeReviewModel(
            *main, concurrency::TaskContext(*main), client, store, ReviewScope::photosLibrary,
            std::make_shared<TrialDecisionStore>(dir.path() / "Review" / "Trial", ReviewScope::photosLibrary),
            std::string(NativeReviewCatalog::kLiveLibraryContext), provider);
        ASSERT_TRUE(model->startScan());
        client->answer(client->waitForCall(), report);
        // The bound groups come first; the scan ends once their saved decisions are read back.
        ASSERT_TRUE(main->runUntil([&] { return model->decisionGroups().size() == 1 && !model->scanTaskInProgress(); }));
        testing::queueReviewLater(*model, *store, group, {0, 1}, [&](auto pred) { return main->runUntil(pred); });
    }

    void TearDown() override {
        if (model) {
            concurrency::MainTask<void> drained = model->drain();
            EXPECT_TRUE(main->runUntil([&] { return drained.done(); }));
        }
        AlbumAdapterTest::TearDown();
    }

    void send() {
        ASSERT_TRUE(model->sendPreparedAlbum());
        ASSERT_TRUE(main->runUntil([&] { return !model->albumExecutionInProgress(); }));
    }
    std::vector<std::string> sortedMembers(const std::string& album) {
        auto members = editor->albumMembers(album);
        std::sort(members.begin(), members.end());
        return members;
    }
    std::vector<std::string> selected() {
        std::vector<std::string> ids = {photos[0], photos[1]};
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::shared_ptr<testing::FakeScanClient> client = std::make_shared<testing::FakeScanClient>();
    std::shared_ptr<catalogtest::FakeLibrary> presentations = std::make_shared<catalogtest::FakeLibrary>();
    std::shared_ptr<testing::ForwardingSelectionProvider> provider;
    std::vector<std::string> photos;
    std::vector<NativeAssetSource> sources;
    PreviewGroup group;
    std::shared_ptr<ReviewResultStore> store;
    std::shared_ptr<ReviewModel> model;
};

TEST_F(ReviewModelAlbumLibraryTest, AlbumIsPreparedSentAndAnUncertainCreationReconciledInTheLibrary) {
    ASSERT_TRUE(model->albumPicker());
    model->albumPicker()->setNewTitle("Review later copies");
    ASSERT_TRUE(model->prepareAlbum(group.id()));
    ASSERT_TRUE(main->runUntil([&] { return !model->albumPlanningInProgress(); }));
    ASSERT_EQ(model->albumActionState(), AlbumActionState::of(Kind::prepared)) << *model->albumGateMessage();
    EXPECT_TRUE(editor->albums().empty());

    // The library creates the album but reports a failure: nothing is retried, the outcome stays open.
    provider->before = [&](const std::string& call) {
        if (call != "createAlbum") return;
        photos::FaultKnobs knobs;
        knobs.failChangeAfterCommit = true;
        library->setFaultKnobs(knobs);
    };
    send();
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::indeterminate));
    EXPECT_EQ(model->albumGateMessage(), kAlbumCompletionUncertainNotice);
    ASSERT_TRUE(testsupport::waitUntil([&] { return editor->albums().size() == 1; }));
    const std::string album = editor->albums()[0].localIdentifier;
    EXPECT_TRUE(editor->albumMembers(album).empty());
    EXPECT_EQ(provider->additions, 0);

    // The explicit reconcile finishes the recorded album instead of making another.
    provider->before = nullptr;
    library->setFaultKnobs({});
    send();
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    EXPECT_EQ(model->albumGateMessage(), "Review album operation verified: 2 selected assets.");
    ASSERT_EQ(editor->albums().size(), 1u);
    EXPECT_EQ(editor->albums()[0].localizedTitle, "Review later copies");
    EXPECT_EQ(sortedMembers(album), selected());
    EXPECT_EQ(provider->creations, 1);

    // Sending the completed operation again writes nothing.
    const int additions = provider->additions;
    send();
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    EXPECT_EQ(provider->additions, additions);
    EXPECT_EQ(sortedMembers(album), selected());
}

// A send to a library whose database this account may read but not write: the refusal names the files to
// make writable and the button to press; done as it says, the send completes with one album holding the
// selected photos. The library reads as before throughout.
struct ReadOnlyLibraryCase {
    const char* name;
    bool existingAlbum;   // the selection goes to an album already in the library, else to a new "RO test"
    bool logAndIndexToo;  // the database's log (-wal) and shared index (-shm) are read-only too
    bool prepareAgain;    // once writable, the same album is prepared again before the button is pressed
};

class ReviewModelReadOnlyLibraryTest : public ReviewModelAlbumLibraryTest,
                                       public ::testing::WithParamInterface<ReadOnlyLibraryCase> {
protected:
    // The paths a notice's line lists at its end, after the last ": " and before the full stop.
    static std::vector<std::filesystem::path> listedFiles(const std::string& line) {
        std::vector<std::filesystem::path> files;
        std::string rest = line.substr(line.rfind(": ") + 2);
        rest.pop_back();
        for (std::size_t at = rest.find(", "); at != std::string::npos; at = rest.find(", ")) {
            files.emplace_back(rest.substr(0, at));
            rest.erase(0, at + 2);
        }
        files.emplace_back(rest);
        return files;
    }

    void prepare(const std::function<void(AlbumPickerModel&)>& choose) {
        choose(*model->albumPicker());
        ASSERT_TRUE(model->prepareAlbum(group.id()));
        ASSERT_TRUE(main->runUntil([&] { return !model->albumPlanningInProgress(); }));
        ASSERT_EQ(model->albumActionState(), AlbumActionState::of(Kind::prepared)) << *model->albumGateMessage();
    }
};

TEST_P(ReviewModelReadOnlyLibraryTest, TheRefusalNamesTheWayOutAndFollowingItSendsOneAlbum) {
    const testsupport::ReadOnlyRun run = testsupport::ReadOnlyFiles::where();
    if (!run.skipReason.empty()) GTEST_SKIP() << run.skipReason;
    if (!run.here) return;
    const ReadOnlyLibraryCase& c = GetParam();

    std::optional<std::string> existing;
    std::function<void(AlbumPickerModel&)> choose = [](AlbumPickerModel& picker) { picker.setNewTitle("RO test"); };
    if (c.existingAlbum) {
        existing = editor->createAlbum("Kept for review");
        choose = [&](AlbumPickerModel& picker) {
            ASSERT_TRUE(picker.loadChoices());
            ASSERT_TRUE(main->runUntil([&] { return !picker.isLoading(); }));
            ASSERT_EQ(picker.choices().size(), 1u);
            ASSERT_TRUE(picker.selectChoice(picker.choices()[0].id));
        };
    }
    prepare(choose);

    const std::filesystem::path database = folder / "library.sqlite3";
    std::vector<std::filesystem::path> readOnly = {database};
    if (c.logAndIndexToo) readOnly = {database, folder / "library.sqlite3-wal", folder / "library.sqlite3-shm"};
    std::string listed;
    for (const std::filesystem::path& file : readOnly) listed += (listed.empty() ? "" : ", ") + file.string();
    // The library opened its reading connections before; a change opens one of its own, which meets the files
    // as they are now.
    testsupport::ReadOnlyFiles files;
    for (const std::filesystem::path& file : readOnly) files.makeReadOnly(file);

    send();
    ASSERT_TRUE(model->albumGateMessage());
    const std::string message = *model->albumGateMessage();
    if (c.existingAlbum) {
        // Its album stands: what is not in it yet waits for the reconcile, the button that stands now.
        EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::indeterminate));
        EXPECT_EQ(message,
                  testing::joined(kAlbumCompletionUncertainNotice, testing::libraryReadOnlyReconcileLine(folder, listed)));
        EXPECT_TRUE(editor->albumMembers(*existing).empty());
    } else {
        // No album was made: the send did not start, and the button sends it.
        EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::needsRevalidation));
        EXPECT_EQ(message, testing::joined(kAlbumSendNotStartedNotice, testing::libraryReadOnlyLine(folder, listed)));
        EXPECT_TRUE(editor->albums().empty());
    }
    // The button stands enabled; the state gives its label (an indeterminate one reconciles).
    EXPECT_TRUE(model->isPreparedAlbumGroup(group.id()));

    // The way out as the line gives it: the files it lists made writable, then the button it names.
    for (const std::filesystem::path& file : listedFiles(message)) files.makeWritable(file);
    if (c.prepareAgain) prepare(choose);
    send();
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2)) << *model->albumGateMessage();
    EXPECT_EQ(model->albumGateMessage(), "Review album operation verified: 2 selected assets.");
    const std::vector<photos::AssetCollection> albums = editor->albums();
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0].localizedTitle, c.existingAlbum ? "Kept for review" : "RO test");
    EXPECT_EQ(sortedMembers(albums[0].localIdentifier), selected());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReviewModelReadOnlyLibraryTest,
                         ::testing::Values(ReadOnlyLibraryCase{"NewAlbum", false, false, false},
                                           ReadOnlyLibraryCase{"NewAlbumWithLogAndIndex", false, true, false},
                                           ReadOnlyLibraryCase{"NewAlbumPreparedAgain", false, false, true},
                                           ReadOnlyLibraryCase{"ExistingAlbum", true, false, false}),
                         [](const ::testing::TestParamInfo<ReadOnlyLibraryCase>& info) {
                             return std::string(info.param.name);
                         });

// The library refuses the change that makes the album and keeps nothing of it: its disk is full (while the
// change is written, or at its commit), or it could not save the change for another cause before the commit
// (an I/O error, the database held past its wait). The send did not start, the line under it names the cause
// and the button; freeing the space (or mending the disk) and pressing it makes one album with the selection.
TEST_F(ReviewModelAlbumLibraryTest, ALibraryThatKeptNothingOfTheAlbumSaysWhyAndTheWayOutMakesOneAlbum) {
    const std::string fullLine = "The disk that holds the photo library at " + folder.string() +
                                 " is full, so the album was not made. Free some space on it, then press \"Send "
                                 "prepared selection to review album\" again.";
    const std::string notSavedLine = "The photo library at " + folder.string() +
                                     " could not save the change and kept nothing of it, so the album was not made. "
                                     "Check that the disk that holds it can be read and written, then press \"Send "
                                     "prepared selection to review album\" again.";
    struct Row {
        const char* name;
        int sqliteCode;  // SQLite's own result code: 13 full, 10 an I/O error, 5 busy
        bool atCommit;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"the disk full while the change is written", 13, false, fullLine},
        {"the disk full at the commit", 13, true, fullLine},
        {"an I/O error before the commit", 10, false, notSavedLine},
        {"the database busy at the commit", 5, true, notSavedLine},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string title = std::string("Kept nothing: ") + row.name;
        const std::size_t before = editor->albums().size();
        model->albumPicker()->setNewTitle(title);
        ASSERT_TRUE(model->prepareAlbum(group.id()));
        ASSERT_TRUE(main->runUntil([&] { return !model->albumPlanningInProgress(); }));
        ASSERT_EQ(model->albumActionState(), AlbumActionState::of(Kind::prepared)) << *model->albumGateMessage();

        photos::FaultKnobs refusing;
        refusing.changeFailsWithSqliteCode = row.sqliteCode;
        refusing.changeFailsAtCommit = row.atCommit;
        library->setFaultKnobs(refusing);
        send();
        EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::needsRevalidation));
        EXPECT_EQ(model->albumGateMessage(), testing::joined(kAlbumSendNotStartedNotice, row.line));
        EXPECT_EQ(editor->albums().size(), before);
        EXPECT_TRUE(model->isPreparedAlbumGroup(group.id()));
        EXPECT_NE(ReviewLocalization::localized(row.line, ReviewLanguage::thai, {}), row.line);

        // The space freed, or the disk mended; then the button the line names.
        library->setFaultKnobs({});
        send();
        EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2)) << *model->albumGateMessage();
        const std::vector<photos::AssetCollection> albums = editor->albums();
        ASSERT_EQ(albums.size(), before + 1);
        const auto made = std::find_if(albums.begin(), albums.end(), [&](const photos::AssetCollection& album) {
            return album.localizedTitle == title;
        });
        ASSERT_NE(made, albums.end());
        EXPECT_EQ(sortedMembers(made->localIdentifier), selected());
    }
}

// The same refusal while the photos are added to an album that stands: the send stopped there, and the line
// names the cause and the reconcile; freeing the space and pressing it fills that album, and no other is made.
TEST_F(ReviewModelAlbumLibraryTest, AFullDiskWhileAddingNamesTheReconcileWhichFillsTheAlbum) {
    const std::string album = editor->createAlbum("Kept for review");
    AlbumPickerModel& picker = *model->albumPicker();
    ASSERT_TRUE(picker.loadChoices());
    ASSERT_TRUE(main->runUntil([&] { return !picker.isLoading(); }));
    ASSERT_EQ(picker.choices().size(), 1u);
    ASSERT_TRUE(picker.selectChoice(picker.choices()[0].id));
    ASSERT_TRUE(model->prepareAlbum(group.id()));
    ASSERT_TRUE(main->runUntil([&] { return !model->albumPlanningInProgress(); }));
    ASSERT_EQ(model->albumActionState(), AlbumActionState::of(Kind::prepared)) << *model->albumGateMessage();

    photos::FaultKnobs full;
    full.changeFailsWithSqliteCode = 13;
    library->setFaultKnobs(full);
    send();
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::indeterminate));
    EXPECT_EQ(model->albumGateMessage(),
              testing::joined(kAlbumCompletionUncertainNotice,
                              "The disk that holds the photo library at " + folder.string() +
                                  " is full, so the album send stopped there. Free some space on it, then press "
                                  "\"Reconcile album result\"."));
    EXPECT_TRUE(editor->albumMembers(album).empty());

    library->setFaultKnobs({});
    send();
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2)) << *model->albumGateMessage();
    ASSERT_EQ(editor->albums().size(), 1u);
    EXPECT_EQ(sortedMembers(album), selected());
}

// A commit that failed for an I/O error may stand all the same (the library replays its log at its next open),
// so the send's outcome stays open with the album's identifier on record (as earlier versions left a creation
// refused for a full disk). Its reconcile, and the same album prepared and sent again, find no album under that
// identifier and never make it again: the notice says so and names the way on. Followed as worded (another
// title under "Create a new album", prepared and sent), it makes one album, and the earlier send is no longer
// offered for the group.
TEST_F(ReviewModelAlbumLibraryTest, AnAlbumWhoseCommitMayStandIsNeverMadeAgainAndTheWayOnMakesOne) {
    const auto prepare = [&](const std::string& title) {
        model->albumPicker()->setNewTitle(title);
        ASSERT_TRUE(model->prepareAlbum(group.id()));
        ASSERT_TRUE(main->runUntil([&] { return !model->albumPlanningInProgress(); }));
        ASSERT_EQ(model->albumActionState(), AlbumActionState::of(Kind::prepared)) << *model->albumGateMessage();
    };
    prepare("Review later copies");
    photos::FaultKnobs failing;
    failing.changeFailsWithSqliteCode = 10;
    failing.changeFailsAtCommit = true;
    library->setFaultKnobs(failing);
    send();
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::indeterminate));
    EXPECT_EQ(model->albumGateMessage(), kAlbumCompletionUncertainNotice);
    library->setFaultKnobs({});
    const std::string token = model->albumQueueStore()->queuedGroups().at(0).groupToken;
    ASSERT_TRUE(openAlbumOperation(*model->albumQueueStore(), token)) << "the send's outcome is open";

    const std::string heading = "The album was not made again. No Photos changes.";
    const std::string notMadeAgain = testing::joined(
        heading,
        "The photo library does not hold the album \"Review later copies\" that an earlier send of this selection "
        "asked it to make: the library may not have made it, or the album was deleted since. Lumasift does not make "
        "it again on its own, so that it never stands twice. To send the selection, choose an album under \"Use an "
        "existing album\", or \"Create a new album\" with another title, then prepare and send.");
    // The reconcile the notice asks for, then the same album prepared again and sent.
    send();
    EXPECT_EQ(model->albumGateMessage(), notMadeAgain);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::indeterminate));
    prepare("Review later copies");
    send();
    EXPECT_EQ(model->albumGateMessage(), notMadeAgain);
    EXPECT_TRUE(editor->albums().empty());
    EXPECT_EQ(provider->creations, 1);
    const auto thai = [](const std::string& text) {
        return ReviewLocalization::localized(text, ReviewLanguage::thai, {});
    };
    const std::string line = notMadeAgain.substr(notMadeAgain.find('\n') + 1);
    EXPECT_EQ(thai(notMadeAgain), thai(heading) + "\n" + thai(line));
    EXPECT_NE(thai(line), line);

    // The way on as the line words it.
    prepare("Review later copies, sent again");
    send();
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2)) << *model->albumGateMessage();
    const std::vector<photos::AssetCollection> albums = editor->albums();
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0].localizedTitle, "Review later copies, sent again");
    EXPECT_EQ(sortedMembers(albums[0].localIdentifier), selected());
    EXPECT_FALSE(openAlbumOperation(*model->albumQueueStore(), token))
        << "a selection sent since to another album is not offered for the earlier send's reconcile";
}

// The photo library is gone from its folder, another library stands there, or its database cannot be read when
// the album is to be made: as the send asks for the album, or inside the library's change once the album's
// identifier is on record, before its transaction. Nothing was asked of the library: the send did not start,
// the line under it names the library and the way out, and the operation is prepared again with no identifier
// (not left open for a reconcile that would never make it). The way out as worded (the library back, a scan,
// the selection prepared and sent) makes the one album.
TEST_F(ReviewModelAlbumLibraryTest, ALibraryGoneWhenTheAlbumIsMadeSaysTheSendDidNotStartAndTheWayOutMakesOneAlbum) {
    enum class Change { movedAway, replaced, unreadable };
    struct Row {
        const char* name;
        Change change;
        bool afterReservation;  // else as the send asks for the album
    };
    const std::vector<Row> rows = {
        {"moved away as the album is asked for", Change::movedAway, false},
        {"moved away once its identifier is on record", Change::movedAway, true},
        {"replaced as the album is asked for", Change::replaced, false},
        {"replaced once its identifier is on record", Change::replaced, true},
        {"unreadable as the album is asked for", Change::unreadable, false},
        {"unreadable once its identifier is on record", Change::unreadable, true},
    };
    const std::map<Change, std::string> lines = {
        {Change::movedAway, "The photo library " + folder.string() +
                                " is gone: it was deleted or moved away since Lumasift opened it. Put it back in that "
                                "folder, then scan again; nothing was lost."},
        {Change::replaced, "The photo library in " + folder.string() +
                               " is not the one that was scanned: another library stands there now. Put the scanned "
                               "library back in that folder, then scan again, or restart Lumasift to review the "
                               "library there now; nothing was lost."},
        {Change::unreadable, "The photo library at " + folder.string() +
                                 " could not be read, so this album change was not made. Make it readable by this "
                                 "account, or put back the library that was scanned, then scan again; nothing was "
                                 "lost."},
    };
    const auto prepare = [&](const std::string& title) {
        model->albumPicker()->setNewTitle(title);
        ASSERT_TRUE(model->prepareAlbum(group.id()));
        ASSERT_TRUE(main->runUntil([&] { return !model->albumPlanningInProgress(); }));
        ASSERT_EQ(model->albumActionState(), AlbumActionState::of(Kind::prepared)) << *model->albumGateMessage();
    };
    // As the application's scan does: a fresh live session, then the scan under its binding.
    const auto scanAgain = [&] {
        (void)session->coordinator()->begin();
        const PreviewReport report = testing::albumReport(*client, presentations, sources, adapter->currentBinding({}));
        ASSERT_TRUE(model->startScan());
        client->answer(client->waitForCall(), report);
        ASSERT_TRUE(main->runUntil([&] {
            return model->decisionGroups().size() == 1 && !model->scanTaskInProgress() &&
                   model->selectedAlbumMembers().contains(group.id());
        }));
    };
    const std::string token = model->albumQueueStore()->queuedGroups().at(0).groupToken;
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string title = std::string("Gone: ") + row.name;
        const std::size_t before = editor->albums().size();
        ASSERT_NO_FATAL_FAILURE(prepare(title));

        const std::filesystem::path aside = dir.path() / ("Aside-" + std::to_string(index++));
        const auto change = [&, row] {
            std::filesystem::rename(folder, aside);
            if (row.change == Change::replaced) photos::makeSampleLibrary(folder, {.count = 0, .seed = 2});
            if (row.change == Change::unreadable) {
                std::filesystem::create_directory(folder);
                std::ofstream(folder / "library.sqlite3") << "not a photo library";
            }
        };
        if (row.afterReservation) {
            provider->afterReserve = [&](const std::string&) { change(); };
        } else {
            provider->before = [&](const std::string& call) {
                if (call == "createAlbum") change();
            };
        }
        send();
        provider->before = nullptr;
        provider->afterReserve = nullptr;
        EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::needsRevalidation));
        EXPECT_EQ(model->albumGateMessage(), testing::joined(kAlbumSendNotStartedNotice, lines.at(row.change)));
        EXPECT_FALSE(openAlbumOperation(*model->albumQueueStore(), token)) << "nothing left open to reconcile";
        const std::string line = lines.at(row.change);
        EXPECT_NE(ReviewLocalization::localized(line, ReviewLanguage::thai, {}), line);

        // The way out as the line words it: whatever stands in the folder is moved aside, once the library's watch
        // has seen it (as the window's would); the scanned library back; a scan; the same selection prepared and
        // sent. Moved, not removed: a connection that opened the other library there may still close meanwhile.
        ASSERT_TRUE(library->awaitWatchPassForTesting());
        const std::filesystem::path standing = dir.path() / ("Standing-" + std::to_string(index));
        if (row.change != Change::movedAway) std::filesystem::rename(folder, standing);
        std::filesystem::rename(aside, folder);
        ASSERT_TRUE(library->awaitWatchPassForTesting());
        ASSERT_NO_FATAL_FAILURE(scanAgain());
        ASSERT_NO_FATAL_FAILURE(prepare(title));
        send();
        EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2)) << *model->albumGateMessage();
        const std::vector<photos::AssetCollection> albums = editor->albums();
        ASSERT_EQ(albums.size(), before + 1) << "one album";
        const auto made = std::find_if(albums.begin(), albums.end(), [&](const photos::AssetCollection& album) {
            return album.localizedTitle == title;
        });
        ASSERT_NE(made, albums.end());
        EXPECT_EQ(sortedMembers(made->localIdentifier), selected());
    }
}

// The window refreshes its open group while a selection is prepared on a worker whose library checks need
// the main thread (a live library's lease check once did): the worker holds no store lock across such a
// check and the main thread's refresh reads no store, so the main thread always gets to answer. The
// library's wait is bounded: a main thread that does not answer within it fails the test instead of
// hanging it.
TEST_F(ReviewModelAlbumLibraryTest, WindowRefreshesWhileASelectionIsPreparedAndTheLibraryWaitsForTheMainThread) {
    ASSERT_TRUE(model->albumPicker());
    model->albumPicker()->setNewTitle("Review later copies");
    const std::string id = group.id();
    int refreshes = 0;
    auto refresh = [&] {
        // What the group screen asks on every refresh; no store lock may be taken on the main thread.
        concurrency::MainThreadMark mainThread;
        (void)model->decisionHistory(id);
        (void)model->canSaveDecision(id);
        (void)model->canUndoDecision(id);
        (void)model->selectionHistory(id);
        (void)model->canUndoAlbumSelection(id);
        (void)model->canSaveAlbumSelection(id);
        ++refreshes;
    };

    std::mutex mutex;
    int unanswered = 0, checksOffMain = 0;
    std::size_t locksHeld = 0;
    presentations->onBulkCheck = [&] {
        if (main->isMainThread()) return;
        auto answered = std::make_shared<std::promise<void>>();
        std::future<void> done = answered->get_future();
        // The main thread is busy with a refresh of the group screen when the library asks for it.
        main->post([&, answered] {
            refresh();
            answered->set_value();
        });
        const bool inTime = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        std::lock_guard lock(mutex);
        ++checksOffMain;
        locksHeld = std::max(locksHeld, concurrency::heldStoreLocks());
        if (!inTime) ++unanswered;
    };
    ASSERT_TRUE(model->prepareAlbum(id));
    ASSERT_TRUE(main->runUntil([&] { return !model->albumPlanningInProgress(); }, std::chrono::seconds(60)));
    presentations->onBulkCheck = nullptr;

    std::lock_guard lock(mutex);
    EXPECT_GT(checksOffMain, 0);
    EXPECT_EQ(unanswered, 0) << "the main thread did not answer a library check of the preparation";
    EXPECT_EQ(locksHeld, 0u) << "a library check ran under a store lock";
    EXPECT_GE(refreshes, checksOffMain);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::prepared)) << *model->albumGateMessage();
}

}  // namespace
}  // namespace lumasift
