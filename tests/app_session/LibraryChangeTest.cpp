// The photo library changing after a scan, through the composed session over a real library and engine:
// the library's folder moved away, or another library put in its place. Each step the user takes then is
// refused with a text of its own and a line under it naming the library's folder and the way out; putting the
// scanned library back (moved, or copied as a new file) and scanning again lets the same step succeed.
#include <optional>
#include <string>
#include <vector>

#include "platform/photos/LibraryDatabase.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "tests/app_session/LiveLibraryStepsFixture.h"
#include "tests/support/ReadsAtOnce.h"

namespace lumasift::apptest {
namespace {

enum class Change { movedAway, replaced };
// How the scanned library comes back: moved back, or copied back (as `cp -a` does, or a move from another file
// system), its database then a new file.
enum class PutBack { moved, copied };

using LibraryChangeTest = LiveLibraryStepsTest;

TEST_F(LibraryChangeTest, AStepRefusedAfterTheLibraryChangedNamesItsFolderAndPuttingItBackLetsTheStepSucceed) {
    struct Row {
        const char* name;
        Change change;
        Step step;
        std::string refused;    // the step's text, above the library's line
        std::string succeeded;  // what the same step shows once the library is back
        PutBack putBack = PutBack::moved;
    };
    const std::string decisionRefused =
        "Decision save was rejected or interrupted. The previous selection is unchanged; validate the current "
        "snapshot before retrying.";
    const std::string undoRefused =
        "Undo rejected or interrupted. Revalidate the current snapshot and history before retrying.";
    // A selection or a preparation needed nothing more of the user: its text says only that it did not happen.
    const std::string selectionRefused =
        "Selection was not saved. The earlier saved selection is unchanged. No Photos changes.";
    const std::string preparationRefused = "Review album selection was not prepared. Nothing was sent. No Photos changes.";
    const std::string sendRefused = "Album operation stopped. A current validated session is required before continuing.";
    const std::string selectionSaved =
        "Selection saved: 1 selected, 1 kept. Choose a review album, then prepare and send.";
    const std::string scanRefused = "The engine rejected an incomplete or changed snapshot. Keep both and scan again.";
    const std::vector<Row> rows = {
        {"moved away, save a decision", Change::movedAway, Step::saveDecision, decisionRefused,
         "Local decision saved. No Photos changes."},
        {"moved away, undo a decision", Change::movedAway, Step::undoDecision, undoRefused,
         "Local decision undone. Undoing does not reverse Photos changes."},
        {"moved away, save a selection", Change::movedAway, Step::saveSelection, selectionRefused, selectionSaved},
        {"moved away, prepare the album", Change::movedAway, Step::prepareAlbum, preparationRefused,
         "Review album selection prepared. Send it explicitly to continue."},
        {"moved away, send the album", Change::movedAway, Step::sendAlbum, sendRefused,
         "Review album operation verified: 1 selected asset."},
        {"moved away, new scan", Change::movedAway, Step::newScan, scanRefused, "Preview ready"},
        {"replaced, save a decision", Change::replaced, Step::saveDecision, decisionRefused,
         "Local decision saved. No Photos changes."},
        {"replaced, save a selection", Change::replaced, Step::saveSelection, selectionRefused, selectionSaved},
        {"replaced, prepare the album", Change::replaced, Step::prepareAlbum, preparationRefused,
         "Review album selection prepared. Send it explicitly to continue."},
        {"replaced, send the album", Change::replaced, Step::sendAlbum, sendRefused,
         "Review album operation verified: 1 selected asset."},
        {"replaced, new scan", Change::replaced, Step::newScan, scanRefused, "Preview ready"},
        {"moved away, copied back, save a decision", Change::movedAway, Step::saveDecision, decisionRefused,
         "Local decision saved. No Photos changes.", PutBack::copied},
        {"replaced, copied back, save a decision", Change::replaced, Step::saveDecision, decisionRefused,
         "Local decision saved. No Photos changes.", PutBack::copied},
        {"replaced, copied back, send the album", Change::replaced, Step::sendAlbum, sendRefused,
         "Review album operation verified: 1 selected asset.", PutBack::copied},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        library = dir.path() / ("Library-" + std::to_string(index));
        const fs::path aside = dir.path() / ("Aside-" + std::to_string(index++));
        ASSERT_NO_FATAL_FAILURE(prepare(row.step));

        fs::rename(library, aside);
        std::string line;
        if (row.change == Change::movedAway) {
            line = "The photo library " + library.string() +
                   " is gone: it was deleted or moved away since Lumasift opened it. Put it back in that folder, "
                   "then scan again; nothing was lost.";
        } else {
            photos::makeSampleLibrary(library, {.count = 0, .seed = 2});
            line = "The photo library in " + library.string() +
                   " is not the one that was scanned: another library stands there now. Put the scanned library back "
                   "in that folder, then scan again, or restart Lumasift to review the library there now; nothing "
                   "was lost.";
        }
        EXPECT_EQ(take(row.step), row.refused + "\n" + line);
        // A refused send leaves nothing that looks ready to send.
        if (row.step == Step::sendAlbum) {
            EXPECT_EQ(review->albumActionState(), AlbumActionState::of(AlbumActionState::Kind::needsRevalidation));
            EXPECT_FALSE(review->isPreparedAlbumGroup(group.id()));
        }

        // The way out: the scanned library back in its folder, a scan, and the same step again. The saved
        // decision and selection come back with the scan; a prepared operation is prepared again.
        if (row.change == Change::replaced) {
            // The other library is taken away once the watch reported it, and removed once nothing of this
            // process is open in it any more.
            ASSERT_NO_FATAL_FAILURE(awaitWatch());
            const fs::path other = dir.path() / ("Other-" + std::to_string(index));
            fs::rename(library, other);
            ASSERT_NO_FATAL_FAILURE(awaitLetGoOf(other));
            fs::remove_all(other);
        }
        if (row.putBack == PutBack::moved) {
            fs::rename(aside, library);
        } else {
            // Copied once nothing of this process is open in it, as a library no longer in use is: a connection
            // closing there meanwhile would write its log into the database and delete it under the copy.
            ASSERT_NO_FATAL_FAILURE(awaitLetGoOf(aside));
            fs::copy(aside, library, fs::copy_options::recursive);
            fs::remove_all(aside);
        }
        ASSERT_NO_FATAL_FAILURE(awaitWatch());
        ASSERT_NO_FATAL_FAILURE(scan());
        ASSERT_EQ(review->phase(), ReviewPhase::ready());
        // The refusal was about a step on the old result: the new one does not show it.
        EXPECT_EQ(review->albumGateMessage(), std::nullopt);
        EXPECT_EQ(takeAgain(row.step), row.succeeded);
        if (row.step == Step::newScan) {
            ASSERT_TRUE(review->report());
            EXPECT_FALSE(review->report()->allGroups().empty());
        }
        shutDown(session);
    }
}

// While another library stands in the folder, the library is read from several threads at once (as the watch
// and a scan's readers read it), which leaves connections to that other library behind. The way out the
// notice gives still works: the scanned library put back, a scan reads it, and a step on its result succeeds.
TEST_F(LibraryChangeTest, PuttingTheLibraryBackWorksAfterReadsFromSeveralThreadsWhileAnotherStoodThere) {
    library = dir.path() / "Scanned";
    ASSERT_NO_FATAL_FAILURE(prepare(Step::saveDecision));
    const fs::path aside = dir.path() / "Aside";
    fs::rename(library, aside);
    photos::makeSampleLibrary(library, {.count = 3, .seed = 2});
    const int notReplaced = testing::failedReadsAtOnce(8, 25, [&] {
        const auto reason = photoLibrary->unavailabilityReason();
        return reason && reason->is(photos::kPhotosErrorDomain, photos::kErrorLibrarySwitched);
    });
    ASSERT_EQ(notReplaced, 0);
    EXPECT_EQ(take(Step::newScan),
              "The engine rejected an incomplete or changed snapshot. Keep both and scan again.\n"
              "The photo library in " +
                  library.string() +
                  " is not the one that was scanned: another library stands there now. Put the scanned library back "
                  "in that folder, then scan again, or restart Lumasift to review the library there now; nothing "
                  "was lost.");

    ASSERT_NO_FATAL_FAILURE(awaitWatch());
    const fs::path other = dir.path() / "Other";
    fs::rename(library, other);
    ASSERT_NO_FATAL_FAILURE(awaitLetGoOf(other));
    fs::remove_all(other);
    fs::rename(aside, library);
    ASSERT_NO_FATAL_FAILURE(awaitWatch());
    EXPECT_EQ(take(Step::newScan), "Preview ready");
    EXPECT_EQ(review->decisionBindingNotice(), std::nullopt);
    EXPECT_EQ(take(Step::saveDecision), "Local decision saved. No Photos changes.");
    shutDown(session);
}

// The library's database file put aside in its folder and a link to it put in its place while the window runs:
// no reader follows the link, and a scan says so as the start does, in English and Thai. Its way out, the file
// put back in the link's place and a scan, works in the same window.
TEST_F(LibraryChangeTest, ADatabaseFileTurnedIntoALinkIsNamedAndPuttingTheFileBackLetsAScanEnd) {
    library = dir.path() / "Scanned";
    ASSERT_NO_FATAL_FAILURE(prepare(Step::saveDecision));
    const fs::path database = photos::db::databasePath(library);
    const fs::path aside = library / "database-aside";
    fs::rename(database, aside);
    fs::create_symlink(aside, database);
    const std::string scanRefused = "The engine rejected an incomplete or changed snapshot. Keep both and scan again.";
    const std::string line = "The database file of the photo library at " + library.string() +
                             " is a symbolic link, and Lumasift reads a library's database only from its own file. "
                             "Put the file the link leads to in the link's place, then scan again; nothing was lost.";
    // Scanning again as the line does not say changes nothing.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string notice = take(Step::newScan);
        EXPECT_EQ(notice, scanRefused + "\n" + line);
        EXPECT_EQ(ReviewLocalization::localized(notice, ReviewLanguage::thai, {}),
                  "เอนจินปฏิเสธ snapshot ที่ไม่ครบหรือเปลี่ยนไป เก็บทั้งหมดไว้แล้วสแกนอีกครั้ง\nไฟล์ฐานข้อมูลของคลังรูปภาพที่ " +
                      library.string() +
                      " เป็นลิงก์สัญลักษณ์ และ Lumasift อ่านฐานข้อมูลของคลังจากไฟล์ของตัวเองเท่านั้น "
                      "ย้ายไฟล์ที่ลิงก์ชี้ไปมาไว้แทนที่ลิงก์ แล้วสแกนอีกครั้ง ไม่มีข้อมูลสูญหาย");
    }

