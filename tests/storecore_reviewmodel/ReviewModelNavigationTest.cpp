// Remembering the open group: the hint is written on a worker, rapid moves write only the latest
// selection, a failed write shows the navigation notice and leaves the saved files, and a selection still
// waiting when the result is replaced is dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "StoreCore/SavedReview/ReviewNavigation.h"
#include "tests/storecore_reviewmodel/ReviewModelFixture.h"

namespace lumasift {
namespace {

using testing::ReviewModelTest;
using testing::smallReport;

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ReviewModelNavigationTest : public ReviewModelTest {
protected:
    std::shared_ptr<ReviewModel> readyModel() {
        auto model = makeModel(store_, ReviewScope::synthetic, decisionStore());
        EXPECT_TRUE(model->startScan());
        answer(client_->waitForCall(), smallReport());
        return model;
    }
    std::optional<std::int64_t> savedSelection() {
        return ReviewResultStore(store_->folder(), ReviewScope::synthetic).load()->selectedGroup;
    }

    std::shared_ptr<ReviewResultStore> store_ = resultStore();
};

TEST_F(ReviewModelNavigationTest, RapidMovesWriteOnlyTheLatestSelection) {
    auto model = readyModel();
    const std::size_t held = model->heldTaskCount();
    std::atomic<int> writes = 0;
    store_->setBeforeCommit([&] { ++writes; });
    // The first move's write starts at once; the main thread is not run until the last move, so the
    // moves between coalesce into one write of the latest.
    model->navigate(ReviewRoute::group(testing::hex64('3')));
    model->navigate(ReviewRoute::results());
    model->navigate(ReviewRoute::group(testing::hex64('2')));
    EXPECT_EQ(model->savedSnapshot()->selectedGroup, 1);
    EXPECT_TRUE(model->navigationSaveInProgress());
    settleNavigation(model);
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(savedSelection(), 1);
    EXPECT_FALSE(model->persistenceNotice());
    EXPECT_EQ(model->heldTaskCount(), held);
}

TEST_F(ReviewModelNavigationTest, AFailedSaveShowsTheNoticeAndLeavesTheSavedFiles) {
    auto model = readyModel();
    model->navigate(ReviewRoute::group(testing::hex64('2')));
    settleNavigation(model);
    const auto folder = store_->folder();
    const std::string review = contents(store_->resultFileURL());
    const std::string hint = contents(folder / ReviewNavigation::kFileName);

    store_->setBeforeCommit([] { throw std::runtime_error("disk went away"); });
    model->navigate(ReviewRoute::group(testing::hex64('3')));
    settleNavigation(model);
    EXPECT_EQ(model->persistenceNotice(), kNavigationUnsavedNotice);
    EXPECT_EQ(model->savedSnapshot()->selectedGroup, 2);
    EXPECT_EQ(contents(store_->resultFileURL()), review);
    EXPECT_EQ(contents(folder / ReviewNavigation::kFileName), hint);
    EXPECT_EQ(savedSelection(), 1);

    store_->setBeforeCommit(nullptr);
    model->navigate(ReviewRoute::results());
    settleNavigation(model);
    EXPECT_FALSE(model->persistenceNotice());
    EXPECT_EQ(savedSelection(), std::nullopt);
}

TEST_F(ReviewModelNavigationTest, ASelectionWaitingWhenTheResultIsReplacedIsDropped) {
    auto model = readyModel();
    const std::size_t held = model->heldTaskCount();
    std::atomic<int> writes = 0;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    store_->setBeforeCommit([&] {
        ++writes;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
    });
    model->navigate(ReviewRoute::group(testing::hex64('3')));
    model->navigate(ReviewRoute::group(testing::hex64('2')));
    // The first write is held until now, so its outcome is the next post.
    const std::size_t before = executor_.posts();
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(executor_.waitForPosts(before + 1));
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), smallReport());
    EXPECT_FALSE(model->navigationSaveInProgress());
    // The new result's application may still be on a worker; it lets go of every task it held.
    EXPECT_TRUE(executor_.runUntil([&] { return model->heldTaskCount() == held; }));
    // The first move's write and the new result's save; the waiting selection never lands on the new one.
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(savedSelection(), std::nullopt);
    EXPECT_FALSE(model->persistenceNotice());
}

TEST_F(ReviewModelNavigationTest, TheDrainAwaitsARunningSave) {
    auto model = readyModel();
    model->navigate(ReviewRoute::group(testing::hex64('3')));
    ASSERT_TRUE(model->navigationSaveInProgress());
    drain(model);
    EXPECT_FALSE(model->navigationSaveInProgress());
    EXPECT_EQ(model->heldTaskCount(), 0u);
}

}  // namespace
}  // namespace lumasift
