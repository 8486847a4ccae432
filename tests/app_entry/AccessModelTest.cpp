// The photo library access gate: each authorization status applied at start, the allow request with the
// library's answers, limited access waiting for the user's confirmation, a failed composition retried,
// the operations that must do nothing in the wrong phase, and a composed session shown only once its
// saved review has been restored.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Lumasift_Direct/App/AccessModel.h"
#include "platform/photos/LibraryEditor.h"
#include "platform/photos/PhotoLibrary.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"
#include "tests/app_entry/AppEntryFixture.h"
#include "tests/storecore_saved_review/SavedReviewFixture.h"

namespace lumasift {
namespace {

using Phase = CustomerPhotosAccessModel::Phase;
using concurrency::MainTask;
using concurrency::TaskContext;

using testing::FakeAuthorizer;

// Fixture for the access gate tests. start() sets the fake authorizer's status, builds the model
// with a composition closure that counts its calls and can be told to fail, and then runs the main
// executor until the gate has left preparing. Tests then change authorizer_->current or failures_
// behind the model's back and call its operations to see which of them read the status again.
class AccessModelTest : public testing::AppEntryTest {
protected:
    // A composed session must finish its shutdown while main_ still exists, so it is drained here,
    // before the members go. model_ is null in tests that build their own model or none. Looping
    // tests also call this by hand between rows.
    void TearDown() override {
        if (model_ && model_->session()) drainSession(model_->session());
    }

    // The returned reference points into model_, and the next start() replaces that model, so
    // loops must take the reference anew in each pass.
    CustomerPhotosAccessModel& start(PhotosAccessStatus status) {
        authorizer_->current = status;
        model_ = CustomerPhotosAccessModel::create(context(), authorizer_, [this] {
            // The attempt is counted before it can fail, so a failed composition followed by a
            // good retry leaves compositions_ at 2.
            ++compositions_;
            // failures_ counts down: with 1, the first composition throws and the next one
            // succeeds.
            if (failures_ > 0) {
                --failures_;
                throw std::runtime_error("the runtime cache was refused");
            }
            return makeSession();
        });
        // A successful composition leaves the model in preparing until the review has restored. In
        // the other phases the condition already holds and this returns without waiting.
        settle();
        return *model_;
    }

    // Runs the main thread until a composed session's review has restored, as the application's loop would.
    void settle() {
        // The assertion ends only this helper, not the test that called it, so callers still check
        // the phase they expect.
        ASSERT_TRUE(main_.runUntil([this] { return model_->phase() != Phase::preparing; }));
    }

