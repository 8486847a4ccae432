// Photos access turned off while the window is open on a scanned library, through the composed session over a
// real library and engine: the control tool's `authorize denied`, as the user would in the privacy settings.
// Each step the user takes then is refused with its own text and a line under it saying that access is off
// and how to turn it back on on this system; turning it back on and scanning again brings the review and
// its saved decisions back.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "Lumasift_Direct/App/PrivacySettingsCommand.h"
#include "platform/photos/LibraryEditor.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "tests/app_session/CompositionFixture.h"

namespace lumasift::apptest::access {
namespace {

fs::path engineBuildFolder() {
    const char* dir = std::getenv("LUMASIFT_BINARY_DIR");
    return dir && *dir ? fs::path(dir) : testsupport::builtBundle().parent_path();
}

class AmpleDisk final : public LibraryDiskInspector {
public:
    LibraryDiskState inspect(const fs::path&) const override { return {1LL << 40, 0}; }
};

enum class Step { newScan, saveDecision, undoDecision, saveSelection, prepareAlbum, sendAlbum };

class LibraryAccessTest : public CompositionTest {
protected:
    void settle() {
        ASSERT_TRUE(main_->runUntil([&] { return review->heldTaskCount() == 0; }));
    }

    void scan() {
        ASSERT_TRUE(review->startScan(true));
        auto scanEnded = [&] { return review->phase().kind() != ReviewPhase::Kind::scanning; };
        for (int round = 0; round < 30 && !main_->runUntil(scanEnded); ++round) {
        }
        ASSERT_TRUE(scanEnded());
        ASSERT_TRUE(main_->runUntil([&] {
            return !review->resultPreparationInProgress() && !review->scanTaskInProgress() && review->heldTaskCount() == 0;
        }));
    }

    void setAccess(photos::AuthorizationStatus status) { photos::LibraryEditor::open(library).setAuthorization(status); }

    // A composed session over a new sample library, scanned, with a saved decision (but for the step that
    // saves one), and with the steps before `step` taken.
    void prepare(Step step) {
        photos::makeSampleLibrary(library);
        setAccess(photos::AuthorizationStatus::authorized);
        LiveSessionOptions options = this->options();
        photoLibrary = photos::PhotoLibrary::open(library);
        options.library = photoLibrary;
        options.engineHost.bundle = engineBuildFolder() / "Lumasift.app";
        options.diskInspector = std::make_shared<AmpleDisk>();
        session = compose(std::move(options));
        review = session->review();
        ASSERT_NO_FATAL_FAILURE(scan());
        ASSERT_EQ(review->phase(), ReviewPhase::ready());
        const std::vector<PreviewGroup> groups = review->report()->allGroups();
        const auto copies =
            std::find_if(groups.begin(), groups.end(), [](const PreviewGroup& g) { return g.members.size() >= 2; });
        ASSERT_NE(copies, groups.end());
        group = *copies;
        if (step == Step::saveDecision) return;
        review->setDecisionDraft(LocalReviewDecision::reviewLater, group.id());
        ASSERT_TRUE(review->saveDecision(group.id()));
        ASSERT_NO_FATAL_FAILURE(settle());
        ASSERT_EQ(review->decisionMessage(), kDecisionSavedMessage);
        if (step == Step::undoDecision) {
            (void)review->canUndoDecision(group.id());
            ASSERT_TRUE(main_->runUntil([&] { return review->storeViewsSettled() && review->heldTaskCount() == 0; }));
            ASSERT_TRUE(review->canUndoDecision(group.id()));
            return;
        }
        if (step != Step::prepareAlbum && step != Step::sendAlbum) return;
        review->setAlbumMember(group.members[0].id(), true, group.id());
        ASSERT_TRUE(review->saveAlbumSelection(group.id()));
        ASSERT_NO_FATAL_FAILURE(settle());
        ASSERT_TRUE(review->albumPicker());
        review->albumPicker()->setNewTitle("Review later copies");
        if (step == Step::prepareAlbum) return;
        ASSERT_TRUE(review->prepareAlbum(group.id()));
        ASSERT_NO_FATAL_FAILURE(settle());
        ASSERT_EQ(review->albumActionState(), AlbumActionState::of(AlbumActionState::Kind::prepared));
    }

