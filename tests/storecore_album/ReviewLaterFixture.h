/*
 * Builds the starting point of a queueing test in one pass: sources go into a fake library and a
 * native catalog, their report is bound to the decision service, and the bound review and then its
 * group's decision are saved. A scan replaces the library, catalog, report and bound group but
 * leaves the result store, decision service and queue standing, so a test can scan again over a
 * queue that already holds groups. The stores must exist before the first scan, which writes to
 * them.
 */
#pragma once
// One scan of three identical photos registered in a live catalog, bound to the decision ledger with a saved
// "Review later" decision, and the album queue in the saved review store's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "StoreCore/AlbumWorkflow/ReviewLaterQueue.h"
#include "tests/storecore_catalog/CatalogFixture.h"
#include "tests/storecore_decisions/LedgerFixture.h"
#include "tests/storecore_saved_review/SavedReviewFixture.h"

namespace lumasift::testing {

namespace cat = lumasift::catalogtest;

// Catalog, binding and queue store share this one context; queueing into a store with another
// context is refused as unbound.
inline constexpr std::string_view kLibrary = NativeReviewCatalog::kLiveLibraryContext;

class ReviewLaterFixture : public DecisionStoreFixture {
protected:
    void SetUp() override {
        // The base setup runs first because the paths below are built on its root_ and folder_.
        DecisionStoreFixture::SetUp();
        const std::filesystem::path resultsFolder = root_ / "PhotosLibrary-v1" / "Results";
        results_ = std::make_unique<ReviewResultStore>(resultsFolder, ReviewScope::photosLibrary);
        auto decisions = std::make_shared<TrialDecisionStore>(folder_, ReviewScope::photosLibrary);
        service_ = std::make_unique<DecisionPolicyService>(decisions);
        // The path is kept as a member so that tests can check on disk whether a refused call
        // wrote anything.
        queueFolder_ = resultsFolder / AlbumQueueStore::kFolderName;
        queue_ = std::make_unique<AlbumQueueStore>(queueFolder_, ReviewScope::photosLibrary, std::string(kLibrary));
        scan();
    }

    // A scan of the library under its own scan key (so its tokens are its own), bound and saved, with the
    // group's decision saved as "Review later". N1's metadata revision can differ between scans.
    void scan(std::uint8_t keyFill = 7, const std::string& n1Revision = "rev-1") {
        library_ = std::make_shared<cat::FakeLibrary>();
        catalog_ =
            NativeReviewCatalog::make(std::make_shared<cat::LiveProvider>(library_), std::string(kLibrary), std::nullopt);
        std::vector<PreviewMember> previews;
        for (const char* nativeID : {"N1", "N2", "N3"}) {
            NativeAssetSource source = cat::source(nativeID, '1');
            // The revision is changed before the source goes to the library and the catalog, so
            // both see the same one.
            if (source.nativeID == "N1") source.metadataRevision = n1Revision;
            library_->add(source);
            // Everything known and equal but N2's favorite mark: the review suggests keeping N2.
            const PhotoSafetyMetadata metadata = cat::completeMetadata(std::string_view(nativeID) == "N2");
            previews.push_back(
                cat::memberOf(catalog_->registerSource(source, cat::scanKey(keyFill), metadata, std::nullopt), source));
        }
        // Starts from an empty report, so a second scan carries nothing over from the first.
        report_ = PreviewReport{};
        report_.resourceCount = 3;
        report_.assetCount = 3;
        report_.exactResourceGroups = {cat::groupOf(std::move(previews), cat::hex64('1'))};
        report_.similarGroups = std::vector<PreviewGroup>{};
        report_.nearSettings = NearSettings{180, 10};
        report_.nearSkipped = std::map<std::string, std::int64_t>{};
        const SavedReviewResult saved =
            SavedReviewResult::fromReport(report_, ReviewScope::photosLibrary, kNow - 60, imagesCoverage(3), std::nullopt);
        BoundSavedReview bound = service_->bindNativeSavedReview(report_, saved, catalog_, kLibrary, std::nullopt);
        // The review that came back from the binding is stored, not the one passed in, and it is
        // stored before the decision, whose saving is handed the same result store.
        results_->save(*bound.saved);
        // The report has one exact group and no similar ones, so this is that group; at() throws
        // if the binding returned none.
        bound_ = bound.groups.at(0);
        service_->saveDecision(LocalReviewDecision::reviewLater, bound_, *results_);
    }

    const PreviewGroup& reportGroup() const { return report_.exactResourceGroups[0]; }
    // Selections name a member by this "asset|resource" form. An index above 2 throws.
    std::string key(std::size_t index) const {
        const PreviewMember& m = reportGroup().members.at(index);
        return m.assetID + "|" + m.resourceID;
    }
    // Uses the same preferences_ as queue(), so the keeper named here is judged on the same input
    // as the one queueing checks.
    std::optional<std::string> suggestedKeeper() {
        return catalog_->protectionAdvice(reportGroup(), preferences_).suggestedKeeper;
    }
    AlbumQueuedGroup queue(const std::set<std::string>& selection, std::optional<KeeperOverrideReason> reason) {
        return queueReviewLaterGroup(*service_, bound_, reportGroup(), selection, catalog_, *queue_, *results_,
                                     preferences_, reason);
    }
    // Returns a copy, with an empty list standing for a queue that has no history yet.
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
    std::filesystem::path queueFolder_;
    std::unique_ptr<AlbumQueueStore> queue_;
    ReviewPreferences preferences_;
};

}  // namespace lumasift::testing
