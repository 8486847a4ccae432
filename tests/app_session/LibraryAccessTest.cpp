// Photos access turned off while the window is open on a scanned library, through the composed session over a
// real library and engine: the control tool's `authorize denied`, as the user would in the privacy settings.
// Each step the user takes then is refused with a text of its own and a line under it saying that access is
// off and how to turn it back on on this system (both in Thai too): a selection or a preparation, whose own
// text would ask for a decision and members the user has, says only that it did not happen. Turning access
// back on and scanning again brings the review and its saved decisions back. Access limited to selected photos is never taken for access off.
#include <cerrno>
#include <string>
#include <vector>

#include "Lumasift_Direct/App/PrivacySettingsCommand.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "tests/app_session/LiveLibraryStepsFixture.h"

namespace lumasift::apptest {
namespace {

using LibraryAccessTest = LiveLibraryStepsTest;

TEST_F(LibraryAccessTest, AStepRefusedAfterAccessWasTurnedOffSaysSoAndGrantingItAgainBringsTheDecisionsBack) {
    struct Row {
        const char* name;
        Step step;
        photos::AuthorizationStatus withdrawn;
        std::string refused;    // the step's text, above the line about access
        std::string succeeded;  // what the same step shows once access is back and a scan ran
    };
    const std::string selectionSaved =
        "Selection saved: 1 selected, 1 kept. Choose a review album, then prepare and send.";
    const std::vector<Row> rows = {
        {"new scan", Step::newScan, photos::AuthorizationStatus::denied,
         "The engine rejected an incomplete or changed snapshot. Keep both and scan again.", "Preview ready"},
        {"save a decision", Step::saveDecision, photos::AuthorizationStatus::denied,
         "Decision save was rejected or interrupted. The previous selection is unchanged; validate the current "
         "snapshot before retrying.",
         "Local decision saved. No Photos changes."},
        {"undo a decision", Step::undoDecision, photos::AuthorizationStatus::denied,
         "Undo rejected or interrupted. Revalidate the current snapshot and history before retrying.",
         "Local decision undone. Undoing does not reverse Photos changes."},
        {"save a selection", Step::saveSelection, photos::AuthorizationStatus::denied,
         "Selection was not saved. The earlier saved selection is unchanged. No Photos changes.", selectionSaved},
        {"prepare the album", Step::prepareAlbum, photos::AuthorizationStatus::denied,
         "Review album selection was not prepared. Nothing was sent. No Photos changes.",
         "Review album selection prepared. Send it explicitly to continue."},
        {"send the album", Step::sendAlbum, photos::AuthorizationStatus::denied,
         "Album operation stopped. A current validated session is required before continuing.",
         "Review album operation verified: 1 selected asset."},
        // Restricted and never asked are off as well; the same command turns access on.
        {"save a selection, restricted", Step::saveSelection, photos::AuthorizationStatus::restricted,
         "Selection was not saved. The earlier saved selection is unchanged. No Photos changes.", selectionSaved},
        {"new scan, not determined", Step::newScan, photos::AuthorizationStatus::notDetermined,
         "The engine rejected an incomplete or changed snapshot. Keep both and scan again.", "Preview ready"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        library = dir.path() / ("Library-" + std::to_string(index++));
        ASSERT_NO_FATAL_FAILURE(prepare(row.step));
        const bool decided = row.step != Step::saveDecision;

        setAccess(row.withdrawn);
        // The command as the access screen shows it for this library: the paths here need no quoting.
        const std::string command = screens::libraryToolPath().string() + " --library " + library.string() +
                                    " authorize authorized";
        const std::string line = "Photos access to the photo library " + library.string() +
                                 " was turned off while Lumasift was open. To turn it back on, run this command in "
                                 "a terminal, then scan again; your decisions come back and nothing was lost:\n" +
                                 command;
        const std::string notice = take(row.step);
        EXPECT_EQ(notice, row.refused + "\n" + line);
        // In Thai both turn, the step's text and the line with its command.
        const auto thai = [](std::string_view text) {
            return ReviewLocalization::localized(text, ReviewLanguage::thai, {});
        };
        EXPECT_NE(thai(row.refused), row.refused);
        EXPECT_NE(thai(line), line);
        EXPECT_EQ(thai(notice), thai(row.refused) + "\n" + thai(line));

        // The way out: access granted again and a scan. The review and its saved decision come back, and
        // the same step succeeds; a prepared operation is prepared again.
        setAccess(photos::AuthorizationStatus::authorized);
        ASSERT_NO_FATAL_FAILURE(awaitWatch());
        ASSERT_NO_FATAL_FAILURE(scan());
        ASSERT_EQ(review->phase(), ReviewPhase::ready());
        ASSERT_TRUE(review->report());
        EXPECT_FALSE(review->report()->allGroups().empty());
        if (decided) {
            const auto saved = review->savedDecisions().find(group.id());
            ASSERT_NE(saved, review->savedDecisions().end());
            EXPECT_EQ(saved->second, LocalReviewDecision::reviewLater);
        }
        EXPECT_EQ(takeAgain(row.step), row.succeeded);
        shutDown(session);
    }
}

// Access limited to selected photos is access: a step that fails then for another reason (a full disk, or
// albums, which only full access may add to) shows its own text and that reason's line, never a line saying
// that access was turned off; freeing the space, or allowing full access and scanning, lets the same step
// succeed. A send is refused for full access where it reaches the library under limited access: one whose
// outcome an earlier send left open, which the scan offers to reconcile.
TEST_F(LibraryAccessTest, AStepFailingForAnotherReasonUnderLimitedAccessIsNeverToldThatAccessWasTurnedOff) {
    struct Row {
        const char* name;
        Step step;
        bool diskFull;  // else the step needs full access
        std::string refused;
        std::string succeeded;  // once the space is freed, or full access allowed and a scan ran
    };
    const std::vector<Row> rows = {
        {"save a decision, the disk full", Step::saveDecision, true,
         "Decision was not saved. The saved decision is unchanged. No Photos changes.\nThe disk is full: " +
             (photosRoot() / "Trial").string() + " could not be written. Free some space and try again; nothing was lost.",
         "Local decision saved. No Photos changes."},
        {"undo a decision, the disk full", Step::undoDecision, true,
         "Decision was not undone. The saved decision is unchanged. No Photos changes.\nThe disk is full: " +
             (photosRoot() / "Trial").string() + " could not be written. Free some space and try again; nothing was lost.",
         "Local decision undone. Undoing does not reverse Photos changes."},
        {"save a selection, the disk full", Step::saveSelection, true,
         "Selection could not be saved: the album queue could not be written. The earlier saved selection is "
         "unchanged. No Photos changes.\nThe disk is full: " +
             (photosRoot() / "Results" / "PrivateAlbumQueue").string() +
             " could not be written. Free some space and try again; nothing was lost.",
         "Selection saved: 1 selected, 1 kept. Choose a review album, then prepare and send."},
        {"prepare the album, which needs full access", Step::prepareAlbum, false,
         "Review album selection was not prepared. Nothing was sent. No Photos changes.",
         "Review album selection prepared. Send it explicitly to continue."},
        {"send the album again, which needs full access", Step::sendAlbum, false,
         "Album write outcome is indeterminate. No automatic retry. Revalidate and reconcile explicitly.",
         "Review album operation verified: 1 selected asset."},
    };
    struct Lift {
        ~Lift() { setBoundedWriteFaultForTesting(0); }
    } lift;
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        library = dir.path() / ("Limited-" + std::to_string(index++));
        ASSERT_NO_FATAL_FAILURE(prepare(row.step));
        const bool reconciling = row.step == Step::sendAlbum;
        const std::size_t albumsBefore = photos::LibraryEditor::open(library).albums().size();
        if (reconciling) {
            // The library makes the album but reports a failure: the send's outcome stays open.
            photos::FaultKnobs failing;
            failing.failChangeAfterCommit = true;
            photoLibrary->setFaultKnobs(failing);
            ASSERT_EQ(take(row.step),
                      "Album write outcome is indeterminate. No automatic retry. Revalidate and reconcile the existing "
                      "collection explicitly.");
            photoLibrary->setFaultKnobs({});
        }
        // The open send is sent again as it stands, to reconcile; any other step is taken anew.
        const auto again = [&] { return reconciling ? take(row.step) : takeAgain(row.step); };
        // Access limited to the selected photos (all of them), and the review scanned under it.
        setAccess(photos::AuthorizationStatus::limited);
        ASSERT_NO_FATAL_FAILURE(awaitWatch());
        ASSERT_NO_FATAL_FAILURE(scan());
        ASSERT_EQ(review->phase(), ReviewPhase::ready());
        if (row.diskFull) setBoundedWriteFaultForTesting(ENOSPC);
        // A step that needs full access says so, with the command that allows it.
        const std::string fullAccess =
            "\nAdding photos to a review album needs full Photos access, and Lumasift may read only the selected "
            "photos. To allow full access, run this command in a terminal, then scan again; nothing was lost:\n" +
            screens::libraryToolPath().string() + " --library " + library.string() + " authorize authorized";
        const std::string refused = again();
        EXPECT_EQ(refused, row.diskFull ? row.refused : row.refused + fullAccess);
        if (!row.diskFull) {
            // In Thai both turn, the step's text and the line with its command.
            const auto thai = [](std::string_view text) {
                return ReviewLocalization::localized(text, ReviewLanguage::thai, {});
            };
            EXPECT_NE(thai(fullAccess.substr(1)), fullAccess.substr(1));
            EXPECT_EQ(thai(refused), thai(row.refused) + "\n" + thai(fullAccess.substr(1)));
        }

        if (row.diskFull) {
            setBoundedWriteFaultForTesting(0);
        } else {
            setAccess(photos::AuthorizationStatus::authorized);
            ASSERT_NO_FATAL_FAILURE(awaitWatch());
            ASSERT_NO_FATAL_FAILURE(scan());
        }
        EXPECT_EQ(again(), row.succeeded);
        if (reconciling) {
            EXPECT_EQ(photos::LibraryEditor::open(library).albums().size(), albumsBefore + 1)
                << "the album the first send made is the one filled";
        }
        shutDown(session);
    }
}

// A selection prepared under full access, then access limited to selected photos while the window is open,
// then the send: refused as the session it was prepared in no longer holds, and under it, as the preparation
// says, that adding to an album needs full access, with the command that allows it (both in Thai too). The
// way out as worded, the command run and a scan, then the selection prepared and sent: one album.
TEST_F(LibraryAccessTest, ASendAfterAccessWasLimitedNamesFullAccessWithItsCommand) {
    library = dir.path() / "Limited";
    ASSERT_NO_FATAL_FAILURE(prepare(Step::sendAlbum));
    const std::size_t albumsBefore = photos::LibraryEditor::open(library).albums().size();
    setAccess(photos::AuthorizationStatus::limited);
    ASSERT_NO_FATAL_FAILURE(awaitWatch());
    const std::string heading = "Album operation stopped. A current validated session is required before continuing.";
    const std::string fullAccess =
        "Adding photos to a review album needs full Photos access, and Lumasift may read only the selected photos. To "
        "allow full access, run this command in a terminal, then scan again; nothing was lost:\n" +
        screens::libraryToolPath().string() + " --library " + library.string() + " authorize authorized";
    const std::string refused = take(Step::sendAlbum);
    EXPECT_EQ(refused, heading + "\n" + fullAccess);
    const auto thai = [](std::string_view text) { return ReviewLocalization::localized(text, ReviewLanguage::thai, {}); };
    EXPECT_EQ(thai(refused), thai(heading) + "\n" + thai(fullAccess));
    EXPECT_EQ(photos::LibraryEditor::open(library).albums().size(), albumsBefore);

    setAccess(photos::AuthorizationStatus::authorized);
    ASSERT_NO_FATAL_FAILURE(awaitWatch());
    ASSERT_NO_FATAL_FAILURE(scan());
    EXPECT_EQ(takeAgain(Step::sendAlbum), "Review album operation verified: 1 selected asset.");
    EXPECT_EQ(photos::LibraryEditor::open(library).albums().size(), albumsBefore + 1);
    shutDown(session);
}

}  // namespace
}  // namespace lumasift::apptest
