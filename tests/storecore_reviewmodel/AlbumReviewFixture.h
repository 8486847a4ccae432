#pragma once
// A library result ready for the album steps: one exact group of live library assets, scanned through the
// hand-answered client, bound to the ledger, saved "Review later" and with a member selection queued in the
// album queue the way the selection steps leave it (written here through the services themselves).
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "StoreCore/AlbumWorkflow/ReviewLaterQueue.h"
#include "tests/storecore_reviewmodel/ReviewModelFixture.h"

namespace lumasift::testing {

inline constexpr std::string_view kAlbumGroupID = "00000000000000000000000000000000000000000000000000000000000000a1";

// Registers the sources in a new live catalog with the binding, installs it as the client's catalog and
// returns the one-group report of them.
inline PreviewReport albumReport(FakeScanClient& client, const std::shared_ptr<catalogtest::FakeLibrary>& library,
                                 const std::vector<NativeAssetSource>& sources, const AlbumLibraryBinding& binding) {
    client.nativeCatalog =
        NativeReviewCatalog::make(std::make_shared<catalogtest::LiveProvider>(library), binding.context, binding);
    std::vector<PreviewMember> members;
    for (const NativeAssetSource& source : sources) {
        library->add(source);
        members.push_back(catalogtest::memberOf(
            client.nativeCatalog->registerSource(source, catalogtest::scanKey(), std::nullopt, std::nullopt), source));
    }
    PreviewReport report;
    report.exactResourceGroups = {catalogtest::groupOf(members, std::string(kAlbumGroupID))};
    report.resourceCount = static_cast<std::int64_t>(sources.size());
    report.assetCount = report.resourceCount;
    client.scanCoverage = imagesCoverage(report.assetCount);
    return report;
}

// Saves the group "Review later", queues the members at the given positions and binds the model again, so
// it reads the decision and the queued selection as after a restart of the review; then waits with
// waitUntil(predicate) until the model's worker has read the queued selection back.
template <typename WaitUntil>
void queueReviewLater(ReviewModel& model, ReviewResultStore& store, const PreviewGroup& group,
                      const std::vector<std::size_t>& positions, WaitUntil&& waitUntil) {
    const BoundDecisionGroup& bound = model.decisionGroups().at(group.id());
    model.decisionPolicy()->saveDecision(LocalReviewDecision::reviewLater, bound, store);
    std::set<std::string> selection;
    for (std::size_t position : positions) selection.insert(group.members.at(position).id());
    // The reason is dropped unless the selection holds the suggested keeper.
    queueReviewLaterGroup(*model.decisionPolicy(), bound, group, selection, model.nativeCatalog(),
                          *model.albumQueueStore(), store, model.preferences(),
                          KeeperOverrideReason::recommendationIncorrect);
    std::vector<BoundDecisionGroup> groups;
    for (const auto& entry : model.decisionGroups()) groups.push_back(entry.second);
    model.applyDecisionBinding(groups);
    model.setOverrideReason(group.id(), KeeperOverrideReason::recommendationIncorrect);
    EXPECT_TRUE(waitUntil([&] { return model.selectedAlbumMembers().contains(group.id()); }));
}

}  // namespace lumasift::testing
