#pragma once
// A library result ready for the album steps: one exact group of live library assets, scanned through the
// hand-answered client, bound to the ledger, saved "Review later" and with a member selection queued in the
// album queue the way the selection steps leave it (written here through the services themselves).
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "StoreCore/AlbumWorkflow/ReviewLaterQueue.h"
#include "tests/storecore_album/WorkflowFixture.h"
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

// A live library of four assets under one live-session binding, with an album provider over the same assets.
class AlbumLibraryReviewTest : public ReviewModelTest {
protected:
    void SetUp() override {
        ReviewModelTest::SetUp();
        authority = LiveSessionAuthority::create();
        binding = AlbumLibraryBinding::make(std::string(NativeReviewCatalog::kLiveLibraryContext),
                                            authority->activate(authority->generation()));
        provider->binding = binding;
        for (int m = 0; m < 4; ++m) {
            sources.push_back(catalogtest::source("asset-" + std::to_string(m)));
            provider->addSource(sources.back());
        }
    }
    // Scans the library and waits until its result is bound (or its binding failed) and saved;
    // `whileScanning` runs once the scan has read every photo, before the scan ends.
    void scan(const std::shared_ptr<ReviewModel>& model, const std::function<void()>& whileScanning = {}) {
        const PreviewReport report = testing::albumReport(*client_, library, sources, binding);
        group = report.allGroups()[0];
        ASSERT_TRUE(model->startScan());
        const auto call = client_->waitForCall();
        if (whileScanning) whileScanning();
        answer(call, report);
        ASSERT_TRUE(executor_.runUntil([&] { return !model->scanTaskInProgress(); }));
    }
    // Saves the group's decision through the model; the message it ended with.
    std::optional<std::string> saveDecision(const std::shared_ptr<ReviewModel>& model, LocalReviewDecision decision) {
        model->setDecisionDraft(decision, group.id());
        if (!model->saveDecision(group.id())) return model->decisionMessage();
        EXPECT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
        return model->decisionMessage();
    }
    // The ids of the albums in the provider's library.
    std::set<std::string> albums() {
        std::set<std::string> ids;
        for (const auto& [id, title] : provider->titles()) ids.insert(id);
        return ids;
    }

    std::shared_ptr<LiveSessionAuthority> authority;
    AlbumLibraryBinding binding;
    std::shared_ptr<FakeAlbumProvider> provider =
        std::make_shared<FakeAlbumProvider>(std::string(NativeReviewCatalog::kLiveLibraryContext));
    std::shared_ptr<catalogtest::FakeLibrary> library = std::make_shared<catalogtest::FakeLibrary>();
    std::vector<NativeAssetSource> sources;
    PreviewGroup group;  // the library's one group, as the last scan or report found it
};

}  // namespace lumasift::testing
