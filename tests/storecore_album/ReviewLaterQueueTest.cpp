#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "StoreCore/Album/ReviewLaterQueue.h"
#include "tests/storecore_catalog/CatalogFixture.h"
#include "tests/storecore_decisions/LedgerFixture.h"
#include "tests/storecore_saved_review/SavedReviewFixture.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
using lumasift::testing::failureOf;
namespace cat = lumasift::catalogtest;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLibrary = NativeReviewCatalog::kLiveLibraryContext;

// One scan of three identical photos, bound to the ledger with a saved "Review later" decision, and the
// album queue in the saved review store's folder.
class ReviewLaterQueueTest : public lumasift::testing::DecisionStoreFixture {
protected:
    void SetUp() override {
        DecisionStoreFixture::SetUp();
        library_ = std::make_shared<cat::FakeLibrary>();
        catalog_ = NativeReviewCatalog::make(std::make_shared<cat::LiveProvider>(library_), std::string(kLibrary),
                                             std::nullopt);
        std::vector<PreviewMember> previews;
        for (const char* nativeID : {"N1", "N2", "N3"}) {
            NativeAssetSource source = cat::source(nativeID, '1');
            library_->add(source);
            // Everything known and equal but N2's favorite mark: the review suggests keeping N2.
            PhotoSafetyMetadata metadata;
            metadata.knownFields.assign(std::begin(kSafetyMetadataFieldNames), std::end(kSafetyMetadataFieldNames));
            metadata.favorite = std::string_view(nativeID) == "N2";
            metadata.edited = metadata.raw = metadata.livePhoto = false;
            metadata.albums = metadata.keywords = std::vector<std::string>{};
            metadata.title = "";
            metadata.captureDate = "2024-05-01T10:00:00Z";
            metadata.width = 4000;
            metadata.height = 3000;
            previews.push_back(
                cat::memberOf(catalog_->registerSource(source, cat::scanKey(), metadata, std::nullopt), source));
        }
        report_.resourceCount = 3;
        report_.assetCount = 3;
        report_.exactResourceGroups = {cat::groupOf(std::move(previews), cat::hex64('1'))};
        report_.similarGroups = std::vector<PreviewGroup>{};
        report_.nearSettings = NearSettings{180, 10};
        report_.nearSkipped = std::map<std::string, std::int64_t>{};
        ScanCoverage coverage;
        coverage.selectionCount = 3;
        coverage.visitedCount = 3;
        coverage.observedTypes = {{"images", 3}};
        const SavedReviewResult saved = SavedReviewResult::fromReport(
            report_, ReviewScope::photosLibrary, lumasift::testing::kNow - 60, coverage, std::nullopt);
        const fs::path resultsFolder = root_ / "PhotosLibrary-v1" / "Results";
        results_ = std::make_unique<ReviewResultStore>(resultsFolder, ReviewScope::photosLibrary);
        auto decisions = std::make_shared<TrialDecisionStore>(folder_, ReviewScope::photosLibrary);
        service_ = std::make_unique<DecisionPolicyService>(decisions);
        BoundSavedReview bound = service_->bindNativeSavedReview(report_, saved, catalog_, kLibrary, std::nullopt);
        results_->save(bound.saved);
        bound_ = bound.groups.at(0);
        service_->saveDecision(LocalReviewDecision::reviewLater, bound_, *results_);
        queueFolder_ = resultsFolder / AlbumQueueStore::kFolderName;
        queue_ = std::make_unique<AlbumQueueStore>(queueFolder_, ReviewScope::photosLibrary, std::string(kLibrary));
    }

    const PreviewGroup& reportGroup() const { return report_.exactResourceGroups[0]; }
    std::string key(std::size_t index) const {
        const PreviewMember& m = reportGroup().members.at(index);
        return m.assetID + "|" + m.resourceID;
    }
    std::optional<std::string> suggestedKeeper() {
        return catalog_->protectionAdvice(reportGroup(), preferences_).suggestedKeeper;
    }
    AlbumQueuedGroup queue(const std::set<std::string>& selection, std::optional<KeeperOverrideReason> reason) {
        return queueReviewLaterGroup(*service_, bound_, reportGroup(), selection, catalog_, *queue_, *results_,
                                     preferences_, reason);
    }
    std::vector<StoredSelectionChange> history() {
        return queue_->mutate([](AlbumQueueState& state, const Bytes&) {
            return state.selectionHistory.value_or(std::vector<StoredSelectionChange>{});
        });
    }