    // Shared with the model, so a test can change the status or read the request count after the
    // model has been built.
    std::shared_ptr<FakeAuthorizer> authorizer_ = std::make_shared<FakeAuthorizer>();
    std::shared_ptr<CustomerPhotosAccessModel> model_;
    // Compositions attempted, failed ones included.
    int compositions_ = 0;
    // How many of the coming compositions throw. Set it before start(), because full access
    // composes while the model is being created.
    int failures_ = 0;
};

// Creating the model applies the status without asking the library for anything. An unknown status
// lands in the same phase, with the same text, as a denied one, so a value the application does
// not understand gives no access.
TEST_F(AccessModelTest, TheStatusAtStartChoosesThePhaseAndOnlyFullAccessComposesASession) {
    struct Case {
        PhotosAccessStatus status;
        Phase phase;
        bool session;
        std::string message;
    };
    const std::vector<Case> cases = {
        {PhotosAccessStatus::notDetermined, Phase::needsAccess, false,
         "Lumasift needs read access to your Photos library to find exact copies and similar moments. Nothing is "
         "uploaded or deleted."},
        {PhotosAccessStatus::authorized, Phase::ready, true, ""},
        {PhotosAccessStatus::limited, Phase::limitedNeedsConfirmation, false,
         "Photos access is limited to selected photos. Only those photos will be scanned. You can allow full "
         "access in System Settings › Privacy & Security › Photos."},
        {PhotosAccessStatus::denied, Phase::denied, false,
         "Photos access is off. Turn on Lumasift in System Settings › Privacy & Security › Photos, then try again."},
        {PhotosAccessStatus::restricted, Phase::restricted, false,
         "Photos access is restricted on this Mac (for example by Screen Time or a device profile)."},
        {PhotosAccessStatus::unknown, Phase::denied, false,
         "Photos access is off. Turn on Lumasift in System Settings › Privacy & Security › Photos, then try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        // The rows share one fixture, so without this reset the count would carry over from the
        // authorized row to those after it.
        compositions_ = 0;
        CustomerPhotosAccessModel& model = start(c.status);
        EXPECT_EQ(model.phase(), c.phase);
        EXPECT_EQ(model.session() != nullptr, c.session);
        EXPECT_EQ(compositions_, c.session ? 1 : 0);
        // False even in the limited row: the flag comes with the user's choice to continue, not
        // with the status.
        EXPECT_FALSE(model.limited());
        EXPECT_EQ(model.message(), c.message);
        EXPECT_EQ(authorizer_->requests, 0);
        // Drains this row's session before the next start() drops the model that holds it.
        TearDown();
    }
}

TEST_F(AccessModelTest, TheLibrarysRawValuesMapToStatusesAndAnUnnamedValueIsUnknown) {
    using photos::AuthorizationStatus;
    EXPECT_EQ(photosAccessStatus(AuthorizationStatus::notDetermined), PhotosAccessStatus::notDetermined);
    EXPECT_EQ(photosAccessStatus(AuthorizationStatus::restricted), PhotosAccessStatus::restricted);
    EXPECT_EQ(photosAccessStatus(AuthorizationStatus::denied), PhotosAccessStatus::denied);
    EXPECT_EQ(photosAccessStatus(AuthorizationStatus::authorized), PhotosAccessStatus::authorized);
    EXPECT_EQ(photosAccessStatus(AuthorizationStatus::limited), PhotosAccessStatus::limited);
    // The casts make values with no enumerator, as a library's stored number could be. Both must
    // come out as unknown, which the gate then treats as denied.
    EXPECT_EQ(photosAccessStatus(static_cast<AuthorizationStatus>(5)), PhotosAccessStatus::unknown);
    EXPECT_EQ(photosAccessStatus(static_cast<AuthorizationStatus>(-1)), PhotosAccessStatus::unknown);
}

// The request runs as far as its first suspension inside the call, so the phase is already
// requesting when requestAccess() returns. The fake's answer arrives on a later turn of the main
// loop.
TEST_F(AccessModelTest, AllowShowsRequestingUntilTheAnswerAndALimitedAnswerStillNeedsConfirmation) {
    struct Case {
        PhotosAccessStatus answer;
        Phase phase;
        bool session;
    };
    const std::vector<Case> cases = {
        {PhotosAccessStatus::authorized, Phase::ready, true},
        {PhotosAccessStatus::limited, Phase::limitedNeedsConfirmation, false},
        {PhotosAccessStatus::denied, Phase::denied, false},
        {PhotosAccessStatus::unknown, Phase::denied, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        CustomerPhotosAccessModel& model = start(PhotosAccessStatus::notDetermined);
        authorizer_->answer = c.answer;
        MainTask<void> request = model.requestAccess();
        EXPECT_EQ(model.phase(), Phase::requesting);
        EXPECT_EQ(model.message(), "Waiting for Photos access…");
        // While the library asks, a refresh (the window became active) and a second request change nothing.
        authorizer_->current = PhotosAccessStatus::denied;
        // The status was just set to denied, so a refresh that acted here would show as a change
        // of phase. The fake overwrites that status with its answer later.
        model.refresh();
        MainTask<void> second = model.requestAccess();
        EXPECT_EQ(model.phase(), Phase::requesting);
        // The request's end is not enough for the authorized row: the session it composed may
        // still be restoring, with the phase at preparing.
        ASSERT_TRUE(main_.runUntil([&] { return request.done() && second.done() && model.phase() != Phase::preparing; }));
        // The second call finished without reaching the authorizer, otherwise this would be 2.
        EXPECT_EQ(authorizer_->requests, 1);
        EXPECT_EQ(model.phase(), c.phase);
        EXPECT_EQ(model.session() != nullptr, c.session);
        // The fake's counter runs on across rows, so it goes back to 0 for the next one.
        authorizer_->requests = 0;
        TearDown();
    }
}

TEST_F(AccessModelTest, LimitedAccessComposesOnlyAfterTheUserContinuesAndKeepsTheBanner) {
    CustomerPhotosAccessModel& model = start(PhotosAccessStatus::limited);
    // Reading limited again does not count as the user's confirmation.
    model.refresh();
    EXPECT_EQ(model.phase(), Phase::limitedNeedsConfirmation);
    EXPECT_EQ(compositions_, 0);

    model.continueWithSelectedPhotos();
    // Continuing composes at once, but the phase is ready only after the restore.
    settle();
    EXPECT_EQ(model.phase(), Phase::ready);
    ASSERT_NE(model.session(), nullptr);
    EXPECT_TRUE(model.limited());
    EXPECT_EQ(model.message(),
              "Only the photos you selected are available. Allow full access in System Settings › Privacy & "
              "Security › Photos to scan the whole library.");

    // With a session the model no longer changes: refreshes, requests and later statuses are ignored.
    const auto session = model.session();
    authorizer_->current = PhotosAccessStatus::denied;
    model.refresh();
    model.continueWithSelectedPhotos();
    MainTask<void> request = model.requestAccess();
    // Runs whatever the ignored calls might have queued, so that a late effect would be seen by
    // the checks below.
    main_.drain();
    EXPECT_EQ(model.phase(), Phase::ready);
    EXPECT_EQ(model.session(), session);
    EXPECT_EQ(compositions_, 1);
    EXPECT_EQ(authorizer_->requests, 0);
}

// Continuing reads the status afresh instead of relying on the one behind the current phase. Here
// it finds authorized, so the session is a full one, without the limited flag or its banner text.
TEST_F(AccessModelTest, ContinuingAfterFullAccessWasGrantedMeanwhileMakesAFullSession) {
    CustomerPhotosAccessModel& model = start(PhotosAccessStatus::limited);
    authorizer_->current = PhotosAccessStatus::authorized;
    model.continueWithSelectedPhotos();
    settle();
    EXPECT_EQ(model.phase(), Phase::ready);
    EXPECT_FALSE(model.limited());
    EXPECT_EQ(model.message(), "");
}

// With full access a refresh is enough to compose again, because no confirmation stands between
// the status and the session. The limited case in the next test differs.
TEST_F(AccessModelTest, AFailedCompositionShowsFailedAndARetryComposesAgain) {
    failures_ = 1;
    CustomerPhotosAccessModel& model = start(PhotosAccessStatus::authorized);
    EXPECT_EQ(model.phase(), Phase::failed);
    EXPECT_EQ(model.session(), nullptr);
    EXPECT_EQ(model.message(), "The Photos library could not be opened. Check access in System Settings and try again.");

    model.refresh();  // "Try Again"
    settle();
    EXPECT_EQ(model.phase(), Phase::ready);
    EXPECT_NE(model.session(), nullptr);
    // One attempt that threw and one that succeeded.
    EXPECT_EQ(compositions_, 2);
}

TEST_F(AccessModelTest, AFailedLimitedCompositionKeepsLimitedAndNeedsConfirmationAgain) {
    failures_ = 1;
    CustomerPhotosAccessModel& model = start(PhotosAccessStatus::limited);
    model.continueWithSelectedPhotos();
    // No settle() is needed: the composition throws inside the call, so the phase is failed when
    // it returns.
    EXPECT_EQ(model.phase(), Phase::failed);
    EXPECT_TRUE(model.limited());

    // The refresh reads limited again and goes back to the question. It does not reuse the earlier
    // confirmation, so the second composition waits for another continue.
    model.refresh();
    EXPECT_EQ(model.phase(), Phase::limitedNeedsConfirmation);
    model.continueWithSelectedPhotos();
    settle();
    EXPECT_EQ(model.phase(), Phase::ready);
    EXPECT_EQ(compositions_, 2);
}

TEST_F(AccessModelTest, ReturningAfterAccessWasTurnedOnComposesWithoutAnyButton) {
    CustomerPhotosAccessModel& model = start(PhotosAccessStatus::denied);
    model.continueWithSelectedPhotos();              // not in limitedNeedsConfirmation: nothing
    MainTask<void> request = model.requestAccess();  // not in needsAccess: nothing
    main_.drain();
    EXPECT_EQ(model.phase(), Phase::denied);
    EXPECT_EQ(authorizer_->requests, 0);

    // The status changes outside the application, as when the user flips the switch in the
    // settings. The refresh alone takes the gate from denied to a session.
    authorizer_->current = PhotosAccessStatus::authorized;
    model.refresh();
    settle();
    EXPECT_EQ(model.phase(), Phase::ready);
}

TEST_F(AccessModelTest, AStoppedModelIgnoresEveryOperationAndALateAnswer) {
    CustomerPhotosAccessModel& model = start(PhotosAccessStatus::notDetermined);
    MainTask<void> request = model.requestAccess();
    // Stopped while the answer is still on its way. The task must still run to its end, but the
    // authorized answer it brings leaves the phase at requesting.
    model.stop();
    ASSERT_TRUE(main_.runUntil([&] { return request.done(); }));
    EXPECT_EQ(model.phase(), Phase::requesting);

    authorizer_->current = PhotosAccessStatus::limited;
    // A second model, stopped in a phase where continuing would otherwise compose and a refresh
    // would otherwise move to denied.
    auto fresh = CustomerPhotosAccessModel::create(context(), authorizer_, [this] { return makeSession(); });
    EXPECT_EQ(fresh->phase(), Phase::limitedNeedsConfirmation);
    fresh->stop();
    fresh->continueWithSelectedPhotos();
    authorizer_->current = PhotosAccessStatus::denied;
    fresh->refresh();
    EXPECT_EQ(fresh->phase(), Phase::limitedNeedsConfirmation);
    EXPECT_EQ(fresh->session(), nullptr);
}

// Access granted earlier over a store that holds a saved review: the gate stays `preparing`, with no session
// to show, until the review has restored; `ready` is announced only with the saved review in place.
TEST_F(AccessModelTest, AComposedSessionIsReadyOnlyOnceItsSavedReviewHasRestored) {
    const auto root = folder_.path() / "saved";
    // Saved before the session exists, so that the session composed over the same root finds a
    // review to restore.
    ReviewResultStore(root / "Results", ReviewScope::synthetic)
        .save(SavedReviewResult::fromReport(testing::smallReport(), ReviewScope::synthetic, testing::kNow,
                                            testing::smallCoverage(), std::nullopt));
    std::shared_ptr<CustomerReviewSession> composed;
    authorizer_->current = PhotosAccessStatus::authorized;
    // Built directly, because start() would run past the preparing phase this test looks at. The
    // closure refers to locals of this test, so the gate must not compose again once the body has
    // ended.
    model_ = CustomerPhotosAccessModel::create(context(), authorizer_, [&] {
        composed = testing::makeFixtureSession(context(), root);
        return composed;
    });
    ASSERT_NE(composed, nullptr) << "the session is composed while the gate is made";
    const std::shared_ptr<ReviewModel> review = composed->review();
    ASSERT_TRUE(review->restoring());
    EXPECT_EQ(model_->phase(), Phase::preparing);
    // The session exists, as composed shows, but the gate withholds it until the restore is over.
    EXPECT_EQ(model_->session(), nullptr);
    EXPECT_EQ(model_->message(), "Preparing your Photos library…");

    // The review's state at the moment ready is announced. Reading it after the wait could not
    // tell whether the restore came before or after the announcement.
    struct AtReady {
        bool restoring;
        bool restoredResult;
    };
    std::vector<AtReady> announced;
    auto subscription = model_->changed().subscribe([&] {
        if (model_->phase() == Phase::ready) announced.push_back({review->restoring(), review->restoredResult()});
    });
    ASSERT_TRUE(main_.runUntil([&] { return model_->phase() != Phase::preparing; }));
    EXPECT_EQ(model_->phase(), Phase::ready);
    EXPECT_EQ(model_->session(), composed);
    // Ready is announced exactly once, and the elements read below depend on this size.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_FALSE(announced[0].restoring);
    EXPECT_TRUE(announced[0].restoredResult);
    ASSERT_TRUE(review->report());
    EXPECT_EQ(review->report()->exactResourceGroups.size(), 2u);
}

// The real authorizer over a library folder: the status is read from the library, and a request from
// notDetermined is answered by the library's preset dialog answer.
TEST_F(AccessModelTest, TheLibraryAuthorizerReadsAndRequestsTheLibrarysAuthorization) {
    const auto folder = folder_.path() / "Library";
    {
        // The editor is confined to this block, so it is gone before the library is opened for the
        // authorizer.
        photos::LibraryEditor editor = photos::LibraryEditor::create(folder);
        editor.setAuthorization(photos::AuthorizationStatus::notDetermined);
        editor.setDialogAnswer(photos::AuthorizationStatus::limited);
    }
    auto authorizer = std::make_shared<SystemPhotosAuthorizer>(photos::PhotoLibrary::open(folder));
    EXPECT_EQ(authorizer->status(), PhotosAccessStatus::notDetermined);

    auto model = CustomerPhotosAccessModel::create(context(), authorizer, [this] { return makeSession(); });
    MainTask<void> request = model->requestAccess();
    ASSERT_TRUE(main_.runUntil([&] { return request.done(); }));
    EXPECT_EQ(model->phase(), Phase::limitedNeedsConfirmation);
    // The dialog's answer became the library's own status, and status() reads it from there.
    EXPECT_EQ(authorizer->status(), PhotosAccessStatus::limited);

    // Changed through a second handle while the authorizer is in use. The next status() call sees
    // the new value, so nothing is remembered from the earlier read, and the unnamed 7 ends as
    // denied.
    photos::LibraryEditor::open(folder).setAuthorization(static_cast<photos::AuthorizationStatus>(7));
    EXPECT_EQ(authorizer->status(), PhotosAccessStatus::unknown);
    model->refresh();
    EXPECT_EQ(model->phase(), Phase::denied);
}

}  // namespace
}  // namespace lumasift
