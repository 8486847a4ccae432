#include <gtest/gtest.h>

#include <algorithm>

#include "album_bridge/Reading/PhotoKitAssetCapture.h"
#include "tests/album_bridge/AlbumAdapterFixture.h"
#include "tests/storecore_album/WorkflowFixture.h"
#include "tests/storecore_reviewmodel/AlbumReviewFixture.h"

namespace lumasift {
namespace {

using Kind = AlbumActionState::Kind;

// The review model's album steps against a real library through the album adapter: three copies of one
// photo in a library result, the first two queued for the review album.
class ReviewModelAlbumLibraryTest : public testsupport::AlbumAdapterTest {
protected:
    void SetUp() override {
        AlbumAdapterTest::SetUp();
        provider = std::make_shared<testing::ForwardingSelectionProvider>(adapter);
        const std::string bytes = "the same photo";
        std::vector<NativeAssetSource> sources;
        for (int copy = 0; copy < 3; ++copy) {
            const std::string id = addPhoto(bytes, 1000);
            photos.push_back(id);
            sources.push_back({id, "original-photo-0", sha256DigestHex(bytes), static_cast<std::int64_t>(bytes.size()),
                               PhotoKitAssetCapture::capture(*library, editor->asset(id)).revision});
        }
        const PreviewReport report = testing::albumReport(*client, presentations, sources, adapter->currentBinding({}));
        group = report.allGroups()[0];
        store = std::make_shared<ReviewResultStore>(dir.path() / "Review" / "Results", ReviewScope::photosLibrary);
        model = ReviewModel::create(
            concurrency::TaskContext(*main), client, store, ReviewScope::photosLibrary,
            std::make_shared<TrialDecisionStore>(dir.path() / "Review" / "Trial", ReviewScope::photosLibrary),
            std::string(NativeReviewCatalog::kLiveLibraryContext), provider);
        ASSERT_TRUE(model->startScan());
        client->answer(client->waitForCall(), report);
        ASSERT_TRUE(main->runUntil([&] { return model->decisionGroups().size() == 1; }));
        testing::queueReviewLater(*model, *store, group, {0, 1});
    }

    void TearDown() override {
        if (model) {
            concurrency::MainTask<void> drained = model->drain();
            EXPECT_TRUE(main->runUntil([&] { return drained.done(); }));
        }
        AlbumAdapterTest::TearDown();
    }

    void send() {
        ASSERT_TRUE(model->sendPreparedAlbum());
        ASSERT_TRUE(main->runUntil([&] { return !model->albumExecutionInProgress(); }));
    }
    std::vector<std::string> sortedMembers(const std::string& album) {
        auto members = editor->albumMembers(album);
        std::sort(members.begin(), members.end());
        return members;
    }
    std::vector<std::string> selected() {
        std::vector<std::string> ids = {photos[0], photos[1]};
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::shared_ptr<testing::FakeScanClient> client = std::make_shared<testing::FakeScanClient>();
    std::shared_ptr<catalogtest::FakeLibrary> presentations = std::make_shared<catalogtest::FakeLibrary>();
    std::shared_ptr<testing::ForwardingSelectionProvider> provider;
    std::vector<std::string> photos;
    PreviewGroup group;
    std::shared_ptr<ReviewResultStore> store;
    std::shared_ptr<ReviewModel> model;
};

TEST_F(ReviewModelAlbumLibraryTest, AlbumIsPreparedSentAndAnUncertainCreationReconciledInTheLibrary) {
    ASSERT_TRUE(model->albumPicker());
    model->albumPicker()->setNewTitle("Review later copies");
    ASSERT_TRUE(model->prepareAlbum(group.id()));
    ASSERT_TRUE(main->runUntil([&] { return !model->albumPlanningInProgress(); }));
    ASSERT_EQ(model->albumActionState(), AlbumActionState::of(Kind::prepared)) << *model->albumGateMessage();
    EXPECT_TRUE(editor->albums().empty());

    // The library creates the album but reports a failure: nothing is retried, the outcome stays open.
    provider->before = [&](const std::string& call) {
        if (call != "createAlbum") return;
        photos::FaultKnobs knobs;
        knobs.failChangeAfterCommit = true;
        library->setFaultKnobs(knobs);
    };
    send();
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::indeterminate));
    EXPECT_EQ(model->albumGateMessage(), kAlbumCompletionUncertainNotice);
    ASSERT_TRUE(testsupport::waitUntil([&] { return editor->albums().size() == 1; }));
    const std::string album = editor->albums()[0].localIdentifier;
    EXPECT_TRUE(editor->albumMembers(album).empty());
    EXPECT_EQ(provider->additions, 0);

    // The explicit reconcile finishes the recorded album instead of making another.
    provider->before = nullptr;
    library->setFaultKnobs({});
    send();
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    EXPECT_EQ(model->albumGateMessage(), "Review album operation verified: 2 selected assets.");
    ASSERT_EQ(editor->albums().size(), 1u);
    EXPECT_EQ(editor->albums()[0].localizedTitle, "Review later copies");
    EXPECT_EQ(sortedMembers(album), selected());
    EXPECT_EQ(provider->creations, 1);

    // Sending the completed operation again writes nothing.
    const int additions = provider->additions;
    send();
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    EXPECT_EQ(provider->additions, additions);
    EXPECT_EQ(sortedMembers(album), selected());
}

}  // namespace
}  // namespace lumasift
