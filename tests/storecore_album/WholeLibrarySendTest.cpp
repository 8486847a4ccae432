// A whole-library review sends more than 100 assets: the operation is bound through a native catalog, and the
// library is asked to add them 100 at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "StoreCore/AlbumWorkflow/AlbumWorkflow.h"
#include "StoreCore/AlbumWorkflow/ReviewLaterQueue.h"
#include "tests/storecore_album/WorkflowFixture.h"
#include "tests/storecore_catalog/CatalogFixture.h"
#include "tests/storecore_decisions/LedgerFixture.h"
#include "tests/storecore_saved_review/SavedReviewFixture.h"
#include "tests/support/FailureOf.h"

namespace lumasift::testing {
namespace {

namespace cat = lumasift::catalogtest;

// The catalog, the album provider and the queue store are all set up with this context, as they
// have to speak of the same library.
constexpr std::string_view kLibraryContext = NativeReviewCatalog::kLiveLibraryContext;

// Leaves the groups queued and nothing sent. A test makes its own AlbumWorkflow from queue_,
// service_ and provider_ and passes it groupIDs_.
class WholeLibrarySendTest : public DecisionStoreFixture {
protected:
    // Three exact groups of 85, 85 and 83 photos, bound natively and saved as "Review later"; each queued
    // with all but its first member selected: 84 + 84 + 82 = 250 assets to send.
    void SetUp() override {
        DecisionStoreFixture::SetUp();
        // This library serves the catalog while the groups are reviewed and queued. Sending goes
        // through provider_, a separate fake, so each source is added to both below.
        auto library = std::make_shared<cat::FakeLibrary>();
        catalog_ = NativeReviewCatalog::make(std::make_shared<cat::LiveProvider>(library), std::string(kLibraryContext),
                                             std::nullopt);
        PreviewReport report;
        // The digit serves as the group's digest and as part of its native IDs. The counts add up
        // to 253 photos, three more than are sent.
        const std::vector<std::pair<char, int>> groups = {{'1', 85}, {'2', 85}, {'3', 83}};
        for (const auto& [digest, count] : groups) {
            std::vector<PreviewMember> members;
            for (int i = 0; i < count; ++i) {
                // The ID is the group's digit and the member's index: "N3-5" is index 5 of the
                // third group, and "N1-0" is the first group's kept photo.
                NativeAssetSource source = cat::source(std::string("N") + digest + "-" + std::to_string(i), digest);
                library->add(source);
                provider_->addSource(source);
                members.push_back(cat::memberOf(
                    catalog_->registerSource(source, cat::scanKey(), std::nullopt, std::nullopt), source, false));
            }
            report.exactResourceGroups.push_back(cat::groupOf(std::move(members), cat::hex64(digest)));
            report.resourceCount += count;
        }
        // Each asset has one resource here, so both counts are 253.
        report.assetCount = report.resourceCount;
        report.similarGroups = std::vector<PreviewGroup>{};
        report.nearSettings = NearSettings{180, 10};
        report.nearSkipped = std::map<std::string, std::int64_t>{};

        const std::filesystem::path results = root_ / "PhotosLibrary-v1" / "Results";
        results_ = std::make_unique<ReviewResultStore>(results, ReviewScope::photosLibrary);
        service_ = std::make_shared<DecisionPolicyService>(
            std::make_shared<TrialDecisionStore>(folder_, ReviewScope::photosLibrary));
        BoundSavedReview bound =
            service_->bindNativeSavedReview(report,
                                            SavedReviewResult::fromReport(report, ReviewScope::photosLibrary, kNow - 60,
                                                                          imagesCoverage(report.assetCount), std::nullopt),
                                            catalog_, kLibraryContext);
        // The review is stored before the loop saves decisions, which are given the same result
        // store.
        results_->save(*bound.saved);
        queue_ = std::make_shared<AlbumQueueStore>(results / AlbumQueueStore::kFolderName, ReviewScope::photosLibrary,
                                                   std::string(kLibraryContext));
        // Pairs bound group g with report group g by position. This holds because the report has
        // exact groups only; a similar group would need its own lookup.
        for (std::size_t g = 0; g < bound.groups.size(); ++g) {
            service_->saveDecision(LocalReviewDecision::reviewLater, bound.groups[g], *results_);
            const PreviewGroup& group = report.exactResourceGroups[g];
            std::set<std::string> selection;
            // Starts at 1 so that the first member stays behind.
            for (std::size_t i = 1; i < group.members.size(); ++i) {
                selection.insert(group.members[i].assetID + "|" + group.members[i].resourceID);
            }
            // A reason is passed for each group because a selection that includes the suggested
            // keeper is refused without one. The IDs collected are those of the queued groups,
            // which prepare() takes, not their tokens.
            groupIDs_.insert(queueReviewLaterGroup(*service_, bound.groups[g], group, selection, catalog_, *queue_,
                                                   *results_, ReviewPreferences{}, KeeperOverrideReason::format)
                                 .id);
        }
    }

