#pragma once
// A composed session over a real sample library and the real engine, scanned, with the user's steps on it
// (save a decision, undo it, save a member selection, prepare and send the album, a new scan) taken up to
// the one a test takes itself: what the library-change and access tests share.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/photos/LibraryEditor.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "tests/app_session/CompositionFixture.h"
#include "tests/support/OpenDescriptors.h"

namespace lumasift::apptest {

enum class LibraryStep { newScan, saveDecision, undoDecision, saveSelection, prepareAlbum, sendAlbum };

class LiveLibraryStepsTest : public CompositionTest {
protected:
    using Step = LibraryStep;

    // Runs the main thread until the review's held tasks all ended.
    void settle() {
        ASSERT_TRUE(main_->runUntil([&] { return review->heldTaskCount() == 0; }));
    }

    // discardingDrafts false: the scan as the window's Scan button starts it, refused while drafts are unsaved.
    void scan(bool discardingDrafts = true) {
        ASSERT_TRUE(review->startScan(discardingDrafts));
        auto scanEnded = [&] { return review->phase().kind() != ReviewPhase::Kind::scanning; };
        for (int round = 0; round < 30 && !main_->runUntil(scanEnded); ++round) {
        }
        ASSERT_TRUE(scanEnded());
        ASSERT_TRUE(main_->runUntil([&] {
            return !review->resultPreparationInProgress() && !review->scanTaskInProgress() && review->heldTaskCount() == 0;
        }));
    }

    void setAccess(photos::AuthorizationStatus status) { photos::LibraryEditor::open(library).setAuthorization(status); }

    // A composed session over a new sample library at `library`, not scanned yet.
    void open() {
        photos::makeSampleLibrary(library);
        setAccess(photos::AuthorizationStatus::authorized);
        reopen();
    }

    // A composed session over the library at `library` as it stands, as the application opens it after a
    // restart: the review saved in the same data folder restored.
    void reopen() {
        LiveSessionOptions options = this->options();
        photoLibrary = photos::PhotoLibrary::open(library);
        options.library = photoLibrary;
        options.engineHost.bundle = engineBuildFolder() / "Lumasift.app";
        options.diskInspector = std::make_shared<AmpleDisk>();
        session = compose(std::move(options));
        review = session->review();
        ASSERT_TRUE(main_->runUntil([&] { return !review->restoring() && review->heldTaskCount() == 0; }));
    }

    // The same, scanned, with a saved "Review later" decision on a group of copies (but for the step that
    // saves one) and the steps before `step` taken.
    void prepare(Step step) {
        ASSERT_NO_FATAL_FAILURE(open());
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
            ASSERT_NO_FATAL_FAILURE(readUndoTarget());
            ASSERT_TRUE(review->canUndoDecision(group.id()));
            return;
        }
        if (step != Step::prepareAlbum && step != Step::sendAlbum) return;
        review->setAlbumMember(group.members[0].id(), true, group.id());
        ASSERT_TRUE(review->saveAlbumSelection(group.id()));
        ASSERT_NO_FATAL_FAILURE(settle());
        ASSERT_NO_FATAL_FAILURE(nameAlbum());
        if (step == Step::prepareAlbum) return;
        ASSERT_NO_FATAL_FAILURE(prepareOperation());
        ASSERT_EQ(review->albumActionState(), AlbumActionState::of(AlbumActionState::Kind::prepared));
    }

    // Takes the step and returns what the screen shows for it: the refusal, or the outcome.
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
            // Refused at once when the library binding no longer holds: the notice says so all the same.
            case Step::sendAlbum: (void)review->sendPreparedAlbum(); break;
        }
        settle();
        if (step == Step::saveDecision || step == Step::undoDecision) return review->decisionMessage().value_or("");
        return review->albumGateMessage().value_or("");
    }

    // The same step once the way out was taken and a scan ran: the undo's target read again, a send's
    // operation prepared again.
    std::string takeAgain(Step step) {
        if (step == Step::undoDecision) readUndoTarget();
        if (step == Step::sendAlbum) {
            nameAlbum();
            prepareOperation();
        }
        return take(step);
    }

    // Lets every watch of the library that may have seen it away or closed report before the next step: a
    // report that came in the middle of the next scan would end it.
    void awaitWatch() { ASSERT_TRUE(photoLibrary->awaitWatchPassForTesting()); }

    // Waits until this process holds nothing open in `folder`, a library folder taken away from the library's path:
    // the library lets go of its connections there at its next step (a watch pass), and the last one to close
    // deletes the database's log in that folder, which a removal of the folder meanwhile would find gone under it.
    void awaitLetGoOf(const fs::path& folder) {
        const auto watchPass = [&] { awaitWatch(); };
        ASSERT_TRUE(testing::awaitLetGoOf(folder, watchPass, 20)) << folder;
    }

    fs::path library;
    std::shared_ptr<photos::PhotoLibrary> photoLibrary;
    std::shared_ptr<CustomerReviewSession> session;
    std::shared_ptr<ReviewModel> review;
    PreviewGroup group;

private:
    class AmpleDisk final : public LibraryDiskInspector {
    public:
        LibraryDiskState inspect(const fs::path&) const override { return {1LL << 40, 0}; }
    };

    static fs::path engineBuildFolder() {
        const char* dir = std::getenv("LUMASIFT_BINARY_DIR");
        return dir && *dir ? fs::path(dir) : testsupport::builtBundle().parent_path();
    }

    // The undo target comes with the group's store view.
    void readUndoTarget() {
        (void)review->canUndoDecision(group.id());
        ASSERT_TRUE(main_->runUntil([&] { return review->storeViewsSettled() && review->heldTaskCount() == 0; }));
    }

    void nameAlbum() {
        ASSERT_TRUE(review->albumPicker());
        review->albumPicker()->setNewTitle("Review later copies");
    }

    void prepareOperation() {
        ASSERT_TRUE(review->prepareAlbum(group.id()));
        ASSERT_NO_FATAL_FAILURE(settle());
    }
};

}  // namespace lumasift::apptest
