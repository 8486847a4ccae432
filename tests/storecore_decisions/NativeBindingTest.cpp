/*
 * Checks how a saved review of a live photo library is tied to the decision ledger. SetUp
 * registers six photos in a catalog and builds one report and one saved review from them. Binding
 * asks the catalog for an identity per group, and the ledger turns each identity into the record
 * key the review carries as a group token. The bound review must then be written to the results
 * store, because later readings and saves of decisions are given that store. The tests follow this
 * path forward, then break one link at a time and check which error comes back and that the ledger
 * keeps its content.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "StoreCore/Decisions/DecisionPolicyService.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"
#include "tests/storecore_catalog/CatalogFixture.h"
#include "tests/storecore_decisions/LedgerFixture.h"
#include "tests/storecore_saved_review/SavedReviewFixture.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
using lumasift::testing::failureOf;
namespace cat = lumasift::catalogtest;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContext = NativeReviewCatalog::kLiveLibraryContext;
using lumasift::testing::kLater;

// A library of six photos read by one scan: two exact pairs and one similar pair, each member registered in
// the catalog, so the report names them by their handle tokens as a live scan's report does.
class NativeBindingTest : public lumasift::testing::DecisionStoreFixture {
protected:
    // The order matters: the catalog needs the library, group() needs both, the saved review is
    // taken from the finished report, and the service opens the folder that the base SetUp has
    // named.
    void SetUp() override {
        DecisionStoreFixture::SetUp();
        library_ = std::make_shared<cat::FakeLibrary>();
        catalog_ =
            NativeReviewCatalog::make(std::make_shared<cat::LiveProvider>(library_), std::string(kContext), std::nullopt);
        report_.resourceCount = 6;
        report_.assetCount = 6;
        report_.exactResourceGroups = {group({{"N1", '1'}, {"N2", '1'}}, '1', kExactMatchScope),
                                       group({{"N3", '2'}, {"N4", '2'}}, '2', kExactMatchScope)};
        // The similar group carries the same settings as the report. They are part of what its
        // identity is made from, as the review later test shows by changing them on the group
        // alone.
        PreviewGroup similar = group({{"N5", 'c'}, {"N6", 'd'}}, '3', kSimilarMatchScope);
        similar.nearSettings = NearSettings{180, 10};
        report_.similarGroups = std::vector<PreviewGroup>{similar};
        report_.nearSettings = NearSettings{180, 10};
        report_.nearSkipped = std::map<std::string, std::int64_t>{};
        saved_ = SavedReviewResult::fromReport(report_, ReviewScope::photosLibrary, lumasift::testing::kNow - 60,
                                               lumasift::testing::imagesCoverage(6), std::nullopt);
        results_ = std::make_unique<ReviewResultStore>(root_ / "PhotosLibrary-v1" / "Results", ReviewScope::photosLibrary);
        service_ = makeService(ReviewScope::photosLibrary);
    }

    // Builds one report group and makes its members known on the way: each photo goes into the
    // library, is registered in the catalog, and the handle from that registration makes the
    // preview. The catalog and the library must therefore exist before the first call.
    PreviewGroup group(std::vector<std::pair<std::string, char>> members, char sha, std::string_view scope) {
        std::vector<PreviewMember> previews;
        for (const auto& [nativeID, digest] : members) {
            NativeAssetSource source = cat::source(nativeID, digest);
            library_->add(source);
            NativeAssetHandle handle = catalog_->registerSource(source, cat::scanKey(), std::nullopt, std::nullopt);
            previews.push_back(cat::memberOf(handle, source, scope == kSimilarMatchScope));
            // The distance is worked out after the push, so the first member gets 4 * 0 = 0 and a
            // similarity of 100, and the second gets 4 * 1 = 4 and 100 * (1 - 4/64) = 93.75. Exact
            // groups skip this step.
            if (scope == kSimilarMatchScope) {
                previews.back().distance = 4 * static_cast<std::int64_t>(previews.size() - 1);
                previews.back().similarity = 100.0 * (1.0 - static_cast<double>(*previews.back().distance) / 64.0);
            }
        }
        return cat::groupOf(std::move(previews), cat::hex64(sha), scope);
    }
    // Each call opens a new store on the same folder with a clock that stands still. Services made
    // here share the ledger file, but not the session that a binding sets up.
    std::unique_ptr<DecisionPolicyService> makeService(ReviewScope scope) {
        auto store = std::make_shared<TrialDecisionStore>(folder_, scope);
        store->clock = [] { return 700000000.0; };
        return std::make_unique<DecisionPolicyService>(store);
    }
    // Exact groups come first and the similar one last, so index 2 is the similar group. The tests
    // use the same index for bound.groups, which holds only while binding keeps this order.
    std::vector<PreviewGroup> groups() const {
        std::vector<PreviewGroup> all = report_.exactResourceGroups;
        all.insert(all.end(), report_.similarGroups->begin(), report_.similarGroups->end());
        return all;
    }
    // Binds first and saves second, since the review written to the results store must already
    // carry its decision binding. Without prepared identities the binding gets them from the
    // catalog itself.
    BoundSavedReview bindAndSave(const std::optional<PreparedDecisionIdentities>& prepared = std::nullopt) {
        BoundSavedReview bound = service_->bindNativeSavedReview(report_, saved_, catalog_, kContext, prepared);
        results_->save(*bound.saved);
        return bound;
    }
    // Reads the ledger from disk under the store's lock. The result is dereferenced unchecked, so
    // a ledger must exist: call this only after a binding.
    TrialLedger ledger() {
        return *service_->store().withLock([&] { return service_->store().load(); });
    }

    std::shared_ptr<cat::FakeLibrary> library_;
    std::shared_ptr<NativeReviewCatalog> catalog_;
    PreviewReport report_;
    SavedReviewResult saved_;
    std::unique_ptr<ReviewResultStore> results_;
    std::unique_ptr<DecisionPolicyService> service_;
};

}  // namespace

TEST_F(NativeBindingTest, RecordKeysAreTheLedgersKeysOfTheCatalogsGroupIdentities) {
    BoundSavedReview bound = bindAndSave();
    const TrialLedger stored = ledger();
    const std::vector<PreviewGroup> all = groups();
    // Stops the test before the loop below would index past the end of bound.groups.
    ASSERT_EQ(bound.groups.size(), 3u);
    // For each group the same identity is followed through three places: the ledger's record key,
    // the bound token, and the service's map from token to fresh identity. The view ID is the
    // group's own digest instead.
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string identity = catalog_->groupIdentity(all[i], ReviewScope::photosLibrary, kContext);
        EXPECT_TRUE(identity.starts_with(NativeReviewCatalog::kGroupIdentityPrefix));
        EXPECT_EQ(bound.groups[i].token, stored.recordKey(identity));
        EXPECT_EQ(bound.groups[i].viewID, all[i].sha256);
        EXPECT_EQ(service_->freshNativeIdentities().at(bound.groups[i].token), identity);
    }
    EXPECT_EQ(service_->nativeBindingCatalog(), catalog_);

    // Prepared identities bind to the same record keys.
    auto again = makeService(ReviewScope::photosLibrary);
    // The new service starts without a session but finds the ledger of the first binding in the
    // folder. Equal tokens below therefore mean the same ledger gave the same keys, by whichever
    // route the identities came.
    service_ = std::move(again);
    PreparedDecisionIdentities prepared =
        catalog_->prepareDecisionIdentities(all, ReviewScope::photosLibrary, kContext, 2);
    EXPECT_EQ(bindAndSave(prepared).saved->decisionBinding->groupTokens, bound.saved->decisionBinding->groupTokens);
}

// A whole library's review is bound in place and published with the commit armed on it: the binding, the
// session's verified snapshot and the saved review store share that one review, and a binding refused
// before its publication leaves it without a receipt.
TEST_F(NativeBindingTest, TheCallersReviewIsBoundInPlaceAndSharedWithTheStoreThatWroteIt) {
    // Shared pointers are used here so that the checks can compare addresses: equal content would
    // not show that the review was passed on without a copy.
    auto shared = std::make_shared<const PreviewReport>(report_);
    auto review = std::make_shared<SavedReviewResult>(saved_);
    // The commit is armed before the save, because it is the save that has to run it. The shared
    // pointer is handed over only when the bound review is the caller's own object, which the
    // address comparison decides; a copy would be armed with null.
    const BoundPublication publication = [&](const SavedReviewResult& bound, const BeforeCommit& commit) {
        results_->armCommit(bound.decisionBinding->snapshotID, commit, &bound == review.get() ? review : nullptr);
        results_->save(bound);
        return true;
    };
    BoundSavedReview bound =
        service_->bindNativeSavedReview(shared, review, catalog_, kContext, std::nullopt, publication);
    EXPECT_EQ(bound.saved.get(), review.get());
    ASSERT_TRUE(review->decisionBinding);
    EXPECT_EQ(review->decisionBinding->groupTokens.size(), 3u);
    // The store gives back its last written review only against a digest, so the digest of the
    // file now on disk is asked for first.
    const std::optional<std::string> digest = results_->currentFileDigest();
    ASSERT_TRUE(digest);
    EXPECT_EQ(results_->lastWrittenShared(*digest).get(), review.get());
    EXPECT_EQ(service_->verifiedSavedSnapshot()->saved.get(), review.get());
    EXPECT_TRUE(service_->decisions(bound.groups, *results_).empty());

    // Another review than the report gives is refused before anything is written, and stays unbound.
    auto other = std::make_shared<SavedReviewResult>(saved_);
    // One byte more on a single member is enough for the saved review to differ from what the
    // report gives.
    other->groups[0].members[0].byteCount += 1;
    EXPECT_EQ(failureOf<DecisionBindingError>(
                  [&] { service_->bindNativeSavedReview(shared, other, catalog_, kContext, std::nullopt, publication); }),
              DecisionBindingError::invalid);
    EXPECT_FALSE(other->decisionBinding);
    // A publication that stores nothing leaves the review as it was given too.
    auto unstored = std::make_shared<SavedReviewResult>(saved_);
    // Returning false is how a publication says that nothing was stored. The binding then fails as
    // invalid instead of handing back a review that no file holds.
    EXPECT_EQ(failureOf<DecisionBindingError>([&] {
                  service_->bindNativeSavedReview(shared, unstored, catalog_, kContext, std::nullopt,
                                                  [](const SavedReviewResult&, const BeforeCommit&) { return false; });
              }),
              DecisionBindingError::invalid);
    EXPECT_FALSE(unstored->decisionBinding);
}

// Counts the library's bulk checks to tell the two sources of identities apart. The binding leaves
// its identities behind for one reading, and after that each call goes back to the catalog, so
// that a change in the library is noticed.
TEST_F(NativeBindingTest, TheFirstReadingUsesTheBindingsIdentitiesAndLaterOnesAskTheCatalog) {
    BoundSavedReview bound = bindAndSave();
    // Taken after the binding, so that checks made while binding do not count against the calls
    // measured below.
    const int checksAfterBinding = library_->bulkChecks;
    EXPECT_TRUE(service_->decisions(bound.groups, *results_).empty());
    EXPECT_EQ(library_->bulkChecks, checksAfterBinding);
    // The first reading has used up the identities, even though it found no decisions.
    EXPECT_TRUE(service_->freshNativeIdentities().empty());

    // With nothing left from the binding, saving one decision costs one bulk check. The next
    // reading costs a second one, which gives the total of 2 below.
    EXPECT_EQ(service_->saveDecision(kLater, bound.groups[2], *results_), (BoundDecisionSave{kLater, true}));
    EXPECT_EQ(library_->bulkChecks, checksAfterBinding + 1);
    // Decisions come back keyed by view ID, not by the record key under which the ledger holds
    // them.
    EXPECT_EQ(service_->decisions(bound.groups, *results_),
              (std::map<std::string, LocalReviewDecision>{{bound.groups[2].viewID, kLater}}));
    EXPECT_EQ(library_->bulkChecks, checksAfterBinding + 2);
    EXPECT_EQ(library_->bulkSizes.back(), 6u);  // all three groups' members in one call
}

TEST_F(NativeBindingTest, DecisionsFailOnceTheCatalogOrTheLibraryMovedOn) {
    BoundSavedReview bound = bindAndSave();
    // Puts one record in the ledger, so that the comparison at the end would show a refused call
    // that replaced or dropped it.
    ASSERT_EQ(service_->saveDecision(kLater, bound.groups[0], *results_).changed, true);
    const TrialLedger before = ledger();

    // A photo edited in the library since the scan: its group's identity can no longer be had.
    NativeAssetSource edited = cat::source("N1", '1');
    // The photo keeps its ID and digest and only its revision differs, which already makes the
    // group stale.
    edited.metadataRevision = "rev-2";
    library_->add(edited);
    EXPECT_EQ(failureOf<NativeReviewError>(
                  [&] { service_->saveDecision(LocalReviewDecision::keepBoth, bound.groups[0], *results_); }),
              NativeReviewError::stale);
    // With the original photo back the same group can be saved again: the refusal depends on the
    // library's present state and leaves no mark on the session.
    library_->add(cat::source("N1", '1'));
    EXPECT_TRUE(service_->canSaveDecision(bound.groups[0], *results_));

    // The scan's catalog closed (its live session ended).
    catalog_->close();
    // Reading decisions and looking up an undo are refused as well, so a closed catalog blocks
    // more than writing.
    EXPECT_EQ(failureOf<NativeReviewError>([&] { service_->decisions(bound.groups, *results_); }),
              NativeReviewError::stale);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { service_->undoableChangeID(bound.groups[0], *results_); }),
              NativeReviewError::stale);
    // The stored choice is still the first one: the refused keepBoth never reached the ledger.
    EXPECT_EQ(ledger().records, before.records);

    // A session without a binding catalog never reads or writes a native scope's decisions.
    service_->resetSession();
    // Resetting forgets the catalog along with the session. The stored binding can bring the
    // groups back, but it brings no catalog, so even asking whether a decision could be saved
    // fails as unbound.
    EXPECT_EQ(service_->nativeBindingCatalog(), nullptr);
    auto restored = service_->installSession({bound.groups[0].viewID}, *bound.saved->decisionBinding, false);
    EXPECT_EQ(failureOf<DecisionBindingError>([&] { service_->canSaveDecision(restored[0], *results_); }),
              DecisionBindingError::unbound);
}

// Starts each case from inputs that fit together and changes one of them. A store or catalog that
// does not belong to the review gives scopeMismatch, and a prepared set that does not match the
// catalog, context or groups gives staleSnapshot.
TEST_F(NativeBindingTest, PreChecksRefuseAndWriteNothing) {
    const std::vector<PreviewGroup> all = groups();
    const PreparedDecisionIdentities good =
        catalog_->prepareDecisionIdentities(all, ReviewScope::photosLibrary, kContext, 8);
    // Same library and same context, but another catalog object. A prepared set belongs to the
    // very catalog that made it, so equal settings do not help.
    auto other =
        NativeReviewCatalog::make(std::make_shared<cat::LiveProvider>(library_), std::string(kContext), std::nullopt);
    auto otherContext =
        NativeReviewCatalog::make(std::make_shared<cat::LiveProvider>(library_), "another-library", std::nullopt);
    // The change receives references to the case's own copies, so one kind of function can replace
    // the service, the catalog or a part of the prepared set.
    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<DecisionPolicyService>&, SavedReviewResult&,
                           std::shared_ptr<NativeReviewCatalog>&, std::optional<PreparedDecisionIdentities>&)>
            change;
        DecisionBindingError expected;
    };
    const std::vector<Case> cases = {
        {"fixture store", [&](auto& s, auto&, auto&, auto&) { s = makeService(ReviewScope::synthetic); },
         DecisionBindingError::scopeMismatch},
        {"isolated store", [&](auto& s, auto&, auto&, auto&) { s = makeService(ReviewScope::isolatedPhotos); },
         DecisionBindingError::scopeMismatch},
        {"bounded store", [&](auto& s, auto&, auto&, auto&) { s = makeService(ReviewScope::boundedPhotos); },
         DecisionBindingError::scopeMismatch},
        {"no catalog", [](auto&, auto&, auto& c, auto&) { c = nullptr; }, DecisionBindingError::scopeMismatch},
        {"catalog of another library", [&](auto&, auto&, auto& c, auto&) { c = otherContext; },
         DecisionBindingError::scopeMismatch},
        {"prepared by another catalog", [&](auto&, auto&, auto&, auto& p) { p->catalog = other; },
         DecisionBindingError::staleSnapshot},
        {"prepared for another context", [](auto&, auto&, auto&, auto& p) { p->context = "another-library"; },
         DecisionBindingError::staleSnapshot},
        {"prepared groups reordered", [](auto&, auto&, auto&, auto& p) { std::swap(p->groupIDs[0], p->groupIDs[1]); },
         DecisionBindingError::staleSnapshot},
        {"prepared value missing", [](auto&, auto&, auto&, auto& p) { p->values.pop_back(); },
         DecisionBindingError::staleSnapshot},
        {"prepared for fewer groups",
         [](auto&, auto&, auto&, auto& p) {
             // Both lists are shortened together so that they still agree with each other. What is
             // wrong is only that they cover two of the report's three groups.
             p->groupIDs.pop_back();
             p->values.pop_back();
         },
         DecisionBindingError::staleSnapshot},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service and new copies for each case keep one change from reaching the next. The
        // shared members stay as SetUp left them.
        std::unique_ptr<DecisionPolicyService> service = makeService(ReviewScope::photosLibrary);
        SavedReviewResult saved = saved_;
        std::shared_ptr<NativeReviewCatalog> catalog = catalog_;
        std::optional<PreparedDecisionIdentities> prepared = good;
        c.change(service, saved, catalog, prepared);
        EXPECT_EQ(failureOf<DecisionBindingError>(
                      [&] { service->bindNativeSavedReview(report_, saved, catalog, kContext, prepared); }),
                  c.expected);
        // No binding has succeeded in this test, so a ledger file here could only come from the
        // refused call. The service must not be left with a session either.
        EXPECT_FALSE(fs::exists(file_));
        EXPECT_FALSE(service->sessionID());
    }

    // A prepared set whose catalog closed meanwhile is refused by the catalog's live check.
    std::optional<PreparedDecisionIdentities> prepared = good;
    // Comes after the loop because the cases share this catalog. The prepared set still matches
    // the report, so the error is the catalog's own stale and not a DecisionBindingError.
    catalog_->close();
    EXPECT_EQ(failureOf<NativeReviewError>(
                  [&] { service_->bindNativeSavedReview(report_, saved_, catalog_, kContext, prepared); }),
              NativeReviewError::stale);
    EXPECT_FALSE(fs::exists(file_));
}

// The key is derived from the group as the caller shows it now and compared with the bound token.
// The view is matched first by its digest, then the identity.
TEST_F(NativeBindingTest, ReviewLaterRecordKeyIsDerivedAgainThroughTheCatalog) {
    BoundSavedReview bound = bindAndSave();
    const std::vector<PreviewGroup> all = groups();
    service_->saveDecision(kLater, bound.groups[1], *results_);
    EXPECT_EQ(service_->reviewLaterRecordKey(bound.groups[1], all[1], catalog_, kContext, *results_),
              bound.groups[1].token);

    // Member order does not change a native identity.
    PreviewGroup reordered = all[1];
    // Swapped on a copy, so the report and the bound group keep their order.
    std::swap(reordered.members[0], reordered.members[1]);
    EXPECT_EQ(service_->reviewLaterRecordKey(bound.groups[1], reordered, catalog_, kContext, *results_),
              bound.groups[1].token);

    // The group as the report shows it now gives another identity than the one bound: refused.
    service_->saveDecision(kLater, bound.groups[2], *results_);
    // Only the settings change, from 180 to 120. The digest and so the view ID stay the same,
    // which is why this is invalid, while the group with another digest further down is unbound.
    PreviewGroup resettled = all[2];
    resettled.nearSettings = NearSettings{120, 10};
    EXPECT_EQ(failureOf<DecisionBindingError>(
                  [&] { service_->reviewLaterRecordKey(bound.groups[2], resettled, catalog_, kContext, *results_); }),
              DecisionBindingError::invalid);
    EXPECT_EQ(failureOf<DecisionBindingError>(
                  [&] { service_->reviewLaterRecordKey(bound.groups[1], all[0], catalog_, kContext, *results_); }),
              DecisionBindingError::unbound);  // another group's view
    EXPECT_EQ(failureOf<DecisionBindingError>(
                  [&] { service_->reviewLaterRecordKey(bound.groups[1], all[1], nullptr, kContext, *results_); }),
              DecisionBindingError::unbound);
    // The catalog is the right one but is asked for another context, so the refusal is the
    // catalog's own error type.
    EXPECT_EQ(failureOf<NativeReviewError>([&] {
                  service_->reviewLaterRecordKey(bound.groups[1], all[1], catalog_, "another-library", *results_);
              }),
              NativeReviewError::stale);
}

TEST_F(NativeBindingTest, IdentitiesThatTheCatalogNoLongerGivesAreCaughtOnceTheFreshOnesAreSpent) {
    // Prepared values are taken as the catalog gave them; these are well-formed but not this library's.
    const std::vector<PreviewGroup> all = groups();
    PreparedDecisionIdentities prepared =
        catalog_->prepareDecisionIdentities(all, ReviewScope::photosLibrary, kContext, 8);
    // Changes the last character of each value: a final 0 becomes 1 and anything else becomes 0.
    // The value is thus sure to differ while its length stays the same.
    for (std::string& value : prepared.values) value.back() = value.back() == '0' ? '1' : '0';
    BoundSavedReview bound = bindAndSave(prepared);

    // This check asks the catalog again, and its answer no longer leads to the bound token. The
    // binding itself had accepted the altered values.
    EXPECT_EQ(failureOf<DecisionBindingError>([&] { service_->canSaveDecision(bound.groups[0], *results_); }),
              DecisionBindingError::staleSnapshot);
    // The single-group check spent the binding's identities: the reading asks the catalog too.
    EXPECT_EQ(failureOf<DecisionBindingError>([&] { service_->decisions(bound.groups, *results_); }),
              DecisionBindingError::staleSnapshot);
}
