#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "album_bridge/Reading/PhotoKitAssetCapture.h"
#include "platform/concurrency/StoreLockCheck.h"
#include "tests/album_bridge/AlbumAdapterFixture.h"
#include "tests/storecore_album/WorkflowFixture.h"
#include "tests/storecore_reviewmodel/AlbumReviewFixture.h"
#include "tests/support/MakeReviewModel.h"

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
        model = lumasift::testing::makeReviewModel(
            *main, concurrency::TaskContext(*main), client, store, ReviewScope::photosLibrary,
            std::make_shared<TrialDecisionStore>(dir.path() / "Review" / "Trial", ReviewScope::photosLibrary),
            std::string(NativeReviewCatalog::kLiveLibraryContext), provider);
        ASSERT_TRUE(model->startScan());
        client->answer(client->waitForCall(), report);
        // The bound groups come first; the scan ends once their saved decisions are read back.
        ASSERT_TRUE(main->runUntil([&] { return model->decisionGroups().size() == 1 && !model->scanTaskInProgress(); }));
        testing::queueReviewLater(*model, *store, group, {0, 1}, [&](auto pred) { return main->runUntil(pred); });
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

// The window refreshes its open group while a selection is prepared on a worker whose library checks need
// the main thread (a live library's lease check once did): the worker holds no store lock across such a
// check and the main thread's refresh reads no store, so the main thread always gets to answer. The
// library's wait is bounded: a main thread that does not answer within it fails the test instead of
// hanging it.
TEST_F(ReviewModelAlbumLibraryTest, WindowRefreshesWhileASelectionIsPreparedAndTheLibraryWaitsForTheMainThread) {
    ASSERT_TRUE(model->albumPicker());
    model->albumPicker()->setNewTitle("Review later copies");
    const std::string id = group.id();
    int refreshes = 0;
    auto refresh = [&] {
        // What the group screen asks on every refresh; no store lock may be taken on the main thread.
        concurrency::MainThreadMark mainThread;
        (void)model->decisionHistory(id);
        (void)model->canSaveDecision(id);
        (void)model->canUndoDecision(id);
        (void)model->selectionHistory(id);
        (void)model->canUndoAlbumSelection(id);
        (void)model->canSaveAlbumSelection(id);
        ++refreshes;
    };

    std::mutex mutex;
    int unanswered = 0, checksOffMain = 0;
    std::size_t locksHeld = 0;
    presentations->onBulkCheck = [&] {
        if (main->isMainThread()) return;
        auto answered = std::make_shared<std::promise<void>>();
        std::future<void> done = answered->get_future();
        // The main thread is busy with a refresh of the group screen when the library asks for it.
        main->post([&, answered] {
            refresh();
            answered->set_value();
        });
        const bool inTime = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        std::lock_guard lock(mutex);
        ++checksOffMain;
        locksHeld = std::max(locksHeld, concurrency::heldStoreLocks());
        if (!inTime) ++unanswered;
    };
    ASSERT_TRUE(model->prepareAlbum(id));
    ASSERT_TRUE(main->runUntil([&] { return !model->albumPlanningInProgress(); }, std::chrono::seconds(60)));
    presentations->onBulkCheck = nullptr;

    std::lock_guard lock(mutex);
    EXPECT_GT(checksOffMain, 0);
    EXPECT_EQ(unanswered, 0) << "the main thread did not answer a library check of the preparation";
    EXPECT_EQ(locksHeld, 0u) << "a library check ran under a store lock";
    EXPECT_GE(refreshes, checksOffMain);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::prepared)) << *model->albumGateMessage();
}

}  // namespace
}  // namespace lumasift