    std::shared_ptr<cat::FakeLibrary> library_;
    std::shared_ptr<NativeReviewCatalog> catalog_;
    PreviewReport report_;
    std::unique_ptr<ReviewResultStore> results_;
    std::unique_ptr<DecisionPolicyService> service_;
    BoundDecisionGroup bound_;
    fs::path queueFolder_;
    std::unique_ptr<AlbumQueueStore> queue_;
    ReviewPreferences preferences_;
};

}  // namespace

TEST_F(ReviewLaterQueueTest, TheSelectionIsQueuedUnderTheRecordKeyAndStampedWithTheOpenSession) {
    const std::optional<std::string> keeper = suggestedKeeper();
    ASSERT_TRUE(keeper);
    std::set<std::string> others;
    for (std::size_t i = 0; i < 3; ++i) {
        if (key(i) != *keeper) others.insert(key(i));
    }
    const std::string sent = *others.begin();
    const ReviewSessionRecord session = service_->startReviewSession("Morning");

    // The suggested keeper is not sent: a given reason is dropped.
    const AlbumQueuedGroup stored = queue({sent}, KeeperOverrideReason::format);
    EXPECT_EQ(stored.groupToken, bound_.token);
    ASSERT_EQ(stored.members.size(), 3u);
    EXPECT_EQ(stored.selectedCount(), 1);
    EXPECT_EQ(queue_->queuedGroups(), std::vector{stored});
    auto changes = history();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_FALSE(changes[0].overrideReason);
    EXPECT_EQ(changes[0].sessionID, session.id);

    // The same selection again keeps the group and records nothing.
    EXPECT_EQ(queue({sent}, std::nullopt).id, stored.id);
    EXPECT_EQ(history().size(), 1u);
}

TEST_F(ReviewLaterQueueTest, SendingTheSuggestedKeeperNeedsAReasonWhichIsThenRecorded) {
    const std::optional<std::string> keeper = suggestedKeeper();
    ASSERT_TRUE(keeper);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { queue({*keeper}, std::nullopt); }), NativeReviewError::selectionRequired);
    EXPECT_FALSE(fs::exists(queueFolder_ / AlbumQueueStore::kFileName));

    queue({*keeper}, KeeperOverrideReason::personalContext);
    auto changes = history();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].overrideReason, KeeperOverrideReason::personalContext);
    EXPECT_FALSE(changes[0].sessionID);
}

TEST_F(ReviewLaterQueueTest, AQueueOfAnotherLibraryIsRefusedBeforeTheDecisionStoreIsTouched) {
    // A lock file that cannot be locked: any use of the decision store would fail with another error.
    fs::remove(folder_ / ".trial-lock");
    fs::create_directories(folder_ / ".trial-lock");
    AlbumQueueStore other(queueFolder_, ReviewScope::photosLibrary, "other-library-v1");
    EXPECT_EQ(failureOf<DecisionBindingError>([&] {
                  queueReviewLaterGroup(*service_, bound_, reportGroup(), {key(0)}, catalog_, other, *results_,
                                        preferences_, KeeperOverrideReason::format);
              }),
              DecisionBindingError::unbound);
    AlbumQueueStore bounded(queueFolder_, ReviewScope::boundedPhotos, std::string(kLibrary));
    EXPECT_EQ(failureOf<DecisionBindingError>([&] {
                  queueReviewLaterGroup(*service_, bound_, reportGroup(), {key(0)}, catalog_, bounded, *results_,
                                        preferences_, KeeperOverrideReason::format);
              }),
              DecisionBindingError::unbound);
    EXPECT_FALSE(fs::exists(queueFolder_));
}

TEST_F(ReviewLaterQueueTest, AGroupWhoseDecisionIsNoLongerReviewLaterIsNotQueued) {
    service_->saveDecision(LocalReviewDecision::keepBoth, bound_, *results_);
    EXPECT_ANY_THROW(queue({key(0)}, KeeperOverrideReason::format));
    EXPECT_FALSE(fs::exists(queueFolder_ / AlbumQueueStore::kFileName));
}