    std::shared_ptr<NativeReviewCatalog> catalog_;
    // Created with the fixture object, before SetUp, which already adds sources to it.
    std::shared_ptr<FakeAlbumProvider> provider_ = std::make_shared<FakeAlbumProvider>(std::string(kLibraryContext));
    std::unique_ptr<ReviewResultStore> results_;
    std::shared_ptr<DecisionPolicyService> service_;
    std::shared_ptr<AlbumQueueStore> queue_;
    std::set<std::string> groupIDs_;
};

TEST_F(WholeLibrarySendTest, TwoHundredFiftyAssetsAreAddedAsBatchesOf100100And50) {
    AlbumWorkflow workflow(queue_, service_, provider_, std::nullopt);
    const AlbumOperationHandle handle = workflow.prepare(groupIDs_, AlbumDestination::newAlbum("Review"));
    EXPECT_EQ(workflow.execute(handle), (AlbumExecutionResult{250, false}));
    std::vector<std::size_t> sizes;
    std::set<std::string> added;
    for (const auto& batch : provider_->batches()) {
        sizes.push_back(batch.size());
        added.insert(batch.begin(), batch.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    // The batch sizes add up to 250 as well, so no asset was sent twice.
    EXPECT_EQ(added.size(), 250u);
    EXPECT_FALSE(added.contains("N1-0") || added.contains("N2-0") || added.contains("N3-0"));  // the kept ones
}

// Every batch is checked on its own: whatever changes while the first batch is added stops the send before
// the second, and the operation is left uncertain for a reconcile.
TEST_F(WholeLibrarySendTest, AChangeDuringABatchStopsTheSendBeforeTheNext) {
    struct Case {
        const char* name;
        std::function<void(FakeAlbumProvider&, const std::string& album)> duringFirstBatch;  // the album's id
        const char* afterFirstBatch;  // the call that sees the change: nothing is asked of the library after it
    };
    // The revision change comes last: it stops every later send of these groups.
    const Case cases[] = {
        {"the album stops taking additions",
         [](FakeAlbumProvider& p, const std::string& album) { p.addAlbum(album, p.members(album), true, false); },
         "collection"},
        {"the album loses an added asset", [](FakeAlbumProvider& p, const std::string&) { p.failNextAddition = true; },
         "assetIDs"},
        {"an asset's revision changes",
         [](FakeAlbumProvider& p, const std::string&) { p.changeRevision("N3-5", "rev-2"); }, "currentSource"},
    };
    // The cases share one queue and one provider, so each prepares a new operation for the same
    // groups, with an album named after the case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AlbumWorkflow workflow(queue_, service_, provider_, std::nullopt);
        const AlbumOperationHandle handle = workflow.prepare(groupIDs_, AlbumDestination::newAlbum(c.name));
        // Reads the operation again on each call, since its album ID and phase change while it is
        // executed. The result of the search is not checked: the operation must already be in the
        // queue, so call this only after prepare().
        const auto stored = [&] {
            return queue_->mutate([&](AlbumQueueState& state, const Bytes&) {
                return *std::find_if(state.operations.begin(), state.operations.end(),
                                     [&](const AlbumOperation& operation) { return operation.id == handle.id; });
            });
        };
        // Drops what prepare() and earlier cases logged. The hook takes an empty batch list to
        // mean the first batch, and the count below expects exactly one.
        provider_->clearLog();
        provider_->before = [&](const std::string& call) {
            // Acts as the first batch is about to be added. The album must have its ID stored by
            // then, because collectionID is read without a check.
            if (call == "addAssets" && provider_->batches().empty())
                c.duringFirstBatch(*provider_, *stored().collectionID);
        };
        EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow.execute(handle); }),
                  AlbumWorkflowError::completionUncertain);
        // The hook refers to locals of this round, so it must be gone before the round ends.
        provider_->before = nullptr;
        EXPECT_EQ(provider_->batches().size(), 1u) << "no second batch";
        // Kept in one local so that the iterators compared below belong to the same list.
        const std::vector<std::string> calls = provider_->calls();
        // Looks for the call only from the first addAssets on, since the same call may also be
        // made before it. Without any addAssets the inner search returns the end, and the check
        // fails as it should.
        EXPECT_NE(std::find(std::find(calls.begin(), calls.end(), "addAssets"), calls.end(), c.afterFirstBatch),
                  calls.end());
        // The first batch had gone out, so the operation is stored as uncertain.
        EXPECT_EQ(stored().phase, AlbumOperationPhase::uncertain);
    }
}

}  // namespace
}  // namespace lumasift::testing