    // Takes the step and returns what the screen shows for it.
    std::string take(Step step) {
        const std::string id = group.id();
        switch (step) {
            case Step::newScan: scan(); return std::string(review->statusText());
            case Step::saveDecision:
                review->setDecisionDraft(LocalReviewDecision::reviewLater, id);
                EXPECT_TRUE(review->saveDecision(id));
                break;
            case Step::undoDecision: EXPECT_TRUE(review->undoDecision(id)); break;
            case Step::saveSelection:
                review->setAlbumMember(group.members[0].id(), true, id);
                EXPECT_TRUE(review->saveAlbumSelection(id));
                break;
            case Step::prepareAlbum: EXPECT_TRUE(review->prepareAlbum(id)); break;
            case Step::sendAlbum: EXPECT_TRUE(review->sendPreparedAlbum()); break;
        }
        settle();
        if (step == Step::saveDecision || step == Step::undoDecision) return review->decisionMessage().value_or("");
        return review->albumGateMessage().value_or("");
    }

    fs::path library;
    std::shared_ptr<photos::PhotoLibrary> photoLibrary;
    std::shared_ptr<CustomerReviewSession> session;
    std::shared_ptr<ReviewModel> review;
    PreviewGroup group;
};

TEST_F(LibraryAccessTest, AStepRefusedAfterAccessWasTurnedOffSaysSoAndGrantingItAgainBringsTheDecisionsBack) {
    struct Row {
        const char* name;
        Step step;
        photos::AuthorizationStatus withdrawn;
        std::string refused;    // the step's own text, above the line about access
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
         "Selection could not be confirmed saved. It needs a saved Review later decision and at least one kept "
         "member, and current source validation is required. No Photos changes.",
         selectionSaved},
        {"prepare the album", Step::prepareAlbum, photos::AuthorizationStatus::denied,
         "Review album selection unavailable or interrupted. Validate the selection before retrying.",
         "Review album selection prepared. Send it explicitly to continue."},
        {"send the album", Step::sendAlbum, photos::AuthorizationStatus::denied,
         "Album operation stopped. A current validated session is required before continuing.",
         "Review album operation verified: 1 selected asset."},
        // Restricted and never asked are off as well; the same command turns access on.
        {"save a selection, restricted", Step::saveSelection, photos::AuthorizationStatus::restricted,
         "Selection could not be confirmed saved. It needs a saved Review later decision and at least one kept "
         "member, and current source validation is required. No Photos changes.",
         selectionSaved},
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
        EXPECT_EQ(take(row.step), row.refused + "\n" + line);

        // The way out: access granted again and a scan. The review and its saved decision come back, and
        // the same step succeeds; a prepared operation is prepared again.
        setAccess(photos::AuthorizationStatus::authorized);
        // Every watch of the library that may have read it while access was off reports first: a report in
        // the middle of the scan would end it.
        ASSERT_TRUE(photoLibrary->awaitWatchPassForTesting());
        ASSERT_NO_FATAL_FAILURE(scan());
        ASSERT_EQ(review->phase(), ReviewPhase::ready());
        ASSERT_TRUE(review->report());
        EXPECT_FALSE(review->report()->allGroups().empty());
        if (decided) {
            const auto saved = review->savedDecisions().find(group.id());
            ASSERT_NE(saved, review->savedDecisions().end());
            EXPECT_EQ(saved->second, LocalReviewDecision::reviewLater);
        }
        if (row.step == Step::undoDecision) {
            (void)review->canUndoDecision(group.id());
            ASSERT_TRUE(main_->runUntil([&] { return review->storeViewsSettled() && review->heldTaskCount() == 0; }));
        }
        if (row.step == Step::sendAlbum) {
            ASSERT_TRUE(review->albumPicker());
            review->albumPicker()->setNewTitle("Review later copies");
            ASSERT_TRUE(review->prepareAlbum(group.id()));
            ASSERT_NO_FATAL_FAILURE(settle());
        }
        EXPECT_EQ(take(row.step), row.succeeded);
        shutDown(session);
    }
}

}  // namespace
}  // namespace lumasift::apptest::access