    fs::rename(aside, database);
    ASSERT_NO_FATAL_FAILURE(awaitWatch());
    EXPECT_EQ(take(Step::newScan), "Preview ready");
    EXPECT_EQ(review->decisionBindingNotice(), std::nullopt);
    EXPECT_EQ(take(Step::saveDecision), "Local decision saved. No Photos changes.");
    shutDown(session);
}

TEST_F(LibraryChangeTest, AnOriginalGoneBeforeTheScanReadsItIsSkippedAsUnavailableAndTheScanStillEnds) {
    library = dir.path() / "Scanned";
    ASSERT_NO_FATAL_FAILURE(open());
    // The photo's row stays in the library; only its original file is gone when the scan reads it.
    photos::LibraryEditor editor = photos::LibraryEditor::open(library);
    const std::vector<std::string> ids = editor.assetIdentifiers();
    ASSERT_FALSE(ids.empty());
    ASSERT_TRUE(fs::remove(editor.resourceFile(ids.front(), 0)));

    ASSERT_NO_FATAL_FAILURE(scan());
    EXPECT_EQ(review->phase(), ReviewPhase::ready());
    ASSERT_TRUE(review->coverage());
    EXPECT_EQ(review->coverage()->visitedCount, review->coverage()->selectionCount);
    EXPECT_EQ(review->coverage()->skippedTotal(), 1);
    EXPECT_EQ(review->coverage()->skipped, (CountMap{{"resource_unavailable", 1}}));
    shutDown(session);
}

TEST_F(LibraryChangeTest, AComparisonAfterTheLibraryWentAwaySaysTheImagesCannotBeShown) {
    library = dir.path() / "Scanned";
    ASSERT_NO_FATAL_FAILURE(prepare(Step::saveDecision));
    review->navigate(ReviewRoute::group(group.id()));
    const std::vector<PreviewMember> members = review->visibleMembers(group);
    ASSERT_GE(members.size(), 2U);
    review->loadFullImageComparison(group.id(), members[0].id(), members[1].id());
    const auto& comparison = review->imageComparison();
    ASSERT_TRUE(main_->runUntil([&] { return comparison->state() != ImageComparisonState::loading; }));
    ASSERT_EQ(comparison->state(), ImageComparisonState::ready);

    fs::rename(library, dir.path() / "Aside");
    review->loadFullImageComparison(group.id(), members[0].id(), members[1].id());
    ASSERT_TRUE(main_->runUntil([&] { return comparison->state() != ImageComparisonState::loading; }));
    // Not the prompt to pick two images: the two picked cannot be shown.
    EXPECT_EQ(comparison->state(), ImageComparisonState::unavailable);
    shutDown(session);
}

// Another library's folder swapped with the scanned one's while the window shows its result, and maybe swapped
// back: the window's session with the library lapses as soon as the watch sees the other library there. A group
// opened then, or a step pressed, says what happened and the way out; following it as worded (the scanned
// library put back, a scan) lets the step succeed in the same window.
TEST_F(LibraryChangeTest, LibraryFoldersSwappedAndBackNameWhatHappenedAndTheWayOutAScan) {
    const std::string lapsedLine =
        "The photo library changed since the scan (it went away, another library stood in its folder, or its access "
        "changed), so steps on this result are refused even with the scanned library back. Scan again to go on; "
        "nothing saved was lost. Drafts can't be saved on this result: discard any unsaved drafts first (\"Discard "
        "unsaved review drafts\" under \"Review settings and sessions\").";
    const std::string prepareRefused =
        "Review album selection was not prepared. Nothing was sent. No Photos changes.";
    // What is done while the other library stands in the folder, and once the scanned one is back: a step, or
    // the group opened (no step), with what the group shows then ({library} stands for the replaced line).
    struct Action {
        std::optional<Step> step;
        std::string shows;
    };
    struct Row {
        const char* name;
        Step from;
        std::vector<Action> swapped;
        std::vector<Action> back;
        Step after;  // the step taken once scanned again
        std::string succeeded;
        bool draftLeft = false;  // a refused save left its draft unsaved
    };
    const std::string library = "{library}";
    const std::vector<Row> rows = {
        {"a group opened", Step::saveDecision, {{std::nullopt, library}},
         {{std::nullopt, lapsedLine},
          {Step::saveDecision,
           "Decision save was rejected or interrupted. The previous selection is unchanged; validate the current "
           "snapshot before retrying.\n" + lapsedLine}},
         Step::saveDecision, "Local decision saved. No Photos changes.", true},
        {"swapped and back, then prepared", Step::prepareAlbum, {}, {{Step::prepareAlbum, prepareRefused + "\n" + lapsedLine}},
         Step::prepareAlbum, "Review album selection prepared. Send it explicitly to continue."},
        {"prepared, sent while swapped, prepared once back", Step::sendAlbum,
         {{Step::sendAlbum, "Album operation stopped. A current validated session is required before continuing.\n" +
                                library}},
         {{Step::prepareAlbum, prepareRefused + "\n" + lapsedLine}}, Step::sendAlbum,
         "Review album operation verified: 1 selected asset."},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        this->library = dir.path() / ("Library-" + std::to_string(index));
        const fs::path aside = dir.path() / ("Aside-" + std::to_string(index));
        const fs::path other = dir.path() / ("Other-" + std::to_string(index++));
        const std::string replaced =
            "The photo library in " + this->library.string() +
            " is not the one that was scanned: another library stands there now. Put the scanned library back in "
            "that folder, then scan again, or restart Lumasift to review the library there now; nothing was lost.";
        ASSERT_NO_FATAL_FAILURE(prepare(row.from));
        photos::makeSampleLibrary(other, {.count = 3, .seed = 2});
        auto act = [&](const Action& action) {
            std::string expected = action.shows == library ? replaced : action.shows;
            const std::size_t at = expected.find(library);
            if (at != std::string::npos) expected.replace(at, library.size(), replaced);
            if (action.step) {
                EXPECT_EQ(take(*action.step), expected);
                return;
            }
            review->navigate(ReviewRoute::results());
            review->navigate(ReviewRoute::group(group.id()));
            (void)review->canSaveDecision(group.id());
            ASSERT_TRUE(main_->runUntil([&] { return review->storeViewsSettled() && review->heldTaskCount() == 0; }));
            EXPECT_EQ(review->albumGateMessage().value_or(""), expected);
        };

        fs::rename(this->library, aside);
        fs::rename(other, this->library);
        ASSERT_NO_FATAL_FAILURE(awaitWatch());
        for (const Action& action : row.swapped) ASSERT_NO_FATAL_FAILURE(act(action));
        fs::rename(this->library, other);
        fs::rename(aside, this->library);
        ASSERT_NO_FATAL_FAILURE(awaitWatch());
        for (const Action& action : row.back) ASSERT_NO_FATAL_FAILURE(act(action));

        // Followed as the line words it, from the Scan button: a draft the refused save left holds the scan
        // back, and discarding it lets the scan start.
        EXPECT_EQ(review->hasUnsavedDrafts(), row.draftLeft);
        if (review->hasUnsavedDrafts()) {
            EXPECT_FALSE(review->startScan(false));
            EXPECT_EQ(review->decisionMessage().value_or(""), kDraftsBlockScanMessage);
            review->discardDrafts();
        }
        ASSERT_NO_FATAL_FAILURE(scan(false));
        ASSERT_EQ(review->phase(), ReviewPhase::ready());
        EXPECT_EQ(takeAgain(row.after), row.succeeded);
        shutDown(session);
    }
}

}  // namespace
}  // namespace lumasift::apptest
